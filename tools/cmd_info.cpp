// cmd_info.cpp - qxpcx info: every page's size, depth, resolution, palette.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/commands.h"
#include "tools/inputs.h"
#include "tools/options.h"
#include "tools/pages.h"
#include "tools/safety.h"

namespace qxtool {
namespace {

struct PageLine {
    qxpcx_page_info info;
    std::string palette, compression;
};

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

int run(int argc, char** argv) {
    const Args a = parse("info", argc, argv, {{}, {"--json"}});
    if (a.positional.empty()) throw Usage("info: no FILE given");
    const bool json = a.flag("--json");
    int status = 0;
    bool firstFile = true;
    if (json) std::printf("[");
    for (const std::string& file : a.positional) {
        std::vector<PageLine> pages;
        bool dcx = false;
        try {
            if (!needsSpool(file)) recoverInterrupted(file);
            const Spooled input(file);  // "-" and pipes through a temporary file
            const PcxFile f(input.path());
            dcx = f.isDcx();
            for (uint32_t p = 1; p <= f.pageCount(); ++p) {
                PageLine line{f.describe(p), "", ""};
                line.palette = paletteName(line.info.palette_source);
                line.compression = line.info.compression;
                pages.push_back(line);
            }
        } catch (const std::runtime_error& e) {
            std::fprintf(stderr, "qxpcx: %s\n", e.what());
            status = 1;
            continue;
        }
        if (json) {
            std::printf("%s\n  {\"file\": %s, \"format\": \"%s\", \"pages\": %zu, \"page_list\": [",
                        firstFile ? "" : ",", jsonString(file).c_str(), dcx ? "DCX" : "PCX",
                        pages.size());
            for (size_t i = 0; i < pages.size(); ++i) {
                const qxpcx_page_info& p = pages[i].info;
                std::printf(
                    "%s\n    {\"page\": %u, \"width\": %d, \"height\": %d, \"bits_per_pixel\": %d, "
                    "\"planes\": %d, \"bits_per_plane\": %d, \"x_dpi\": %d, \"y_dpi\": %d, "
                    "\"palette\": %s, \"compression\": %s, \"image_size\": %u}",
                    i ? "," : "", p.page, p.width, p.height, p.bits_per_pixel, p.planes,
                    p.bits_per_plane, p.x_dpi, p.y_dpi, jsonString(pages[i].palette).c_str(),
                    jsonString(pages[i].compression).c_str(), p.image_size);
            }
            std::printf("]}");
        } else {
            std::printf("%s: %s, %zu page%s\n", file.c_str(), dcx ? "DCX" : "PCX", pages.size(),
                        pages.size() == 1 ? "" : "s");
            for (const PageLine& line : pages) {
                const qxpcx_page_info& p = line.info;
                std::printf(
                    "  page %u: %d x %d, %d bit%s (%d plane%s x %d bit%s), %d x %d dpi, %s "
                    "palette, %s\n",
                    p.page, p.width, p.height, p.bits_per_pixel, p.bits_per_pixel == 1 ? "" : "s",
                    p.planes, p.planes == 1 ? "" : "s", p.bits_per_plane,
                    p.bits_per_plane == 1 ? "" : "s", p.x_dpi, p.y_dpi,
                    line.palette == "none" ? "no" : line.palette.c_str(), line.compression.c_str());
            }
        }
        firstFile = false;
    }
    if (json) std::printf("\n]\n");
    return status;
}

}  // namespace

const Command kInfoCommand = {
    "info",
    "usage: qxpcx info [--json] FILE...\n"
    "\n"
    "Lists every page of each PCX or DCX file: its number, size, depth (planes\n"
    "x bits per plane), resolution, palette kind and compression, and the page\n"
    "count. --json prints the same as one JSON array for scripts.\n",
    run,
};

}  // namespace qxtool
