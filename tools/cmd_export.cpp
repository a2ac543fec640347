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

namespace qxtool {
namespace {

// One page to export, and where it goes.
struct Job {
    size_t input;
    uint32_t page;
    std::string out;  // single-page formats
};

// The pages of a many-page output, in order, into one writer.
struct Group {
    std::string out;
    std::vector<Job> jobs;
};

std::string joinPath(const std::string& dir, const std::string& name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A TIFF or PDF file taking pages in order. TIFF pages are coded where they
// are loaded, on the worker threads, and only their strips written here.
class ManyPageWriter {
  public:
    struct Prepared {
        Picture picture;  // PDF
        TiffPage tiff;
    };
    ManyPageWriter(const OutputFormat& format, const std::string& name) {
        if (format.kind == OutputFormat::Kind::Tiff)
            tiff_.reset(new TiffWriter(name));
        else
            pdf_.reset(new PdfWriter(name));
    }
    // On any thread.
    Prepared prepare(Picture&& p) const {
        Prepared out;
        if (tiff_)
            out.tiff = encodeTiffPage(p, storedDepth(p));
        else
            out.picture = std::move(p);
        return out;
    }
    bool tiff() const { return tiff_ != nullptr; }
    // The TIFF file, for a page written into it as its rows come.
    TiffWriter& tiffWriter() { return *tiff_; }
    void add(const Prepared& p) {
        if (tiff_)
            tiff_->addCoded(p.tiff);
        else
            pdf_->add(p.picture);
    }
    void close() {
        if (tiff_)
            tiff_->close();
        else
            pdf_->close();
    }

  private:
    std::unique_ptr<TiffWriter> tiff_;
    std::unique_ptr<PdfWriter> pdf_;
};

// The rows from `from` on, blanked: index 0, or black.
void blankFrom(Picture& picture, int64_t from) {
    if (from >= picture.height) return;
    const size_t row = size_t(picture.width) * picture.channels();
    std::fill(picture.pixels.begin() + std::ptrdiff_t(size_t(from) * row), picture.pixels.end(), 0);
}

// A page larger than this as a picture goes to a PNM file a row at a time,
// and so does a damaged one to PNG.
constexpr uint64_t kStreamAbove = uint64_t{64} << 20;
// A whole page goes to PNG from its filtered rows, which libdeflate codes in
// one call, up to this size of those rows (about the page's at its own
// depth: 144 MB for 8000 x 6000 at 24 bits); larger pages go a row at a
// time through zlib, several times slower and, unfiltered, up to half as
// large again on photographs.
constexpr uint64_t kWholePngUpTo = uint64_t{256} << 20;

struct RowStream {
    const qxpcx_image* image;
    FILE* file;
    std::string name;
    FileFormat format;
    int64_t blankFrom;
    std::unique_ptr<PngRowWriter> writer;
    std::unique_ptr<PnmRowWriter> pnm;
    std::vector<uint8_t> blank;
    std::string error;  // a failure inside the callback, which must not throw
};

int streamRow(void* user, uint32_t index, const uint8_t* row, uint32_t) {
    RowStream& s = *static_cast<RowStream*>(user);
    try {
        if (!s.writer && !s.pnm) {
            const qxpcx_image& im = *s.image;
            std::vector<uint32_t> palette;
            for (uint32_t i = 0; i < im.palette_count; ++i)
                palette.push_back(uint32_t(im.palette[3 * i]) << 16 |
                                  uint32_t(im.palette[3 * i + 1]) << 8 | im.palette[3 * i + 2]);
            if (palette.empty() && im.bits_per_pixel != 24) palette.push_back(0);
            s.blank.assign(s.image->stride, 0);
            if (s.format == FileFormat::Png)
                s.writer =
                    std::make_unique<PngRowWriter>(s.file, s.name, im.width, im.height,
                                                   im.bits_per_pixel, palette, im.x_dpi, im.y_dpi);
            else
                s.pnm = std::make_unique<PnmRowWriter>(s.file, s.name, s.format, im.width,
                                                       im.height, im.bits_per_pixel, palette);
        }
        const uint8_t* bytes = int64_t(index) >= s.blankFrom ? s.blank.data() : row;
        if (s.writer)
            s.writer->row(bytes);
        else
            s.pnm->row(bytes);
        return 0;
    } catch (const std::exception& e) {
        s.error = e.what();
        return 1;
    }
}

// Writes the page to a PNG or PNM file as the module delivers its rows,
// those from `blankFrom` on blank (a damaged page, salvaged); memory of the
// order of a row.
void streamPicture(const std::string& path, uint32_t page, FileFormat format,
                   const std::string& out, int64_t blankFrom, bool salvage) {
    qxpcx_file* opened = openForLoads(path);
    if (!opened) throw Failure(pageName(path, int32_t(page)) + ": cannot be opened");
    const std::unique_ptr<qxpcx_file, void (*)(qxpcx_file*)> file(opened, qxpcx_close);
    OutputSpool spool(out);
    FILE* f = std::fopen(spool.path().c_str(), "wb");
    if (!f) throw Failure(out + ": " + std::strerror(errno));
    qxpcx_image image{};
    RowStream stream{&image, f, out, format, blankFrom, nullptr, nullptr, {}, {}};
    const qxpcx_result r = qxpcx_load_rows_ex(file.get(), page, salvage ? QXPCX_LOAD_SALVAGE : 0,
                                              streamRow, &stream, &image);
    try {
        if (!stream.error.empty()) throw Failure(stream.error);
        if (r != QXPCX_OK) throw Failure(resultText(r, QXPCX_OP_LOAD));
        if (!stream.writer && !stream.pnm) throw Failure("the page has no rows");
        if (stream.writer) stream.writer->finish();
    } catch (...) {
        std::fclose(f);
        throw;
    }
    // The reason is the failed write's, or else the close's.
    const bool bad = std::ferror(f) != 0;
    int error = bad ? errno : 0;
    if (std::fclose(f) != 0 && !error) error = errno;
    if (bad || error)
        throw Failure(out + ": cannot be written: " + std::strerror(error ? error : EIO));
    spool.commit();
}

// A whole page to a PNG file from the rows the module delivers, filtered as
// they come: the same file as the picture's (writePictureFile), without the
// loaded page or its picture in memory. False, with nothing written, when
// the page does not load so: the picture's way then loads it and says why.
struct DirectRows {
    qxpcx_image image{};
    std::string out;
    std::unique_ptr<PngPageWriter> writer;
    uint32_t next = 0;
    bool failed = false;
};

int directRow(void* user, uint32_t index, const uint8_t* row, uint32_t) {
    DirectRows& d = *static_cast<DirectRows*>(user);
    try {
        if (index != d.next++) return 1;
        if (!d.writer)
            d.writer = std::make_unique<PngPageWriter>(d.out, d.image.width, d.image.height,
                                                       d.image.bits_per_pixel, paletteOf(d.image),
                                                       d.image.x_dpi, d.image.y_dpi);
        d.writer->row(row);
        return 0;
    } catch (...) {
        d.failed = true;  // the callback must not throw
        return 1;
    }
}

bool exportPngFromRows(const std::string& path, uint32_t page, const std::string& out) {
    qxpcx_file* opened = openForLoads(path);
    if (!opened) return false;
    const std::unique_ptr<qxpcx_file, void (*)(qxpcx_file*)> file(opened, qxpcx_close);
    DirectRows rows;
    rows.out = out;
    if (qxpcx_load_rows(file.get(), page, directRow, &rows, &rows.image) != QXPCX_OK ||
        rows.failed || !rows.writer || rows.next != uint32_t(rows.image.height))
        return false;
    rows.writer->writeFile(out);
    return true;
}

// A page's rows as its picture would hold them (PcxFile::load's), one at a
// time as qxpcx_load_rows delivers them: `start` has the picture without its
// pixels before the first row, `row` each row. False when the page does not
// load so or loads short: the caller then loads it the picture's way, which
// says why. A failure of `start` or `row` (a write) throws it again.
struct PictureRows {
    qxpcx_image image{};
    const std::function<void(const Picture&)>* start;
    const std::function<void(const uint8_t*)>* row;
    std::unique_ptr<NativeRows> native;
    std::vector<uint8_t> line;
    uint32_t next = 0;
    bool failed = false;
    std::string error;  // of start or row, which must not throw into the library
};

int pictureRow(void* user, uint32_t index, const uint8_t* row, uint32_t) {
    PictureRows& r = *static_cast<PictureRows*>(user);
    try {
        if (index != r.next++) {
            r.failed = true;
            return 1;
        }
        if (!r.native) {
            const Picture header = pictureHeaderOf(r.image);
            r.native = std::make_unique<NativeRows>(r.image.bits_per_pixel, header.palette.size());
            r.line.resize(size_t(header.width) * header.channels());
            (*r.start)(header);
        }
        r.native->unpack(row, size_t(r.image.width), r.line.data());
        (*r.row)(r.line.data());
        return 0;
    } catch (const std::exception& e) {
        r.error = e.what();
        return 1;
    }
}

bool pagePictureRows(const std::string& path, uint32_t page,
                     const std::function<void(const Picture&)>& start,
                     const std::function<void(const uint8_t*)>& row) {
    qxpcx_file* opened = openForLoads(path);
    if (!opened) return false;
    const std::unique_ptr<qxpcx_file, void (*)(qxpcx_file*)> file(opened, qxpcx_close);
    PictureRows rows;
    rows.start = &start;
    rows.row = &row;
    const qxpcx_result r = qxpcx_load_rows(file.get(), page, pictureRow, &rows, &rows.image);
    if (!rows.error.empty()) throw std::runtime_error(rows.error);
    return r == QXPCX_OK && !rows.failed && rows.native && rows.next == uint32_t(rows.image.height);
}

// Faults that no salvage mends: there is no page, or no pixels, to read
// (a layout the format lacks is refused by every load).
constexpr uint32_t kUnreadable = qx::kFaultNoPage | qx::kFaultOffsetPastEnd | qx::kFaultHeaderCut |
                                 qx::kFaultNotPcx | qx::kFaultWidth | qx::kFaultHeight |
                                 qx::kFaultVersion | qx::kFaultDepth;

// "page 2 is named twice" for the first page a list repeats; empty when none.
std::string namedTwice(const std::vector<uint32_t>& pages) {
    std::set<uint32_t> seen;
    for (uint32_t p : pages)
        if (!seen.insert(p).second) return "page " + std::to_string(p) + " is named twice";
    return "";
}

int run(int argc, char** argv) {
    const Args a =
        parse("export", argc, argv,
              {{"-o", "-d", "--page", "--pages", "--format", "--quality", "-j", "--max-pixels"},
               {"--all", "--salvage"}});
    if (a.positional.empty()) throw Usage("export: no FILE given");
    if (a.has("-o") == a.has("-d")) throw Usage("export: give one of -o OUT and -d DIR");
    if (int(a.flag("--all")) + int(a.has("--page")) + int(a.has("--pages")) > 1)
        throw Usage("export: --page, --pages and --all exclude each other");
    const std::string out = a.value("-o"), dir = a.value("-d");
    OutputFormat format;
    if (a.has("--format")) {
        format = outputFormatOfWord(a.value("--format"));
        if (format.kind == OutputFormat::Kind::Unknown)
            throw Usage("export: --format: write png, pbm, pgm, ppm, pam, tiff, jpeg or pdf");
    } else if (a.has("-d") || out == "-") {
        format = outputFormatOfWord("png");
    } else {
        format = outputFormatOfName(out);
        if (format.kind == OutputFormat::Kind::Unknown)
            throw Usage(
                "export: " + out +
                ": write .png, .pbm, .pgm, .ppm, .pam, .tif, .jpg or .pdf (or give --format)");
    }
    const std::string pageList =
        a.has("--pages") ? a.value("--pages")
        : a.has("--page")
            ? std::to_string(number("export", "--page", a.value("--page"), 1, QXPCX_MAX_PAGES))
            : "1";
    const int quality =
        a.has("--quality") ? number("export", "--quality", a.value("--quality"), 1, 100) : 90;
    const unsigned jobs = jobsOption("export", a);
    maxPixelsOption("export", a);
    const bool salvage = a.flag("--salvage");

    // The inputs, each read once (standard input and pipes into a temporary file).
    // Each read through first for its damage: its pages are the ones its
    // directory lists, whether or not they can be loaded.
    std::vector<Spooled> inputs;
    std::vector<uint32_t> counts;
    std::vector<qx::FileIntegrity> integrity;
    for (const std::string& name : a.positional) {
        if (!needsSpool(name)) recoverInterrupted(name);
        inputs.emplace_back(name);
        if (!inputs.back().isPcx() && inputs.back().kind() != FileKind::Unknown)
            throw Failure(name + ": not a PCX or DCX file (import makes one)");
        integrity.push_back(readIntegrity(inputs.back().path()));
        counts.push_back(uint32_t(integrity.back().pages.size()));
    }
    const bool all = a.flag("--all") || (!a.has("--page") && !a.has("--pages") &&
                                         (format.manyPages() || a.has("-d") || inputs.size() > 1));
    // A list that is no list at all ("x", "0", "5-3") is misuse, whatever the
    // files hold; a page a file lacks is that file's failure, below.
    // A page named twice would be written twice into a TIFF or PDF file and
    // over itself as a one-page file: in every format, each page is named once.
    if (a.has("--pages")) {
        try {
            const std::string twice =
                namedTwice(parsePageList(a.value("--pages"), QXPCX_MAX_PAGES));
            if (!twice.empty())
                throw Usage("export: --pages " + a.value("--pages") + ": " + twice +
                            "; name each page once");
        } catch (const std::invalid_argument& e) {
            if (std::string(e.what()).find("there is no page") == std::string::npos)
                throw Usage("export: --pages " + std::string(e.what()));
        }
    }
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
                        (format.kind == OutputFormat::Kind::Tiff ? "TIFF" : "PDF") +
                        " file holds every page, so its name takes no %d (write %% for %)");
    }
    std::vector<std::vector<uint32_t>> selected(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        try {
            if (all)
                selected[i] = parsePageList("1-", counts[i]);
            else
                selected[i] = parsePageList(
                    a.has("--pages") ? a.value("--pages") : a.value("--page", "1"), counts[i]);
        } catch (const std::invalid_argument& e) {
            throw Failure(inputs[i].name() + ": " + e.what());
        }
        if (const std::string twice = namedTwice(selected[i]); !twice.empty())
            throw Failure(inputs[i].name() + ": --pages " + a.value("--pages") + ": " + twice);
    }
    size_t total = 0;
    for (const auto& s : selected) total += s.size();

