// cmd_import.cpp - qxpcx import: PCX files from PNG, PNM, TIFF and JPEG
// files; a DCX file when there are several pages (a multi-page TIFF, or
// several inputs); many inputs into a folder on several threads.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "embed/qxpcx_embed.h"
#include "tools/batch.h"
#include "tools/commands.h"
#include "tools/damage.h"
#include "tools/inputs.h"
#include "tools/options.h"
#include "tools/pages.h"
#include "tools/progress.h"
#include "tools/safety.h"
#include "tools/temp_file.h"

namespace qxtool {

namespace {

// Turns each picture input into PCX or DCX output. run() checks the words, opens every input and
// counts its pages, then either flattens all pages into one list for a single file or gives each
// input its own list and file in a folder. writePages() serves both ways: it loads a window of
// pages in parallel, then saves them one after another in list order. Worker threads refer to
// inputs by index, so the input list must be complete before they start.
struct Page {
    size_t input;
    uint32_t page;
};

// Only s is lowered, so tail must be given in lower case: "A.PCX" matches ".pcx", but nothing
// would match ".PCX" as the tail.
bool endsWith(const std::string& s, const std::string& tail) {
    // Without this check the subtraction below would wrap around for a name shorter than the tail.
    if (s.size() < tail.size()) return false;
    for (size_t i = 0; i < tail.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - tail.size() + i])) != tail[i])
            return false;
    return true;
}

// The most pages a DCX file holds.
constexpr size_t kMostDcxPages = 1023;

// How inputs are read: --salvage keeps damaged pictures as far as their
// data go, each warned of (the command's status is then 3); --orient=none
// keeps pictures as stored.
struct ReadChoices {
    bool salvage = false;
    std::atomic<bool> salvaged{false};
    bool storedOrientation = false;
};

// Writes the pages, in order, as one PCX file (a single page saved as new)
// or a DCX file; pages are loaded `jobs` at a time on as many threads.
void writePages(const std::vector<Spooled>& inputs, const std::vector<Page>& pages, bool dcx,
                const std::string& out, int32_t bppOption, const Resolution& dpi, unsigned jobs,
                Progress* progress, ReadChoices& choices) {
    OutputFile file(out);
    const size_t window = std::max<size_t>(size_t(jobs) * 2, 1);
    std::vector<Picture> pictures;
    std::vector<char> lost;  // pages of a damaged TIFF file that --salvage leaves out
    size_t written = 0;
    for (size_t start = 0; start < pages.size(); start += window) {
        const size_t n = std::min(window, pages.size() - start);
        pictures.assign(n, Picture());
        lost.assign(n, 0);
        forEachParallel(n, jobs, [&](size_t k) {
            const Page& p = pages[start + k];
            PageSource source(inputs[p.input], false, false, choices.salvage);
            if (choices.salvage) source.salvage();
            if (choices.storedOrientation) source.storedOrientation();
            pictures[k] = source.page(p.page);
            if (source.damage().empty()) return;
            choices.salvaged = true;
            // A page of a TIFF file that cannot be read at all (its
            // directory lacks what it needs) is left out; the others are kept.
            lost[k] = pictures[k].width == 0;
            warn(source.damage());
        });
        for (size_t k = 0; k < n; ++k) {
            const size_t i = start + k;
            if (lost[k]) continue;
            const Picture& picture = pictures[k];
            const int32_t bpp = bppOption ? bppOption : depthByContent(picture).bitsPerPixel;
            qxpcx_image image = imageOf(picture);
            applyResolution(dpi, image);
            const Spooled& in = inputs[pages[i].input];
            const std::string source = in.kind() == FileType::Tiff || in.isPcx()
                                           ? pageName(in.name(), int32_t(pages[i].page))
                                           : in.name();
            savePage(file.path(), image, bpp, dcx ? QXPCX_SAVE_APPEND : QXPCX_SAVE_NEW, 0, out,
                     "page " + std::to_string(written + 1) + ": saving " + source + " at " +
                         std::to_string(bpp) + " bits");
            ++written;
            pictures[k] = Picture();
            if (progress) progress->step(i + 1);
        }
    }
    if (written == 0) throw Failure(out + ": no page could be read, and nothing is written");
    try {
        file.commit();
    } catch (const std::runtime_error& e) {
        throw Failure(e.what());
    }
    note("wrote " + out + " (" + std::to_string(written) + " page" + (written == 1 ? "" : "s") +
         ")");
}

