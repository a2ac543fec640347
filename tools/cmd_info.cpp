// cmd_info.cpp - qxpcx info: every page's size, depth, resolution, palette.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/commands.h"
#include "tools/damage.h"
#include "tools/inputs.h"
#include "tools/names.h"
#include "tools/options.h"
#include "tools/pages.h"
#include "tools/safety.h"

namespace qxtool {
namespace {

// Describes PCX and DCX files page by page, as text or as one JSON array. For each file, run first
// gathers a PageLine per page and prints only when the whole file has been gone through, so a file
// that throws midway gives one error entry and no half-printed listing. A PageLine with a
// non-empty error has no usable info except its page number. Faults raise the exit status to 1,
// but the remaining files are still handled.
struct PageLine {
    qxpcx_page_info info;
    std::string palette, compression;
    std::string error;  // set for a page that is damaged or cannot be described
};

int run(int argc, char** argv) {
    const Args a = parse("info", argc, argv, {{}, {"--json"}});
    if (a.positional.empty()) throw Usage("info: no FILE given");
    const bool json = a.flag("--json");
    int status = 0;
    // Decides whether a comma goes before a file's JSON entry, so both ways out of the loop body,
    // the error path and the normal one, must clear it.
    bool firstFile = true;
    if (json) std::printf("[");
    for (const std::string& file : a.positional) {
        std::vector<PageLine> pages;
        std::vector<std::string> fileErrors;
        bool dcx = false;
        try {
            if (!needsSpool(file)) recoverInterrupted(file);
            Spooled input(file, true);  // "-" and pipes read into memory
            // One version of the file for the whole description.
            input.holdForReading();
            const Findings integrity = input.integrity();
            dcx = integrity.isDcx;
            // A damaged page is reported, and the file's other pages still
            // described.
            std::shared_ptr<const PcxFile> f;
            // Keeps the reason the open failed instead of giving up on the file: the page list is
            // built from the integrity findings, which exist without f.
            std::string unopened;
            try {
                f = input.pcxFile();
            } catch (const Failure& e) {
                unopened = e.what();
            }
            // Pushed before the page errors, which are appended after the page loop, so a file's
            // directory faults are reported first.
            for (const std::string& d : integrity.directoryFaults)
                fileErrors.push_back(file + ": " + d);
            for (uint32_t p = 1; p <= integrity.pages.size(); ++p) {
                PageLine line{};
                // Faults already found take precedence: describe is not called for such a page.
                const std::vector<std::string> faults = pageFaults(integrity, p);
                if (!faults.empty()) {
                    line.error = pageName(file, int32_t(p)) + ": " + joined(faults);
                } else if (!f) {
                    // Every page without a fault of its own gets this same text, so three such
                    // pages put it in fileErrors three times.
                    line.error = unopened;
                } else {
                    try {
                        line.info = f->describe(p);
                        line.palette = qxpcx_palette_source_name(line.info.palette_source);
                        line.compression = line.info.compression;
                    } catch (const Failure& e) {
                        line.error = e.what();
                    }
                }
                // Set last because describe's result replaces info as a whole, and on the error
                // paths the number would still be 0, yet the printing below needs it.
                line.info.page = p;
                pages.push_back(line);
            }
        } catch (const std::runtime_error& e) {
            // Anything gathered for this file, directory faults included, is dropped here; only
            // the exception's text is reported.
            status = 1;
            if (json)
                std::printf("%s\n  {%s, \"error\": %s}", firstFile ? "" : ",",
                            jsonName("file", file).c_str(), jsonString(e.what()).c_str());
            else
                std::fprintf(stderr, "qxpcx: %s\n", printable(e.what()).c_str());
            firstFile = false;
            continue;
        }
        for (const PageLine& line : pages)
            if (!line.error.empty()) fileErrors.push_back(line.error);
        if (!fileErrors.empty()) status = 1;
        if (json) {
            std::printf("%s\n  {%s, \"format\": \"%s\", \"pages\": %zu, \"page_list\": [",
                        firstFile ? "" : ",", jsonName("file", file).c_str(), dcx ? "DCX" : "PCX",
                        pages.size());
            for (size_t i = 0; i < pages.size(); ++i) {
                const qxpcx_page_info& p = pages[i].info;
                if (!pages[i].error.empty()) {
                    // A damaged page keeps its place in page_list and is counted in "pages".
                    std::printf("%s\n    {\"page\": %u, \"error\": %s}", i ? "," : "", p.page,
                                jsonString(pages[i].error).c_str());
                    continue;
                }
                std::printf(
                    "%s\n    {\"page\": %u, \"width\": %d, \"height\": %d, \"bits_per_pixel\": %d, "
                    "\"planes\": %d, \"bits_per_plane\": %d, \"x_dpi\": %d, \"y_dpi\": %d, "
                    "\"palette\": %s, \"compression\": %s, \"image_size\": %u}",
                    i ? "," : "", p.page, p.width, p.height, p.bits_per_pixel, p.planes,
                    p.bits_per_plane, p.x_dpi, p.y_dpi, jsonString(pages[i].palette).c_str(),
                    jsonString(pages[i].compression).c_str(), p.image_size);
            }
            std::printf("]");
            // The key is absent when there are no faults. Page errors appear here as well as in
            // page_list; directory faults appear only here.
            if (!fileErrors.empty()) {
                std::printf(", \"errors\": [");
                for (size_t i = 0; i < fileErrors.size(); ++i)
                    std::printf("%s%s", i ? ", " : "", jsonString(fileErrors[i]).c_str());
                std::printf("]");
            }
            std::printf("}");
        } else {
            std::printf("%s: %s, %zu page%s\n", printable(file).c_str(), dcx ? "DCX" : "PCX",
                        pages.size(), pages.size() == 1 ? "" : "s");
            for (const PageLine& line : pages) {
                const qxpcx_page_info& p = line.info;
                if (!line.error.empty()) {
                    std::printf("  page %u: damaged (its fault is on standard error)\n", p.page);
                    continue;
                }
                // For 4 planes of 1 bit this gives "4 bits (4 planes x 1 bit)"; a palette named
                // "none" reads "no palette".
                std::printf(
                    "  page %u: %d x %d, %d bit%s (%d plane%s x %d bit%s), %d x %d dpi, %s "
                    "palette, %s\n",
                    p.page, p.width, p.height, p.bits_per_pixel, p.bits_per_pixel == 1 ? "" : "s",
                    p.planes, p.planes == 1 ? "" : "s", p.bits_per_plane,
                    p.bits_per_plane == 1 ? "" : "s", p.x_dpi, p.y_dpi,
                    line.palette == "none" ? "no" : line.palette.c_str(), line.compression.c_str());
            }
            // Goes to standard error after the listing, so standard output carries only the
            // descriptions.
            for (const std::string& e : fileErrors)
                std::fprintf(stderr, "qxpcx: %s\n", printable(e).c_str());
        }
        firstFile = false;
    }
    if (json) std::printf("\n]\n");
    return status;
}

}  // namespace

// The help text promises how run treats a damaged page and which status it returns, so the two
// must change together.
const Command kInfoCommand = {
    "info",
    "usage: qxpcx info [--json] FILE...\n"
    "\n"
    "Lists every page of each PCX or DCX file: its number, size, depth (planes\n"
    "x bits per plane), resolution, palette kind and compression, and the page\n"
    "count. --json prints the same as one JSON array for scripts. A damaged page\n"
    "(see qxpcx check) is not described: its fault is reported on standard\n"
    "error (in --json, as the page's \"error\"), the other pages are described,\n"
    "and the exit status is 1.\n",
    run,
};

}  // namespace qxtool