    // Where each page goes.
    std::vector<Group> groups;  // many-page formats
    std::vector<Job> singles;   // the others
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string stem = inputs[i].name() == "-" ? "stdin" : stemOf(inputs[i].name());
        if (format.manyPages()) {
            if (a.has("-o") && groups.empty())
                groups.push_back({out == "-" ? out : plainName(out), {}});
            if (a.has("-d")) groups.push_back({joinPath(dir, stem + format.extension), {}});
            for (uint32_t p : selected[i]) groups.back().jobs.push_back({i, p, ""});
            continue;
        }
        for (uint32_t p : selected[i]) {
            std::string name;
            if (a.has("-d"))
                name = counts[i] == 1
                           ? joinPath(dir, stem + format.extension)
                           : numberedName(asPattern(joinPath(dir, stem + format.extension)), p,
                                          counts[i]);
            else if (total == 1 && out == "-")
                name = out;
            else if (total == 1 && !a.flag("--all") && !outNamesPages)
                name = plainName(out);  // one page, by --page or --pages: OUT as named
            else if (inputs.size() > 1)
                throw Usage("export: several inputs to one-page files: give -d DIR");
            else if (out == "-")
                throw Usage("export: several pages to '-': give one page, or write TIFF or PDF");
            else
                name = numberedName(out, p, counts[i]);
            singles.push_back({i, p, name});
        }
    }
    for (const Spooled& in : inputs) {
        if (needsSpool(in.name())) continue;
        for (const Job& j : singles) refuseOverInput("export", in.name(), j.out);
        for (const Group& g : groups) refuseOverInput("export", in.name(), g.out);
    }
    std::set<std::string> names;
    for (const Job& j : singles)
        if (!names.insert(j.out).second)
            throw Failure(j.out + ": two pages would be written to it");
    for (const Group& g : groups)
        if (!names.insert(g.out).second)
            throw Failure(g.out + ": two inputs would be written to it");

