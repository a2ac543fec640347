// cmd_add.cpp - qxpcx add: pictures and pages into a DCX file.
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "embed/qxpcx_embed.h"
#include "tools/batch.h"
#include "tools/commands.h"
#include "tools/damage.h"
#include "tools/image_io.h"
#include "tools/inputs.h"
#include "tools/options.h"
#include "tools/pages.h"
#include "tools/progress.h"
#include "tools/safety.h"

namespace qxtool {
namespace {

bool fileExists(const std::string& name) {
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

qxpcx_edit_kind editKind(qxpcx_save_mode mode) {
    switch (mode) {
        case QXPCX_SAVE_INSERT:
            return QXPCX_EDIT_INSERT;
        case QXPCX_SAVE_REPLACE:
            return QXPCX_EDIT_REPLACE;
        default:
            return QXPCX_EDIT_APPEND;
    }
}

int run(int argc, char** argv) {
    const Args a = parse("add", argc, argv,
                         {{"--insert", "--replace", "--bpp", "--dpi", "--dither", "--threshold",
                           "--pages", "--max-pixels"},
                          {"--no-wait", "--force"}});
    maxPixelsOption("add", a);
    if (a.positional.size() < 2) throw Usage("add: give IN... and FILE.dcx");
    if (a.has("--insert") && a.has("--replace"))
        throw Usage("add: --insert and --replace exclude each other");
    const std::string dcx = a.positional.back();
    // Adding turns a PCX file into a DCX file, which its name would then belie.
    if (dcx.size() >= 4 && !a.flag("--force")) {
        std::string tail = dcx.substr(dcx.size() - 4);
        for (char& c : tail) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (tail == ".pcx")
            throw Usage(
                "add: " + dcx +
                " would become a DCX file under a .pcx name; name it .dcx, or give --force");
    }
    // "-" as FILE.dcx: a new DCX file of the pages, written to standard output.
    const bool toStdout = dcx == "-";
    // --pages chooses the pages of every IN (a picture file has one), in the
    // list's order, as export's does; a page past an IN's end refuses the
    // whole add before the file is touched.
    const bool chosen = a.has("--pages");
    const std::string list = a.value("--pages");
    if (chosen)
        if (const std::string misuse = pageListMisuse(list, QXPCX_MAX_PAGES); !misuse.empty())
            throw Usage("add: --pages " + misuse);
    const auto pagesOf = [&](const Spooled& in, uint32_t count) {
        std::vector<uint32_t> pages, past;
        if (!chosen) {
            for (uint32_t p = 1; p <= count; ++p) pages.push_back(p);
            return pages;
        }
        try {
            pages = parsePageList(list, count, &past);
        } catch (const std::invalid_argument& e) {
            throw Failure(in.name() + ": " + e.what());
        }
        if (!past.empty()) throw Failure(in.name() + ": " + missingPages(past, count));
        // "1,last" of a one-page input names its page twice.
        if (const std::string twice = namedTwice(pages); !twice.empty())
            throw Failure(in.name() + ": --pages " + list + ": " + twice);
        return pages;
    };
    const int32_t bppOption = depthOption("add", a);
    qxpcx_set_threshold(thresholdOption("add", a, bppOption));
    const Resolution dpi = dpiOption("add", a);
    std::vector<Spooled> inputs;
    for (auto it = a.positional.begin(); it != a.positional.end() - 1; ++it) {
        if (!toStdout && !needsSpool(*it)) refuseOverInput("add", *it, dcx);
        inputs.emplace_back(*it);
    }
    if (!toStdout) recoverInterrupted(dcx);
    const bool existed = !toStdout && fileExists(dcx);
    int32_t at = 0;
    qxpcx_save_mode mode = QXPCX_SAVE_APPEND;
    if (a.has("--insert")) {
        at = number("add", "--insert", a.value("--insert"), 1, QXPCX_MAX_PAGES);
        mode = QXPCX_SAVE_INSERT;
    } else if (a.has("--replace")) {
        at = number("add", "--replace", a.value("--replace"), 1, QXPCX_MAX_PAGES);
        mode = QXPCX_SAVE_REPLACE;
    }

    // Every page to add, in order: pictures, and the pages of PCX, DCX and
    // TIFF inputs.
    struct Source {
        std::string file;
        int32_t page;                       // 0 for a one-picture file
        std::shared_ptr<PageSource> pages;  // the open input the page is of
    };
    std::vector<Source> sources;
    const auto openInputs = [&] {
        sources.clear();
        // Each read as one version: held (waiting, as nothing else is held)
        // while it is opened and its pages are checked.
        std::vector<std::unique_ptr<Hold>> reading;
        for (Spooled& in : inputs) {
            in.reopen();
            if (in.isPcx() && !in.memory())
                reading.push_back(std::make_unique<Hold>(in.path(), false));
            const auto f = std::make_shared<PageSource>(in);
            if (in.isPcx() || in.kind() == FileType::Tiff) {
                for (uint32_t p : pagesOf(in, f->pageCount())) {
                    in.requireWhole(p);  // a damaged page is refused before the edit begins
                    sources.push_back({in.name(), int32_t(p), f});
                }
            } else {
                pagesOf(in, 1);
                sources.push_back({in.name(), 0, f});
            }
        }
    };
    openInputs();
    // Whether a PCX or DCX input was edited between its opening and its hold.
    const auto inputsChanged = [&] {
        for (const Source& s : sources)
            if (s.pages->pcx() && !s.pages->pcx()->asOpened()) return true;
        return false;
    };
    // The file is edited in place; its journal puts it back as it was when
    // any page fails, when the command is stopped, or, after a crash, at the
    // next command on it. Its pages are counted once the edit holds it, so
    // that no other edit comes between (and --no-wait waits for nothing);
    // a refusal below rolls the edit back before a byte is written.
    // The inputs are held (shared) until the edit ends, so that its reads of
    // them take no lock of their own: one that waited for an input while the
    // edit held its file would wait forever for another command that edits
    // that input and reads this file (two adds of each other's file). So the
    // edit waits for its file holding nothing, then takes the inputs' holds
    // without waiting; while one is edited, it lets its file go and waits for
    // that input, holding nothing again.
    std::vector<std::unique_ptr<Hold>> inputHolds;
    std::unique_ptr<Edit> edit;
    std::unique_ptr<OutputFile> piped;
    if (toStdout) {
        piped.reset(new OutputFile("-"));
    } else if (a.flag("--no-wait")) {
        for (const Spooled& in : inputs)
            if (!in.memory()) inputHolds.push_back(std::make_unique<Hold>(in.path(), false));
        edit = std::make_unique<Edit>(dcx, editKind(mode), at, uint32_t(sources.size()), false);
    } else {
        for (;;) {
            edit = std::make_unique<Edit>(dcx, editKind(mode), at, uint32_t(sources.size()), true);
            const Spooled* busy = nullptr;
            for (const Spooled& in : inputs) {
                if (in.memory()) continue;  // nobody else's to edit
                std::unique_ptr<Hold> hold = Hold::sharedAtOnce(in.path());
                if (!hold) {
                    busy = &in;
                    break;
                }
                inputHolds.push_back(std::move(hold));
            }
            if (!busy && !inputsChanged()) break;
            edit.reset();
            inputHolds.clear();
            // An input edited meanwhile is read again, as it is now.
            if (!busy) {
                openInputs();
                continue;
            }
            Hold waited(busy->path(), false);
            openInputs();
        }
    }
    const uint32_t existing = existed ? pageCount(dcx, /*emptyIsNone=*/true) : 0;
    if (mode == QXPCX_SAVE_INSERT && uint32_t(at) > existing + 1)
        throw Failure(dcx + ": cannot insert as page " + std::to_string(at) + " (the file has " +
                      std::to_string(existing) + ")");
    if (mode == QXPCX_SAVE_REPLACE && uint32_t(at) + sources.size() - 1 > existing)
        throw Failure(dcx + ": cannot replace page" +
                      (sources.size() == 1 ? " " + std::to_string(at)
                                           : "s " + std::to_string(at) + " to " +
                                                 std::to_string(at + int32_t(sources.size()) - 1)) +
                      " (the file has " + std::to_string(existing) + ")");

    if (mode != QXPCX_SAVE_REPLACE && existing + sources.size() > QXPCX_MAX_PAGES)
        throw Failure(dcx + ": cannot add " + std::to_string(sources.size()) + " page" +
                      (sources.size() == 1 ? "" : "s") + " (the file has " +
                      std::to_string(existing) + " and a DCX file holds at most " +
                      std::to_string(QXPCX_MAX_PAGES) + ")");

    auto save = [&](const qxpcx_image& image, int32_t bpp, int32_t page, const std::string& what) {
        if (edit)
            savePage(*edit, image, bpp, page, dcx, what);
        else
            savePage(piped->path(), image, bpp, mode, page, dcx, what);
    };
    Progress progress("adding page", sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
        progress.step(i + 1);
        const Source& s = sources[i];
        int32_t bpp = bppOption;
        const int32_t page = mode == QXPCX_SAVE_APPEND ? 0 : at + int32_t(i);
        const std::string place = mode == QXPCX_SAVE_APPEND
                                      ? "page " + std::to_string(existing + i + 1)
                                      : "page " + std::to_string(page);
        const std::string what = s.page ? pageName(s.file, s.page) : s.file;
        const std::string doing = place + ": " +
                                  (mode == QXPCX_SAVE_REPLACE ? "replacing it with " : "adding ") +
                                  what + " at ";
        if (s.page && s.pages->pcx()) {
            // A page is saved again as the module loaded it, at its own depth.
            const auto image = s.pages->pcx()->loadImage(uint32_t(s.page));
            if (!bpp) bpp = image->bits_per_pixel;
            applyResolution(dpi, *image);
            save(*image, bpp, page, doing + std::to_string(bpp) + " bits");
        } else {
            const Picture picture = s.pages->page(s.page ? uint32_t(s.page) : 1);
            if (!bpp) bpp = depthByContent(picture).bitsPerPixel;
            qxpcx_image image = imageOf(picture);
            applyResolution(dpi, image);
            save(image, bpp, page, doing + std::to_string(bpp) + " bits");
        }
    }
    try {
        if (edit) edit->commit();
        if (piped) piped->commit();
    } catch (const std::runtime_error& e) {
        throw Failure(e.what());
    }
    note("wrote " + dcx + " (" + std::to_string(sources.size()) + " page" +
         (sources.size() == 1 ? "" : "s") + " added)");
    // The add that fills the directory says so: the next one will be refused.
    if (mode != QXPCX_SAVE_REPLACE && existing < QXPCX_MAX_PAGES &&
        existing + sources.size() == QXPCX_MAX_PAGES)
        warn(dcx + ": the file is full: it holds " + std::to_string(QXPCX_MAX_PAGES) +
             " pages, the most a DCX file holds; no page can be added or inserted, only replaced "
             "or deleted");
    return 0;
}

}  // namespace

const Command kAddCommand = {
    "add",
    "usage: qxpcx add IN... FILE.dcx [--insert N | --replace N] [--pages LIST]\n"
    "                [--bpp 1|4|8|24] [--dpi X[,Y]] [--dither fs|none] [--threshold N]\n"
    "                [--no-wait] [--force] [--max-pixels N]\n"
    "\n"
    "Adds each IN (PNG, PNM, JPEG, or every page of a TIFF, PCX or DCX file) as a\n"
    "page of FILE.dcx, which is made when missing and turned into a DCX file when\n"
    "it is a plain PCX file; a FILE named .pcx takes --force. IN '-' reads\n"
    "standard input; FILE '-' writes a new DCX file of the pages to standard\n"
    "output. --pages LIST adds those pages of each IN, in the list's order, as\n"
    "for import (a page past an IN's end refuses the add, and the file is left\n"
    "as it was). Without --bpp the depth follows the content, as for import, and\n"
    "--dither and --threshold make 1-bit pages as for import. Pages\n"
    "are appended by default; --insert N puts them in as\n"
    "pages N, N+1, ...; --replace N replaces pages N, N+1, ... Each page keeps its\n"
    "resolution (a PNG file's pHYs, else 72 dpi) unless --dpi X[,Y] sets it.\n"
    "The file is edited in place and keeps its permissions, owner and links\n"
    "(a symbolic link is followed). Its old bytes are first kept in a journal\n"
    "beside it, FILE.dcx-journal, so that a failure, an interrupt or a crash\n"
    "leaves it as it was; one edit runs at a time, and another waits unless\n"
    "--no-wait is given. Reads of the file wait for the edit, and the edit for\n"
    "reads in progress (--no-wait: it fails at once while one runs).\n",
    run,
};

}  // namespace qxtool
