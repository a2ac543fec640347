// cmd_export.cpp - qxpcx export: pages of PCX and DCX files to PNG, PNM,
// JPEG, or TIFF and PDF files of many pages; many inputs, page lists, and
// pages loaded and written on several threads.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tools/batch.h"
#include "tools/commands.h"
#include "tools/damage.h"
#include "tools/formats/formats.h"
#include "tools/formats/spool.h"
#include "tools/image_io.h"
#include "tools/inputs.h"
#include "tools/options.h"
#include "tools/pages.h"
#include "tools/progress.h"
#include "tools/safety.h"
#include "tools/temp_file.h"
#include "tools/writers.h"

namespace qxtool {
namespace {

// One page to export, and where it goes.
struct Job {
    size_t input;
    uint32_t page;
    std::string out;  // single-page formats
    size_t slot;      // of its messages, in the order of the inputs and pages
};

// The pages of a many-page output, in order, into one writer.
struct Group {
    std::string out;
    std::vector<Job> jobs;
};

std::string joinPath(const std::string& dir, const std::string& name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The rows `rows` are fed: the library's, those from `blankFrom` on blank
// (a salvaged page's rows past its data).
struct RowFeed {
    PageRows* rows = nullptr;
    int64_t blankFrom = 0;
    qxpcx_image image{};
    std::vector<uint8_t> blank;
    Resolution dpi;  // in place of the page's, when given
    uint32_t next = 0;
    bool begun = false;
    std::string error;  // a failure inside the callback, which must not throw
};

int feedRow(void* user, uint32_t index, const uint8_t* row, uint32_t) {
    RowFeed& f = *static_cast<RowFeed*>(user);
    try {
        if (index != f.next++) throw std::runtime_error("the rows came out of order");
        if (!f.begun) {
            f.begun = true;
            f.blank.assign(f.image.stride, 0);
            if (f.dpi.x > 0) {
                f.image.x_dpi = f.dpi.x;
                f.image.y_dpi = f.dpi.y;
            }
            f.rows->begin(f.image);
        }
        f.rows->row(int64_t(index) >= f.blankFrom ? f.blank.data() : row);
        return 0;
    } catch (const std::exception& e) {
        f.error = e.what();
        return 1;
    }
}

// The page's rows into `rows` as the library delivers them, and its end:
// memory of the order of a row, whatever the page's layout, besides what the
// writer keeps. False, with nothing begun, when the page does not load so;
// a failure after its first row (the writer's, or the load's) throws.
bool loadRows(const Spooled& input, uint32_t page, bool salvage, int64_t blankFrom,
              const Resolution& dpi, PageRows& rows) {
    // The input's one opening; when it does not open, the load of the
    // picture's way says why.
    std::shared_ptr<const PcxFile> file;
    try {
        file = input.pcxFile();
    } catch (const std::runtime_error&) {
        return false;
    }
    RowFeed feed;
    feed.rows = &rows;
    feed.blankFrom = blankFrom;
    feed.dpi = dpi;
    const qxpcx_result r = qxpcx_load_rows_ex(file->get(), page, salvage ? QXPCX_LOAD_SALVAGE : 0,
                                              feedRow, &feed, &feed.image);
    if (!feed.error.empty()) throw std::runtime_error(feed.error);
    if (!feed.begun) return false;
    if (r != QXPCX_OK) throw std::runtime_error(resultText(r, QXPCX_OP_LOAD));
    if (feed.next != uint32_t(feed.image.height))
        throw std::runtime_error("the page has fewer rows than its height");
    rows.end();
    return true;
}

// The rows from `from` on, blanked: index 0, or black.
void blankFrom(Picture& picture, int64_t from) {
    if (from >= picture.height) return;
    const size_t row = size_t(picture.width) * picture.channels();
    std::fill(picture.pixels.begin() + std::ptrdiff_t(size_t(from) * row), picture.pixels.end(), 0);
}

// What an export does: its inputs, each input's failure, and where each
// page goes, every input and page with a slot for its messages.
struct Plan {
    size_t count = 0;                              // inputs given
    std::vector<std::unique_ptr<Spooled>> inputs;  // null for one that failed
    std::vector<std::string> shown, failures;
    std::vector<Findings> damage;
    std::vector<Group> groups;  // many-page formats
    std::vector<Job> singles;   // the others
    std::vector<size_t> inputSlot;
    size_t slots = 0, total = 0;
};

// The format that --format, or OUT's extension, asks for.
OutputFormat formatOf(const Args& a) {
    const std::string out = a.value("-o");
    OutputFormat format;
    if (a.has("--format")) {
        format = outputFormatOfWord(a.value("--format"));
        if (!format.known())
            throw Usage("export: --format: write png, pbm, pgm, ppm, pam, tiff, jpeg or pdf");
    } else if (a.has("-d") || out == "-" ||
               (writtenThrough(out) && !outputFormatOfName(out).known())) {
        // Standard output, and a device or FIFO named without an extension
        // (/dev/null, /dev/stdout), take PNG.
        format = outputFormatOfWord("png");
    } else {
        format = outputFormatOfName(out);
        if (!format.known())
            throw Usage(
                "export: " + out +
                ": write .png, .pbm, .pgm, .ppm, .pam, .tif, .jpg or .pdf (or give --format)");
    }
    return format;
}

// Reads the inputs (their pages' integrity on `jobs` threads) and decides
// where each page goes; misuse throws Usage, a plan that would write one
// file twice or over an input throws Failure.
Plan planExport(const Args& a, const OutputFormat& format, unsigned jobs) {
    const std::string out = a.value("-o"), dir = a.value("-d");
    Plan plan;
    plan.count = a.positional.size();
    plan.inputs.resize(plan.count);
    plan.shown.resize(plan.count);
    plan.failures.resize(plan.count);
    plan.damage.resize(plan.count);
    plan.inputSlot.resize(plan.count);
    const size_t count = plan.count;
    auto& inputs = plan.inputs;
    auto& shown = plan.shown;
    auto& failures = plan.failures;
    auto& damage = plan.damage;
    auto& groups = plan.groups;
    auto& singles = plan.singles;
    auto& inputSlot = plan.inputSlot;
    size_t& slots = plan.slots;
    size_t& total = plan.total;
    // The inputs, each held for the command and opened once, so that every
    // page comes from one version of the file (standard input and pipes
    // read into memory). Each read through first for its damage: its pages
    // are the ones its directory lists, whether or not they can be loaded. An input that
    // cannot be read, or is no PCX or DCX file, is that input's failure,
    // said in its place; the others still go out.
    std::vector<uint32_t> counts(count, 0);
    for (size_t i = 0; i < count; ++i) {
        const std::string& name = a.positional[i];
        shown[i] = name;
        try {
            if (!needsSpool(name)) recoverInterrupted(name);
            auto input = std::make_unique<Spooled>(name);
            if (!input->isPcx() && input->kind() != FileType::Unknown)
                throw Failure(name + ": not a PCX or DCX file (import makes one)");
            input->holdForReading();
            damage[i] = input->integrity(jobs);
            counts[i] = uint32_t(damage[i].pages.size());
            inputs[i] = std::move(input);
        } catch (const std::runtime_error& e) {
            failures[i] = e.what();
        }
    }
    const bool all = a.flag("--all") || (!a.has("--page") && !a.has("--pages") &&
                                         (format.manyPages() || a.has("-d") || count > 1));
    // A list that is no list at all ("x", "0", "5-3") is misuse, whatever the
    // files hold; a page a file lacks is that file's failure, below.
    // A page named twice would be written twice into a TIFF or PDF file and
    // over itself as a one-page file: in every format, each page is named once.
    if (a.has("--pages"))
        if (const std::string misuse = pageListMisuse(a.value("--pages"), QXPCX_MAX_PAGES);
            !misuse.empty())
            throw Usage("export: --pages " + misuse);
    // OUT is a pattern (%d, %0Nd, %%); a TIFF or PDF file holds every page,
    // so its name has no page number to take.
    bool outNamesPages = false;
    if (a.has("-o") && out != "-") {
        try {
            outNamesPages = namesPages(out);
        } catch (const std::invalid_argument& e) {
            throw Usage("export: -o " + out + ": " + e.what());
        }
        if (outNamesPages && format.manyPages())
            throw Usage("export: -o " + out + ": one " +
                        (format.type == FileType::Tiff ? "TIFF" : "PDF") +
                        " file holds every page, so its name takes no %d (write %% for %)");
    }
    // The pages of each input; pages a list names past a file's end are that
    // file's failure, and its other pages still go out.
    std::vector<std::vector<uint32_t>> selected(count);
    size_t asked = 0;  // pages the lists name, for the names of the outputs
    for (size_t i = 0; i < count; ++i) {
        if (!inputs[i]) continue;
        std::vector<uint32_t> past;
        try {
            if (all)
                selected[i] = parsePageList("1-", counts[i]);
            else
                selected[i] =
                    parsePageList(a.has("--pages") ? a.value("--pages") : a.value("--page", "1"),
                                  counts[i], &past);
        } catch (const std::invalid_argument& e) {
            failures[i] = shown[i] + ": " + e.what();
            selected[i].clear();
            continue;
        }
        if (const std::string twice = namedTwice(selected[i]); !twice.empty()) {
            failures[i] = shown[i] + ": --pages " + a.value("--pages") + ": " + twice;
            selected[i].clear();
            continue;
        }
        asked += selected[i].size() + past.size();
        if (!past.empty()) failures[i] = shown[i] + ": " + missingPages(past, counts[i]);
    }
    for (const auto& s : selected) total += s.size();

    // Where each page goes; each input's failure, and each page's messages,
    // have a slot of their own in the order of the inputs and their pages.
    for (size_t i = 0; i < count; ++i) {
        inputSlot[i] = slots++;
        const std::string stem = shown[i] == "-" ? "stdin" : stemOf(shown[i]);
        if (format.manyPages()) {
            if (a.has("-o") && groups.empty())
                groups.push_back({out == "-" ? out : plainName(out), {}});
            if (a.has("-d")) groups.push_back({joinPath(dir, stem + format.extension), {}});
            for (uint32_t p : selected[i]) groups.back().jobs.push_back({i, p, "", slots++});
            continue;
        }
        for (uint32_t p : selected[i]) {
            std::string name;
            if (a.has("-d"))
                name = counts[i] == 1
                           ? joinPath(dir, stem + format.extension)
                           : numberedName(asPattern(joinPath(dir, stem + format.extension)), p,
                                          counts[i]);
            else if (asked == 1 && out == "-")
                name = out;
            else if (asked == 1 && !a.flag("--all") && !outNamesPages)
                name = plainName(out);  // one page, by --page or --pages: OUT as named
            else if (count > 1)
                throw Usage("export: several inputs to one-page files: give -d DIR");
            else if (out == "-")
                throw Usage("export: several pages to '-': give one page, or write TIFF or PDF");
            else
                name = numberedName(out, p, counts[i]);
            singles.push_back({i, p, name, slots++});
        }
    }
    std::vector<std::string> outputs;
    for (const Job& j : singles) outputs.push_back(j.out);
    for (const Group& g : groups) outputs.push_back(g.out);
    for (size_t i = 0; i < count; ++i)
        if (inputs[i] && !needsSpool(shown[i])) refuseOverInput("export", shown[i], outputs);
    std::set<std::string> names;
    for (const Job& j : singles)
        if (!names.insert(j.out).second)
            throw Failure(j.out + ": two pages would be written to it");
    for (const Group& g : groups)
        if (!names.insert(g.out).second)
            throw Failure(g.out + ": two inputs would be written to it");
    return plan;
}

// Writes every page the plan names, each input and page attempted whatever
// fails; the exit status.
int writeExport(Plan& plan, const OutputFormat& format, const WriteOptions& options, unsigned jobs,
                bool salvage, const Resolution& dpi) {
    const size_t count = plan.count;
    auto& inputs = plan.inputs;
    const auto& shown = plan.shown;
    const auto& failures = plan.failures;
    const auto& damage = plan.damage;
    const auto& groups = plan.groups;
    const auto& singles = plan.singles;
    const auto& inputSlot = plan.inputSlot;
    const size_t slots = plan.slots, total = plan.total;
    processUmask();  // before the threads
    // Each output folder is looked through for leftovers once, and synced
    // once at the end, after the renames of all its pages; pages into
    // files of their own are made as files of no name, named when whole.
    OutputBatch batch(/*anonymous=*/singles.size() > 1);
    Progress progress("exporting page", total);
    std::mutex progressLock;
    size_t done = 0;
    const auto stepped = [&] {
        std::lock_guard<std::mutex> lock(progressLock);
        progress.step(++done);
    };
    // Each worker opens the input itself: the module keeps no state, so
    // handles on different threads are independent.
    std::atomic<bool> failed{false}, salvaged{false};
    // Messages go out in the order of the inputs and their pages, whatever
    // -j is: failures and warnings through tellLine, which clears the
    // progress line first (a line of their own each), and -v's notes.
    OrderedLines ordered(slots, [](const std::string& line) {
        if (line.compare(0, 7, "qxpcx: ") == 0)
            tellLine(line);
        else
            note(line);
    });
    const auto report = [&](size_t slot, const std::string& message) {
        ordered.add(slot, "qxpcx: " + message);
        failed = true;
    };
    for (size_t i = 0; i < count; ++i) {
        if (!failures[i].empty()) report(inputSlot[i], failures[i]);
        ordered.done(inputSlot[i]);
    }
    // One page into its writer, from its rows. A damaged page is refused,
    // naming its fault, unless --salvage asks for the rows its data covers;
    // a page above the budget is refused unloaded. Failures throw Failure
    // naming the page.
    const auto exportPage = [&](const Job& j, PageRows& rows) {
        const std::string where = pageName(shown[j.input], int32_t(j.page));
        const PageFinding& page = damage[j.input].pages[j.page - 1];
        if (!page.faults.empty() && (!salvage || !page.salvageable))
            throw Failure(where + ": " + joined(page.faults));
        if (const std::string over = overBudget(page.width, page.height); !over.empty())
            throw Failure(where + ": " + over);
        try {
            if (!loadRows(*inputs[j.input], j.page, !page.faults.empty(), page.blankFrom, dpi,
                          rows)) {
                // Loaded whole, the page's load says why it does not load by
                // rows; or, should it load so, it goes out from its picture.
                Picture picture =
                    PageSource(*inputs[j.input], true, /*damagedToo=*/true).page(j.page);
                blankFrom(picture, page.blankFrom);
                if (dpi.x > 0) {
                    picture.xDpi = dpi.x;
                    picture.yDpi = dpi.y;
                }
                feedPicture(picture, rows);
            }
        } catch (const Failure&) {
            throw;
        } catch (const std::runtime_error& e) {
            throw Failure(where + ": " + e.what());
        }
        if (!page.faults.empty()) {
            ordered.add(j.slot, "qxpcx: warning: " + where + ": salvaged (" + joined(page.faults) +
                                    ")" +
                                    (page.blankFrom < page.height
                                         ? ": rows " + std::to_string(page.blankFrom + 1) + " to " +
                                               std::to_string(page.height) + " are blank"
                                         : ""));
            salvaged = true;
        }
    };

    // One-page files, each on a worker.
    forEachParallel(singles.size(), jobs, [&](size_t k) {
        const Job& j = singles[k];
        try {
            exportPage(j, *pageFile(format, j.out, options));
            ordered.add(j.slot, "wrote " + j.out);
        } catch (const Failure& e) {
            report(j.slot, e.what());  // the other pages still go out
        }
        ordered.done(j.slot);
        stepped();
    });

    // Many-page files: a file of one page takes its rows straight; the pages
    // of others are prepared in windows on every thread (TIFF pages coded,
    // their strips kept; PDF pages as pictures) and added in order.
    for (const Group& g : groups) {
        std::unique_ptr<PagesFile> file;
        try {
            file = pagesFile(format, g.out, options);
        } catch (const std::runtime_error& e) {
            throw Failure(e.what());
        }
        size_t added = 0;
        if (g.jobs.size() == 1) {
            try {
                exportPage(g.jobs[0], *file->direct());
                ++added;
            } catch (const Failure& e) {
                report(g.jobs[0].slot, e.what());
            }
            ordered.done(g.jobs[0].slot);
            stepped();
        } else {
            const size_t window = std::max<size_t>(jobs * 2, 1);
            std::vector<PagesFile::Prepared> prepared;
            for (size_t start = 0; start < g.jobs.size(); start += window) {
                const size_t n = std::min(window, g.jobs.size() - start);
                prepared.assign(n, PagesFile::Prepared());
                std::vector<char> ready(n, 0);
                forEachParallel(n, jobs, [&](size_t k) {
                    try {
                        exportPage(g.jobs[start + k], *file->preparer(prepared[k]));
                        ready[k] = 1;
                    } catch (const Failure& e) {
                        report(g.jobs[start + k].slot, e.what());  // the file goes out without it
                    }
                });
                for (size_t k = 0; k < n; ++k) {
                    const Job& j = g.jobs[start + k];
                    ordered.done(j.slot);
                    if (!ready[k]) continue;
                    try {
                        file->add(prepared[k]);
                    } catch (const std::runtime_error& e) {
                        throw Failure(pageName(shown[j.input], int32_t(j.page)) + ": " + e.what());
                    }
                    prepared[k] = PagesFile::Prepared();
                    ++added;
                    stepped();
                }
            }
        }
        if (added == 0) continue;  // no page to write: no file, not an empty one
        try {
            file->close();
        } catch (const std::runtime_error& e) {
            throw Failure(e.what());
        }
        note("wrote " + g.out + " (" + std::to_string(g.jobs.size()) + " page" +
             (g.jobs.size() == 1 ? "" : "s") + ")");
    }
    try {
        batch.finish();
    } catch (const std::runtime_error& e) {
        throw Failure(e.what());
    }
    return failed ? 1 : salvaged ? kSalvagedStatus : 0;
}

// --compress for TIFF and PDF into `options`: a CCITT coding asked for a
// page that is not 1-bit is misuse, said before anything is written, since
// it cannot hold the page.
void compressOption(const Args& a, const OutputFormat& format, const Plan& plan,
                    WriteOptions& options) {
    if (!a.has("--compress")) return;
    const std::string word = a.value("--compress");
    if (format.type == FileType::Tiff) {
        if (!tiffCompressionOfWord(word, options.tiff.compression))
            throw Usage("export: --compress " + word +
                        ": write g3, g3-2d, g4, lzw, deflate, jpeg or none for TIFF");
        if (!onlyOneBit(options.tiff.compression)) return;
    } else if (format.type == FileType::Pdf) {
        if (!pdfCompressionOfWord(word, options.pdf))
            throw Usage("export: --compress " + word + ": write flate, jpeg or g4 for PDF");
        if (options.pdf != PdfCompression::G4) return;
    } else {
        throw Usage("export: --compress applies to TIFF and PDF files");
    }
    for (const Group& g : plan.groups)
        for (const Job& j : g.jobs) {
            qxpcx_page_info info{};
            try {
                if (qxpcx_describe(plan.inputs[j.input]->pcxFile()->get(), j.page, &info) !=
                    QXPCX_OK)
                    continue;  // the page fails on its own
            } catch (const std::runtime_error&) {
                continue;
            }
            if (info.bits_per_pixel != 1)
                throw Usage("export: --compress " + word + ": " +
                            pageName(plan.shown[j.input], int32_t(j.page)) + " is " +
                            std::to_string(info.bits_per_pixel) +
                            "-bit, and CCITT codes only 1-bit pages (import --bpp 1 makes them)");
        }
}

int run(int argc, char** argv) {
    const Args a = parse("export", argc, argv,
                         {{"-o", "-d", "--page", "--pages", "--format", "--quality", "--compress",
                           "--subsampling", "--dpi", "-j", "--max-pixels"},
                          {"--all", "--salvage", "--progressive"}});
    if (a.positional.empty()) throw Usage("export: no FILE given");
    if (a.has("-o") == a.has("-d")) throw Usage("export: give one of -o OUT and -d DIR");
    if (int(a.flag("--all")) + int(a.has("--page")) + int(a.has("--pages")) > 1)
        throw Usage("export: --page, --pages and --all exclude each other");
    const OutputFormat format = formatOf(a);
    // --page takes a page number, whatever the files hold (misuse otherwise).
    if (a.has("--page")) number("export", "--page", a.value("--page"), 1, QXPCX_MAX_PAGES);
    const int quality =
        a.has("--quality") ? number("export", "--quality", a.value("--quality"), 1, 100) : 90;
    const unsigned jobs = jobsOption("export", a);
    maxPixelsOption("export", a);
    const Resolution dpi = dpiOption("export", a);
    const bool salvage = a.flag("--salvage");

    if (a.has("-o") && toTerminal(a.value("-o")))
        throw Usage("export: standard output is a terminal: redirect it, or give -o OUT");
    Plan plan = planExport(a, format, jobs);
    if (a.has("-d")) makeFolders(a.value("-d"));
    WriteOptions options;
    options.jpeg.quality = quality;
    if (a.has("--subsampling")) {
        const std::string s = a.value("--subsampling");
        if (s != "444" && s != "422" && s != "420")
            throw Usage("export: --subsampling " + s + ": write 444, 422 or 420");
        options.jpeg.subsampling = std::stoi(s);
    }
    options.jpeg.progressive = a.flag("--progressive");
    if ((a.has("--subsampling") || options.jpeg.progressive) && format.type != FileType::Jpeg &&
        format.type != FileType::Pdf)
        throw Usage("export: --subsampling and --progressive apply to JPEG and PDF files");
    compressOption(a, format, plan, options);
    return writeExport(plan, format, options, jobs, salvage, dpi);
}

}  // namespace

const Command kExportCommand = {
    "export",
    "usage: qxpcx export FILE... (-o OUT | -d DIR) [--page N | --pages LIST | --all]\n"
    "                [--format F] [--quality Q] [--compress C] [--subsampling S]\n"
    "                [--progressive] [--dpi X[,Y]] [-j N] [--salvage] [--max-pixels N]\n"
    "\n"
    "Writes pages of PCX and DCX files as PNG, PBM, PGM, PPM, PAM, TIFF, JPEG or\n"
    "PDF, by OUT's extension or --format png|pbm|pgm|ppm|pam|tiff|jpeg|pdf.\n"
    "A TIFF or PDF file holds every page exported into it: 1-bit pages as CCITT\n"
    "Group 4, others LZW-compressed (palette TIFF at 4 and 8 bits), unless\n"
    "--compress g3|g3-2d|g4|lzw|deflate|jpeg|none says (TIFF; g3, g3-2d and g4\n"
    "only for files of 1-bit pages; jpeg codes palette pages as colour), or for\n"
    "PDF flate|jpeg|g4 (jpeg for grey and colour pages, black and white ones\n"
    "staying Group 4; flate for every page; g4 only for 1-bit pages). PDF pages\n"
    "have the page's size at its resolution (a side under 3 points too; one over\n"
    "14400 points is scaled down, with the other, to fit). The other formats hold\n"
    "one page: one page goes to OUT as named, several to OUT with '-NN' before\n"
    "its extension, the number zero-padded to the page count. OUT is a pattern:\n"
    "%d is the page number so padded (every %d in OUT, even for one page), %0Nd\n"
    "padded to N digits, %% a '%'; any other '%' is refused, and so is %d in a\n"
    "TIFF or PDF name. -d DIR writes DIR/STEM.EXT for each FILE (numbered when it\n"
    "has several pages; PNG unless --format). --pages takes numbers and ranges:\n"
    "1-3,7 or 5- or last, each page once (a page named twice is refused, in every\n"
    "format). Without a page option one FILE exported to a one-page format gives\n"
    "its page 1, and every page is exported otherwise; --all numbers the names\n"
    "even of one page. JPEG suits 24-bit and grey pages (--quality, default 90;\n"
    "--subsampling 444|422|420, default 444; --progressive), in files and PDF.\n"
    "Every format but PBM, PGM, PPM and PAM, which have no field for it, carries\n"
    "the page's resolution, or --dpi X[,Y] in its place (1 to 32767; for pages\n"
    "whose header holds their size there, as some converters write it).\n"
    "FILE '-' reads standard input; OUT '-' writes to standard output (PNG\n"
    "unless --format says otherwise). -j N loads and writes pages on N threads\n"
    "(default: the processor count); the files are the same for any N.\n"
    "Each file appears complete or not at all.\n"
    "A damaged page (see qxpcx check) is refused, naming its fault, and nothing\n"
    "is written for it; the other pages are still written, and the exit status\n"
    "is 1. So it is for an input that is missing, unreadable or no PCX or DCX\n"
    "file, and for pages a list names past a file's end: each is named, in the\n"
    "order of the inputs and their pages whatever -j is, and the rest written.\n"
    "--salvage writes a damaged page with the rows its data covers and the\n"
    "rest blank, warns, and exits with status 3. A page that declares more\n"
    "pixels than the budget is refused before it is loaded: --max-pixels N sets\n"
    "it (default 67108864; QXPCX_MAX_PIXELS in the environment; 0 for none).\n",
    run,
};

}  // namespace qxtool