    if (a.has("-d")) makeFolders(dir);
    processUmask();  // before the threads
    Progress progress("exporting page", total);
    std::mutex progressLock;
    size_t done = 0;
    const auto stepped = [&] {
        std::lock_guard<std::mutex> lock(progressLock);
        progress.step(++done);
    };
    // Each worker opens the input itself: the module keeps no state, so
    // handles on different threads are independent.
    // A damaged page is refused, naming its fault, unless --salvage asks for
    // the rows its data covers; a page above the budget is refused unloaded.
    std::atomic<bool> failed{false}, salvaged{false};
    // Messages from the workers go out through tellLine, which clears the
    // progress line first: a line of their own each.
    const auto report = [&](const std::string& message) {
        tellLine("qxpcx: " + message);
        failed = true;
    };
    const auto load = [&](const Job& j) {
        const std::string where = pageName(inputs[j.input].name(), int32_t(j.page));
        const qx::PageIntegrity& facts = integrity[j.input].pages[j.page - 1];
        const std::vector<std::string> faults = pageFaults(integrity[j.input], j.page);
        if (!faults.empty() && (!salvage || (facts.faults & kUnreadable)))
            throw Failure(where + ": " + joined(faults));
        const std::string over = overBudget(facts.width, facts.height);
        if (!over.empty()) throw Failure(where + ": " + over);
        Picture picture = PageSource(inputs[j.input], true, /*damagedToo=*/true).page(j.page);
        if (!faults.empty()) {
            const int64_t blank = firstBlankRow(facts);
            blankFrom(picture, blank);
            tellLine("qxpcx: warning: " + where + ": salvaged (" + joined(faults) + ")" +
                     (blank < picture.height ? ": rows " + std::to_string(blank + 1) + " to " +
                                                   std::to_string(picture.height) + " are blank"
                                             : ""));
            salvaged = true;
        }
        return picture;
    };

