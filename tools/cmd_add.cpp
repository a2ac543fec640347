// cmd_add.cpp - qxpcx add: pictures and pages into a DCX file.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tools/commands.h"
#include "tools/image_io.h"
#include "tools/options.h"
#include "tools/pages.h"
#include "tools/progress.h"
#include "tools/temp_file.h"

namespace qxtool {
namespace {

void copyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.flush();
    if (!in.good() && !in.eof()) throw Failure(from + ": cannot be read");
    if (!out) throw Failure(to + ": cannot be written");
}

bool fileExists(const std::string& name) {
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int run(int argc, char** argv) {
    const Args a = parse("add", argc, argv, {{"--insert", "--replace", "--bpp", "--dpi"}, {}});
    if (a.positional.size() < 2) throw Usage("add: give IN... and FILE.dcx");
    if (a.has("--insert") && a.has("--replace"))
        throw Usage("add: --insert and --replace exclude each other");
    const std::string dcx = a.positional.back();
    const std::vector<std::string> inputs(a.positional.begin(), a.positional.end() - 1);
    const int32_t bppOption = depthOption("add", a);
    const Resolution dpi = dpiOption("add", a);
    const uint32_t existing = fileExists(dcx) ? pageCount(dcx, /*emptyIsNone=*/true) : 0;
    int32_t at = 0;
    qxpcx_save_mode mode = QXPCX_SAVE_APPEND;
    if (a.has("--insert")) {
        at = number("add", "--insert", a.value("--insert"), 1, 1023);
        mode = QXPCX_SAVE_INSERT;
        if (uint32_t(at) > existing + 1)
            throw Failure(dcx + ": cannot insert as page " + std::to_string(at) +
                          " (the file has " + std::to_string(existing) + ")");
    } else if (a.has("--replace")) {
        at = number("add", "--replace", a.value("--replace"), 1, 1023);
        mode = QXPCX_SAVE_REPLACE;
    }

    // Every page to add, in order: pictures, and the pages of PCX or DCX inputs.
    struct Source {
        std::string file;
        int32_t page;  // 0 for a picture file
    };
    std::vector<Source> sources;
    for (const std::string& in : inputs) {
        if (qxpcx_sniff(in.c_str()) != QXPCX_KIND_OTHER) {
            const uint32_t n = pageCount(in);
            for (uint32_t p = 1; p <= n; ++p) sources.push_back({in, int32_t(p)});
        } else {
            sources.push_back({in, 0});
        }
    }
    if (mode == QXPCX_SAVE_REPLACE && uint32_t(at) + sources.size() - 1 > existing)
        throw Failure(dcx + ": cannot replace page" +
                      (sources.size() == 1 ? " " + std::to_string(at)
                                           : "s " + std::to_string(at) + " to " +
                                                 std::to_string(at + int32_t(sources.size()) - 1)) +
                      " (the file has " + std::to_string(existing) + ")");

    TempFile temp(dcx);
    if (fileExists(dcx)) copyFile(dcx, temp.path());
    Progress progress("adding page", sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
        progress.step(i + 1);
        const Source& s = sources[i];
        int32_t bpp = bppOption;
        const int32_t page = mode == QXPCX_SAVE_APPEND ? 0 : at + int32_t(i);
        const std::string target = mode == QXPCX_SAVE_APPEND
                                       ? "page " + std::to_string(existing + i + 1)
                                       : "page " + std::to_string(page);
        const std::string what = s.page ? pageName(s.file, s.page) : s.file;
        const std::string doing = target + ": " +
                                  (mode == QXPCX_SAVE_REPLACE ? "replacing it with " : "adding ") +
                                  what + " at ";
        if (s.page) {
            // A page is saved again as the module loaded it, at its own depth.
            const auto image = PcxFile(s.file).loadImage(uint32_t(s.page));
            if (!bpp) bpp = image->bits_per_pixel;
            applyResolution(dpi, *image);
            savePage(temp.path(), *image, bpp, mode, page, dcx,
                     doing + std::to_string(bpp) + " bits");
        } else {
            const Picture picture = readInput(s.file);
            if (!bpp) bpp = naturalDepth(picture);
            qxpcx_image image = imageOf(picture);
            applyResolution(dpi, image);
            savePage(temp.path(), image, bpp, mode, page, dcx,
                     doing + std::to_string(bpp) + " bits");
        }
    }
    temp.commit();
    return 0;
}

}  // namespace

const Command kAddCommand = {
    "add",
    "usage: qxpcx add IN... FILE.dcx [--insert N | --replace N] [--bpp 1|4|8|24]\n"
    "                [--dpi X[,Y]]\n"
    "\n"
    "Adds each IN (PNG, PNM, or every page of a PCX or DCX file) as a page of\n"
    "FILE.dcx, which is made when missing and turned into a DCX file when it is\n"
    "a plain PCX file. Pages are appended by default; --insert N puts them in as\n"
    "pages N, N+1, ...; --replace N replaces pages N, N+1, ... Each page keeps its\n"
    "resolution (a PNG file's pHYs, else 72 dpi) unless --dpi X[,Y] sets it.\n"
    "The file is changed as a whole or not at all.\n",
    run,
};

}  // namespace qxtool
