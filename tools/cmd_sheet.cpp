// cmd_sheet.cpp - qxpcx sheet: every page of the files as a thumbnail in a
// grid, each labelled with its number, as one picture.
#include <mutex>
#include <string>
#include <vector>

#include "tools/batch.h"
#include "tools/commands.h"
#include "tools/damage.h"
#include "tools/inputs.h"
#include "tools/options.h"
#include "tools/progress.h"
#include "tools/safety.h"
#include "tools/sheet.h"
#include "tools/temp_file.h"
#include "tools/writers.h"

namespace qxtool {
namespace {

int run(int argc, char** argv) {
    const Args a =
        parse("sheet", argc, argv, {{"-o", "--size", "--columns", "-j", "--max-pixels"}, {}});
    // The pixel budget has to be set before the first page is read.
    maxPixelsOption("sheet", a);
    if (a.positional.empty()) throw Usage("sheet: no FILE given");
    if (!a.has("-o")) throw Usage("sheet: no output given (-o OUT)");
    const std::string out = a.value("-o");
    const int32_t box =
        a.has("--size") ? number("sheet", "--size", a.value("--size"), 16, 1024) : 160;
    // 0 stands for no choice and leaves the number of columns to SheetLayout.
    const int32_t columns =
        a.has("--columns") ? number("sheet", "--columns", a.value("--columns"), 1, 1000) : 0;
    const unsigned jobs = jobsOption("sheet", a);
    if (toTerminal(out))
        throw Usage("sheet: standard output is a terminal: redirect it, or give -o OUT");
    OutputFormat format = outputFormatOfName(out);
    // A known extension wins; PNG is only the fallback for an output that is written through, such
    // as "-".
    if (!format.known() && writtenThrough(out)) format = outputFormatOfWord("png");
    if (!format.known())
        throw Usage("sheet: " + out + ": write .png, .pbm, .pgm, .ppm, .pam, .tif, .jpg or .pdf");

    // The input is a 0-based index and the page a 1-based number. An index stays good while the
    // inputs vector grows, where a pointer to an element could be left dangling.
    struct Cell {
        size_t input;
        uint32_t page;
    };
    std::vector<Spooled> inputs;
    std::vector<Cell> order;
    for (const std::string& name : a.positional) {
        if (!needsSpool(name)) refuseOverInput("sheet", name, out);
        inputs.emplace_back(name);
        inputs.back().holdForReading();  // one version of each file
        // This source serves only to count. The workers open their own later, so the count and the
        // pages must come from the same held version.
        const uint32_t n = PageSource(inputs.back(), /*pcxOnly=*/true).pageCount();
        // Fixes the sheet's order: all pages of the first file, then those of the second. Files of
        // 2 and 1 pages give {0,1}, {0,2}, {1,1}.
        for (uint32_t p = 1; p <= n; ++p) order.push_back({inputs.size() - 1, p});
    }
    // Sized before the workers start, so each writes only its own element, without a lock and
    // without the vector moving.
    std::vector<SheetCell> cells(order.size());
    Progress progress("reading page", order.size());
    std::mutex lock;
    size_t done = 0;
    // Called for its effect before the workers start, as the umask belongs to the whole process.
    processUmask();
    forEachParallel(order.size(), jobs, [&](size_t i) {
        const Cell& c = order[i];
        // Each page is loaded, scaled down and let go: only thumbnails are kept.
        cells[i].thumb = thumbnail(PageSource(inputs[c.input], true).page(c.page), box);
        // With several files, page 5 of the second is labelled "2:5".
        cells[i].label = inputs.size() > 1
                             ? std::to_string(c.input + 1) + ":" + std::to_string(c.page)
                             : std::to_string(c.page);
        // Taken after the slow work, and guards only the counter and the progress display. Pages
        // finish in any order, so done is counted up and i is not used.
        std::lock_guard<std::mutex> g(lock);
        progress.step(++done);
    });
    const Picture sheet = contactSheet(cells, SheetLayout(cells.size(), box, columns));
    try {
        writeOutput(sheet, format, out, WriteOptions());
    } catch (const std::runtime_error& e) {
        throw Failure(e.what());
    }
    note("wrote " + out + " (" + std::to_string(cells.size()) + " pages, " +
         std::to_string(sheet.width) + " x " + std::to_string(sheet.height) + ")");
    return 0;
}

}  // namespace

const Command kSheetCommand = {
    "sheet",
    "usage: qxpcx sheet FILE... -o OUT [--size PX] [--columns N] [-j N] [--max-pixels N]\n"
    "\n"
    "Draws every page of the files (PCX, DCX, TIFF or pictures) as a thumbnail\n"
    "of at most PX pixels a side (default 160), in a grid of N columns (default:\n"
    "as square as the count allows), each labelled with its page number (F:PAGE\n"
    "when there are several files, F being the file's place among them, from 1).\n"
    "OUT is PNG, or the format its extension names; '-' writes PNG to standard\n"
    "output. FILE '-' reads standard input.\n"
    "Pages are read on N threads (-j; default: the processor count).\n",
    run,
};

}  // namespace qxtool