    // Whether a page goes to its PNG or PNM file a row at a time: checked as
    // load() checks it, and too large to hold as a picture, or, whole to PNG,
    // as its filtered rows.
    const auto streamed = [&](const Job& j) {
        if (format.kind != OutputFormat::Kind::Picture) return false;
        const qx::PageIntegrity& facts = integrity[j.input].pages[j.page - 1];
        if (facts.width <= 0 || facts.height <= 0) return false;
        const int32_t bits = facts.layout.bitsPerPixel;
        if (format.picture == FileFormat::Png && bits > 0 &&
            pageFaults(integrity[j.input], j.page).empty())
            return ((uint64_t(facts.width) * uint64_t(bits) + 7) / 8 + 1) * uint64_t(facts.height) >
                   kWholePngUpTo;
        const uint64_t channels = bits == 24 ? 3 : 1;
        return uint64_t(facts.width) * uint64_t(facts.height) * channels > kStreamAbove;
    };

    // Whether a page can go by its rows to JPEG or TIFF: whole, and within
    // the budget (load() says why otherwise).
    const auto byRows = [&](const Job& j) {
        const qx::PageIntegrity& facts = integrity[j.input].pages[j.page - 1];
        return pageFaults(integrity[j.input], j.page).empty() &&
               overBudget(facts.width, facts.height).empty();
    };