int run(int argc, char** argv) {
    const Args a = parse("import", argc, argv,
                         {{"-o", "-d", "--bpp", "--dpi", "--dither", "--threshold", "-j",
                           "--orient", "--pages", "--max-pixels"},
                          {"--salvage"}});
    ReadChoices choices;
    choices.salvage = a.flag("--salvage");
    const std::string orient = a.value("--orient", "auto");
    if (orient != "auto" && orient != "none")
        throw Usage("import: --orient takes auto or none, not '" + orient + "'");
    choices.storedOrientation = orient == "none";
    maxPixelsOption("import", a);
    if (a.positional.empty()) throw Usage("import: no IN given");
    if (a.has("-o") == a.has("-d")) throw Usage("import: give one of -o OUT and -d DIR");
    const int32_t bpp = depthOption("import", a);
    qxpcx_set_threshold(thresholdOption("import", a, bpp));
    const Resolution dpi = dpiOption("import", a);
    const unsigned jobs = jobsOption("import", a);
    const std::string out = a.value("-o"), dir = a.value("-d");
    if (a.has("-o") && toTerminal(out))
        throw Usage("import: standard output is a terminal: redirect it, or give -o OUT");
    if (a.has("-o") && out != "-" && !endsWith(out, ".pcx") && !endsWith(out, ".dcx"))
        throw Usage("import: " + out +
                    ": the output is a PCX or DCX file: name it .pcx or .dcx, or '-'");
    // --pages chooses the pages of every input (a picture file has one), in
    // the list's order, as export's does.
    const bool chosen = a.has("--pages");
    const std::string list = a.value("--pages");
    if (chosen)
        if (const std::string misuse = pageListMisuse(list, QXPCX_MAX_PAGES); !misuse.empty())
            throw Usage("import: --pages " + misuse);

    // Into a folder, each input is its own file: one that cannot be read is
    // that input's failure, named in its place, and the others still go out.
    const bool eachOwn = a.has("-d");
    std::vector<Spooled> inputs;
    std::vector<uint32_t> counts;
    std::vector<std::string> failures;
    // Each input's pages, in order; the pages a list names past an input's
    // end are that input's failure (missing), and its other pages still go in.
    std::vector<std::vector<uint32_t>> selected;
    std::vector<std::string> missing;
    for (const std::string& name : a.positional) {
        inputs.emplace_back(name);
        counts.push_back(0);
        failures.emplace_back();
        selected.emplace_back();
        missing.emplace_back();
        try {
            const PageSource source(inputs.back(), false, false, choices.salvage);
            counts.back() = source.pageCount();
            // A TIFF file whose chain of pages breaks: the pages before the
            // break are salvaged, or the file is refused.
            if (!source.pagesDamage().empty()) {
                if (!choices.salvage) throw Failure(source.pagesDamage());
                warn(source.pagesDamage() + "; " +
                     (counts.back() == 1
                          ? std::string("the page before it is")
                          : "the " + std::to_string(counts.back()) + " pages before it are") +
                     " salvaged");
                choices.salvaged = true;
            }
            std::vector<uint32_t> past;
            if (chosen) {
                try {
                    selected.back() = parsePageList(list, counts.back(), &past);
                } catch (const std::invalid_argument& e) {
                    throw Failure(name + ": " + e.what());
                }
                // "1,last" of a one-page input names its page twice.
                if (const std::string twice = namedTwice(selected.back()); !twice.empty())
                    throw Failure(name + ": --pages " + list + ": " + twice);
                if (!past.empty()) missing.back() = name + ": " + missingPages(past, counts.back());
            } else {
                for (uint32_t p = 1; p <= counts.back(); ++p) selected.back().push_back(p);
            }
            if (selected.back().size() > kMostDcxPages)
                throw Failure(name + ": " + std::to_string(selected.back().size()) +
                              " pages, more than a DCX file holds (" +
                              std::to_string(kMostDcxPages) + ")");
        } catch (const Failure& e) {
            if (!eachOwn) throw;
            failures.back() = e.what();
            counts.back() = 0;
            selected.back().clear();
            missing.back().clear();
        }
    }
    processUmask();  // before the threads

    if (a.has("-o")) {
        for (const std::string& name : a.positional)
            if (!needsSpool(name) && out != "-") refuseOverInput("import", name, out);
        std::vector<Page> pages;
        bool failed = false;
        for (size_t i = 0; i < inputs.size(); ++i) {
            for (uint32_t p : selected[i]) pages.push_back({i, p});
            if (!missing[i].empty()) {
                tellLine("qxpcx: " + missing[i]);
                failed = true;
            }
        }
        if (pages.empty() && failed)
            throw Failure(out +
                          ": the inputs hold none of the pages named, and nothing is written");
        const bool dcx = pages.size() > 1 || endsWith(out, ".dcx");
        if (pages.size() > 1 && endsWith(out, ".pcx"))
            throw Usage("import: " + out + ": " + std::to_string(pages.size()) +
                        " pages make a DCX file; name it .dcx");
        if (pages.size() > kMostDcxPages)
            throw Failure(out + ": " + std::to_string(pages.size()) +
                          " pages, more than a DCX file holds (" + std::to_string(kMostDcxPages) +
                          ")");
        Progress progress("importing page", pages.size());
        writePages(inputs, pages, dcx, out, bpp, dpi, jobs, &progress, choices);
        return failed ? 1 : choices.salvaged ? kSalvagedStatus : 0;
    }

    // Into a folder: each input its own file, the inputs on the threads.
    makeFolders(dir);
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string stem = inputs[i].name() == "-" ? "stdin" : stemOf(inputs[i].name());
        names.push_back((dir.back() == '/' ? dir : dir + "/") + stem +
                        (selected[i].size() > 1 ? ".dcx" : ".pcx"));
        if (failures[i].empty() && !selected[i].empty() && !seen.insert(names.back()).second)
            throw Failure(names.back() + ": two inputs would be written to it");
    }
    for (const Spooled& in : inputs)
        if (!needsSpool(in.name()))
            for (size_t i = 0; i < names.size(); ++i)
                if (failures[i].empty() && !selected[i].empty())
                    refuseOverInput("import", in.name(), names[i]);
    Progress progress("importing file", inputs.size());
    std::mutex lock;
    size_t done = 0;
    // Failures go out in the order of the inputs, whatever -j is.
    std::atomic<bool> failed{false};
    OrderedLines ordered(inputs.size(), [](const std::string& line) { tellLine(line); });
    const auto fail = [&](size_t i, const std::string& what) {
        ordered.add(i, "qxpcx: " + what);
        failed = true;
    };
    for (size_t i = 0; i < inputs.size(); ++i)
        if (!failures[i].empty()) {
            fail(i, failures[i]);
            ordered.done(i);
        }
    forEachParallel(inputs.size(), jobs, [&](size_t i) {
        if (!failures[i].empty()) return;
        if (!missing[i].empty()) fail(i, missing[i]);
        std::vector<Page> pages;
        for (uint32_t p : selected[i]) pages.push_back({i, p});
        try {
            if (!pages.empty())
                writePages(inputs, pages, pages.size() > 1, names[i], bpp, dpi, 1, nullptr,
                           choices);
        } catch (const Failure& e) {
            fail(i, e.what());  // the other inputs still go out
        }
        ordered.done(i);
        std::lock_guard<std::mutex> g(lock);
        progress.step(++done);
    });
    return failed ? 1 : choices.salvaged ? kSalvagedStatus : 0;
}

}  // namespace

