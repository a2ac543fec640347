// cmd_export.cpp - qxpcx export: pages to PNG, PBM, PGM, PPM or PAM.
#include <string>
#include <vector>

#include "tools/commands.h"
#include "tools/image_io.h"
#include "tools/options.h"
#include "tools/pages.h"
#include "tools/progress.h"
#include "tools/safety.h"

namespace qxtool {
namespace {

// OUT with "-N" before its extension.
std::string numberedName(const std::string& out, int32_t page) {
    const size_t slash = out.rfind('/');
    const size_t dot = out.rfind('.');
    const std::string n = "-" + std::to_string(page);
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
        return out + n;
    return out.substr(0, dot) + n + out.substr(dot);
}

int run(int argc, char** argv) {
    const Args a = parse("export", argc, argv, {{"-o", "--page", "--format"}, {"--all"}});
    if (a.positional.size() != 1) throw Usage("export: give one FILE");
    if (!a.has("-o")) throw Usage("export: no output given (-o OUT)");
    if (a.flag("--all") && a.has("--page"))
        throw Usage("export: --page and --all exclude each other");
    const std::string file = a.positional[0], out = a.value("-o");
    FileFormat format = a.has("--format") ? formatOfWord(a.value("--format")) : formatOfName(out);
    if (out == "-" && !a.has("--format")) format = FileFormat::Png;
    if (format == FileFormat::Unknown || format == FileFormat::Pcx || format == FileFormat::Dcx)
        throw Usage("export: " + out + ": write .png, .pbm, .pgm, .ppm or .pam (or give --format)");
    if (a.flag("--all") && out == "-")
        throw Usage("export: --all writes several files; '-' is one");

    recoverInterrupted(file);
    const PcxFile source(file);
    const uint32_t count = source.pageCount();
    std::vector<int32_t> pages;
    if (a.flag("--all")) {
        for (uint32_t p = 1; p <= count; ++p) pages.push_back(int32_t(p));
    } else {
        const int32_t page =
            a.has("--page") ? number("export", "--page", a.value("--page"), 1, 1023) : 1;
        if (uint32_t(page) > count)
            throw Failure(file + ": there is no page " + std::to_string(page) + " (the file has " +
                          std::to_string(count) + ")");
        pages.push_back(page);
    }
    for (int32_t p : pages)
        refuseOverInput("export", file, a.flag("--all") ? numberedName(out, p) : out);
    Progress progress("exporting page", pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
        progress.step(i + 1);
        const Picture picture = source.load(uint32_t(pages[i]));
        const std::string name = a.flag("--all") ? numberedName(out, pages[i]) : out;
        try {
            writePictureFile(picture, format, name);
        } catch (const std::runtime_error& e) {
            throw Failure(pageName(file, pages[i]) + ": " + e.what());
        }
    }
    return 0;
}

}  // namespace

const Command kExportCommand = {
    "export",
    "usage: qxpcx export FILE [--page N | --all] -o OUT [--format F]\n"
    "\n"
    "Writes page N (default 1) of FILE to OUT, as PNG or as PBM, PGM, PPM or PAM\n"
    "by OUT's extension, or by --format png|pbm|pgm|ppm|pam. OUT '-' writes to\n"
    "standard output (PNG unless --format says otherwise). --all writes every\n"
    "page, each to OUT with '-N' (the page number) before its extension.\n"
    "PNG files carry the page's resolution.\n"
    "The file appears complete or not at all.\n",
    run,
};

}  // namespace qxtool