    // Runs one writer of a page, its failures named by the page.
    const auto named = [&](const Job& j, const auto& write) {
        try {
            return write();
        } catch (const std::runtime_error& e) {
            throw Failure(pageName(inputs[j.input].name(), int32_t(j.page)) + ": " + e.what());
        }
    };

    forEachParallel(singles.size(), jobs, [&](size_t k) {
        const Job& j = singles[k];
        try {
            if (streamed(j)) {
                const std::string where = pageName(inputs[j.input].name(), int32_t(j.page));
                const qx::PageIntegrity& facts = integrity[j.input].pages[j.page - 1];
                const std::vector<std::string> faults = pageFaults(integrity[j.input], j.page);
                if (!faults.empty() && (!salvage || (facts.faults & kUnreadable)))
                    throw Failure(where + ": " + joined(faults));
                if (const std::string over = overBudget(facts.width, facts.height); !over.empty())
                    throw Failure(where + ": " + over);
                const int64_t blank = faults.empty() ? facts.height : firstBlankRow(facts);
                try {
                    streamPicture(inputs[j.input].path(), j.page, format.picture, j.out, blank,
                                  !faults.empty());
                } catch (const std::runtime_error& e) {
                    throw Failure(where + ": " + e.what());
                }
                if (!faults.empty()) {
                    tellLine("qxpcx: warning: " + where + ": salvaged (" + joined(faults) + ")");
                    salvaged = true;
                }
                note("wrote " + j.out);
                stepped();
                return;
            }
            // A whole page to PNG goes from its rows to the file, unless the
            // load below would refuse it; so does one to JPEG, scanline by
            // scanline.
            const auto byRowsDone = [&](bool written) {
                if (written) {
                    note("wrote " + j.out);
                    stepped();
                }
                return written;
            };
            if (format.kind == OutputFormat::Kind::Picture && format.picture == FileFormat::Png &&
                byRows(j) && byRowsDone(named(j, [&] {
                    return exportPngFromRows(inputs[j.input].path(), j.page, j.out);
                })))
                return;
            if (format.kind == OutputFormat::Kind::Jpeg && byRows(j) && byRowsDone(named(j, [&] {
                    std::unique_ptr<JpegRowWriter> writer;
                    const bool written = pagePictureRows(
                        inputs[j.input].path(), j.page,
                        [&](const Picture& header) {
                            writer = std::make_unique<JpegRowWriter>(header, j.out, quality);
                        },
                        [&](const uint8_t* row) { writer->row(row); });
                    if (written) writer->finish();
                    return written;
                })))
                return;
            const Picture picture = load(j);
            named(j, [&] { writeOutput(picture, format, j.out, quality); });
            note("wrote " + j.out);
        } catch (const Failure& e) {
            report(e.what());  // the other pages still go out
        }
        stepped();
    });