const Command kImportCommand = {
    "import",
    "usage: qxpcx import IN... (-o OUT | -d DIR) [--pages LIST] [--bpp 1|4|8|24]\n"
    "                    [--dither fs|none] [--threshold N] [--dpi X[,Y]] [-j N]\n"
    "                    [--orient auto|none] [--salvage] [--max-pixels N]\n"
    "\n"
    "Makes PCX files from PNG (any colour type, palette, grey, 16-bit, alpha\n"
    "composed over white), PNM (P1-P7), TIFF (every page) and JPEG files. A\n"
    "single page makes OUT a PCX file; several pages (a multi-page TIFF, or\n"
    "several INs) make it a DCX file, which must not be named .pcx. -d DIR makes\n"
    "DIR/STEM.pcx for each IN (STEM.dcx for several pages), on N threads (-j;\n"
    "default: the processor count); an IN that cannot be read is named, in the\n"
    "order given, the others are still written, and the exit status is 1. IN\n"
    "'-' reads standard input, OUT '-' writes to standard output.\n"
    "--pages LIST takes those pages of each IN (a multi-page TIFF, a DCX file; a\n"
    "picture file has one), in the list's order: numbers and ranges, 1-3,7 or 5-\n"
    "or last, each page once, as for export. Pages a list names past an IN's end\n"
    "are named, its other pages are still written, and the exit status is 1.\n"
    "Without --bpp the depth follows the content: all black and white, 1 bit; at\n"
    "most 16 colours, 4; grey or at most 256 colours, 8; otherwise 24. Pictures\n"
    "that fit the depth are kept exactly; others are quantized with dithering (4\n"
    "and 8 bits) or dithered to black and white (1 bit): --dither fs (the\n"
    "default) diffuses the error, which suits photos; --dither none cuts at 128,\n"
    "or --threshold N (0 to 255) at N, a pixel below it black, which keeps text\n"
    "clean (both with --bpp 1).\n"
    "The resolution is the input's (PNG pHYs, TIFF, JPEG density), else 72 dpi;\n"
    "--dpi X or X,Y sets it (1 to 32767 dots per inch).\n"
    "A TIFF page's Orientation and a JPEG file's EXIF orientation turn the\n"
    "picture as it is shown (as browsers and convert -auto-orient show it);\n"
    "--orient none keeps the raster as stored.\n"
    "The file appears complete or not at all.\n"
    "A damaged input (data that end early or are corrupt, a TIFF directory that\n"
    "cannot be read) is refused, naming the damage. --salvage keeps what its\n"
    "data give (the rows they do not reach white; a TIFF file's pages before the\n"
    "damage), warns, and exits with status 3. A JPEG file that lacks only its\n"
    "end marker, or has bytes after it, is read with a warning.\n",
    run,
};

}  // namespace qxtool