    // Many-page files: pages loaded in windows on every thread, added in order.
    for (const Group& g : groups) {
        auto writer = std::make_unique<ManyPageWriter>(format, g.out);
        // A TIFF file of one page takes its rows straight into the file, a
        // strip at a time; when the page does not load so, a new file is
        // begun and the page goes the picture's way below.
        if (writer->tiff() && g.jobs.size() == 1 && byRows(g.jobs[0])) {
            const Job& j = g.jobs[0];
            TiffWriter& tiff = writer->tiffWriter();
            bool written = false;
            try {
                written = pagePictureRows(
                    inputs[j.input].path(), j.page,
                    [&](const Picture& header) { tiff.beginPage(header, storedDepth(header)); },
                    [&](const uint8_t* row) { tiff.row(row); });
                if (written) tiff.endPage();
            } catch (const std::runtime_error& e) {
                throw Failure(pageName(inputs[j.input].name(), int32_t(j.page)) + ": " + e.what());
            }
            if (written) {
                stepped();
                try {
                    writer->close();
                } catch (const std::runtime_error& e) {
                    throw Failure(e.what());
                }
                note("wrote " + g.out + " (1 page)");
                continue;
            }
            writer.reset();
            writer = std::make_unique<ManyPageWriter>(format, g.out);
        }
        ManyPageWriter& w = *writer;
        size_t added = 0;
        const size_t window = std::max<size_t>(jobs * 2, 1);
        std::vector<ManyPageWriter::Prepared> pictures;
        for (size_t start = 0; start < g.jobs.size(); start += window) {
            const size_t n = std::min(window, g.jobs.size() - start);
            pictures.assign(n, ManyPageWriter::Prepared());
            std::vector<char> loaded(n, 0);
            forEachParallel(n, jobs, [&](size_t k) {
                const Job& j = g.jobs[start + k];
                try {
                    // A TIFF page is coded from its rows as they come: its
                    // strips, not its picture, wait for their turn.
                    if (w.tiff() && byRows(j)) {
                        std::unique_ptr<TiffPageCoder> coder;
                        bool coded = false;
                        try {
                            coded = pagePictureRows(
                                inputs[j.input].path(), j.page,
                                [&](const Picture& header) {
                                    coder = std::make_unique<TiffPageCoder>(header,
                                                                            storedDepth(header));
                                },
                                [&](const uint8_t* row) { coder->row(row); });
                            if (coded) pictures[k].tiff = coder->finish();
                        } catch (const std::runtime_error& e) {
                            throw Failure(pageName(inputs[j.input].name(), int32_t(j.page)) + ": " +
                                          e.what());
                        }
                        if (coded) {
                            loaded[k] = 1;
                            return;
                        }
                    }
                    Picture picture = load(j);
                    try {
                        pictures[k] = w.prepare(std::move(picture));
                    } catch (const std::runtime_error& e) {
                        throw Failure(pageName(inputs[j.input].name(), int32_t(j.page)) + ": " +
                                      e.what());
                    }
                    loaded[k] = 1;
                } catch (const Failure& e) {
                    report(e.what());  // the file goes out without the page
                }
            });
            for (size_t k = 0; k < n; ++k) {
                const Job& j = g.jobs[start + k];
                if (!loaded[k]) continue;
                try {
                    w.add(pictures[k]);
                } catch (const std::runtime_error& e) {
                    throw Failure(pageName(inputs[j.input].name(), int32_t(j.page)) + ": " +
                                  e.what());
                }
                pictures[k] = ManyPageWriter::Prepared();
                ++added;
                stepped();
            }
        }
        if (added == 0) continue;  // no page to write: no file, not an empty one
        try {
            w.close();
        } catch (const std::runtime_error& e) {
            throw Failure(e.what());
        }
        note("wrote " + g.out + " (" + std::to_string(g.jobs.size()) + " page" +
             (g.jobs.size() == 1 ? "" : "s") + ")");
    }
    return failed ? 1 : salvaged ? kSalvagedStatus : 0;
}

}  // namespace

const Command kExportCommand = {
    "export",
    "usage: qxpcx export FILE... (-o OUT | -d DIR) [--page N | --pages LIST | --all]\n"
    "                [--format F] [--quality Q] [-j N] [--salvage] [--max-pixels N]\n"
    "\n"
    "Writes pages of PCX and DCX files as PNG, PBM, PGM, PPM, PAM, TIFF, JPEG or\n"
    "PDF, by OUT's extension or --format png|pbm|pgm|ppm|pam|tiff|jpeg|pdf.\n"
    "A TIFF or PDF file holds every page exported into it: 1-bit pages as CCITT\n"
    "Group 4, others LZW-compressed (palette TIFF at 4 and 8 bits); PDF pages\n"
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
    "even of one page. JPEG suits 24-bit and grey pages (--quality, default 90).\n"
    "Every format but PBM, PGM, PPM and PAM, which have no field for it, carries\n"
    "the page's resolution.\n"
    "FILE '-' reads standard input; OUT '-' writes to standard output (PNG\n"
    "unless --format says otherwise). -j N loads and writes pages on N threads\n"
    "(default: the processor count); the files are the same for any N.\n"
    "Each file appears complete or not at all.\n"
    "A damaged page (see qxpcx check) is refused, naming its fault, and nothing\n"
    "is written for it; the other pages are still written, and the exit status\n"
    "is 1. --salvage writes such a page with the rows its data covers and the\n"
    "rest blank, warns, and exits with status 3. A page that declares more\n"
    "pixels than the budget is refused before it is loaded: --max-pixels N sets\n"
    "it (default 67108864; QXPCX_MAX_PIXELS in the environment; 0 for none).\n",
    run,
};

}  // namespace qxtool
