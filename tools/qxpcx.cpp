// qxpcx - a command-line host of the PCX/DCX filter module: page information,
// export to PNG or PNM, import, and the pages of DCX files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter/qxpcx.h"
#include "kernel/kernel.h"
#include "platform/host/bitmap.h"
#include "platform/host/convert.h"
#include "platform/kernel/palettes.h"
#include "tools/image_io.h"
#include "tools/module.h"
#include "tools/pages.h"

namespace qxtool {
namespace {

// Misuse of the command line: exit status 2.
struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A failure of the work: exit status 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const char* const kToolHelp =
    "usage: qxpcx COMMAND [OPTIONS] ...\n"
    "\n"
    "A PCX/DCX utility built on the filter module QXPCX10N.\n"
    "\n"
    "commands:\n"
    "  info FILE...                       every page's size, depth, resolution, palette\n"
    "  export FILE [--page N|--all] -o OUT  pages to PNG, PBM, PGM, PPM or PAM\n"
    "  import IN -o OUT.pcx [--bpp B] [--dpi X[,Y]]\n"
    "                                     a new single-page PCX file from PNG or PNM\n"
    "  add IN... FILE.dcx [--insert N|--replace N] [--bpp B] [--dpi X[,Y]]\n"
    "                                     pages into a DCX file (appended by default)\n"
    "  delete FILE.dcx --page N|last      one page out of a DCX file\n"
    "\n"
    "'qxpcx COMMAND --help' describes a command. Exit status: 0 success,\n"
    "1 failure, 2 misuse.\n";

// The keys must match the commands in run's own table: run looks the text up with at(), which
// throws for a command that has no entry here.
const std::map<std::string, const char*> kCommandHelp = {
    {"info",
     "usage: qxpcx info [--json] FILE...\n"
     "\n"
     "Lists every page of each PCX or DCX file: its number, size, depth (planes\n"
     "x bits per plane), resolution, palette kind and compression, and the page\n"
     "count. --json prints the same as one JSON array for scripts.\n"},
    {"export",
     "usage: qxpcx export FILE [--page N | --all] -o OUT [--format F]\n"
     "\n"
     "Writes page N (default 1) of FILE to OUT, as PNG or as PBM, PGM, PPM or PAM\n"
     "by OUT's extension, or by --format png|pbm|pgm|ppm|pam. OUT '-' writes to\n"
     "standard output (PNG unless --format says otherwise). --all writes every\n"
     "page, each to OUT with '-N' (the page number) before its extension.\n"
     "PNG files carry the page's resolution.\n"
     "The file appears complete or not at all.\n"},
    {"import",
     "usage: qxpcx import IN -o OUT.pcx [--bpp 1|4|8|24] [--dpi X[,Y]]\n"
     "\n"
     "Makes a new single-page PCX file from a PNG (any colour type, palette,\n"
     "grey, 16-bit, alpha composed over white) or PNM file (P1-P7); IN '-' reads\n"
     "standard input. Without --bpp the depth follows the picture: 1, 4 or 8 bits\n"
     "for a palette of up to 2, 16 or 256 colours, 8 for grey, 24 otherwise.\n"
     "Pictures that fit the depth are kept exactly; others are quantized with\n"
     "dithering (4 and 8 bits) or dithered to black and white (1 bit).\n"
     "The resolution is the PNG file's (pHYs), else 72 dpi; --dpi X or X,Y sets\n"
     "it (1 to 32767 dots per inch).\n"
     "The file appears complete or not at all.\n"},
    {"add",
     "usage: qxpcx add IN... FILE.dcx [--insert N | --replace N] [--bpp 1|4|8|24]\n"
     "                [--dpi X[,Y]]\n"
     "\n"
     "Adds each IN (PNG, PNM, or every page of a PCX or DCX file) as a page of\n"
     "FILE.dcx, which is made when missing and turned into a DCX file when it is\n"
     "a plain PCX file. Pages are appended by default; --insert N puts them in as\n"
     "pages N, N+1, ...; --replace N replaces pages N, N+1, ... Each page keeps its\n"
     "resolution (a PNG file's pHYs, else 72 dpi) unless --dpi X[,Y] sets it.\n"
     "The file is changed as a whole or not at all.\n"},
    {"delete",
     "usage: qxpcx delete FILE.dcx --page N|last\n"
     "\n"
     "Removes page N, or the last page, from the directory of a DCX file of two or\n"
     "more pages. The page data stay in the file.\n"},
};

// ---- The command line -----------------------------------------------------

struct Args {
    // Words that are not options, in the order given; add relies on that order, since its last
    // word is the target file and the rest are inputs.
    std::vector<std::string> positional;
    // An option given twice keeps its last value, because parse assigns over the earlier one.
    std::map<std::string, std::string> values;  // options that take a value
    std::map<std::string, bool> flags;

    // True once the option was given, even with an empty value, so a caller can tell an absent
    // option from an empty one.
    bool has(const std::string& option) const { return values.count(option) != 0; }
    std::string value(const std::string& option, const std::string& fallback = "") const {
        auto it = values.find(option);
        return it == values.end() ? fallback : it->second;
    }
    bool flag(const std::string& f) const { return flags.count(f) != 0; }
};

// Sorts a command's words into positionals, valued options and flags. The caller's two lists
// decide which options exist; an unknown option, or a valued one with nothing after it, throws
// Usage. Checking the values themselves is left to the command.
Args parse(const std::string& command, int argc, char** argv,
           const std::vector<std::string>& valued, const std::vector<std::string>& flags) {
    Args a;
    for (int i = 0; i < argc; ++i) {
        const std::string w = argv[i];
        if (w == "--") {
            // After "--" every word is positional, which is how a file whose name begins with a
            // dash can be given.
            for (++i; i < argc; ++i) a.positional.push_back(argv[i]);
            break;
        }
        // A lone "-" is too short to be an option and counts as a file name, so it can stand for
        // standard input or output.
        if (w.size() < 2 || w[0] != '-') {
            a.positional.push_back(w);
            continue;
        }
        bool known = false;
        for (const auto& v : valued) {
            if (w == v) {
                if (i + 1 >= argc) throw Usage(command + ": " + w + " needs a value");
                // The next word is taken whatever it looks like, so "-o -" works; the increment
                // also keeps the loop from reading the value again as a word of its own.
                a.values[v] = argv[++i];
                known = true;
            }
        }
        for (const auto& f : flags) {
            if (w == f) a.flags[f] = known = true;
        }
        if (!known) throw Usage(command + ": unknown option " + w);
    }
    return a;
}

// Reads a whole decimal number within low to high, both included; anything else is misuse,
// reported with the option's name and the text as given.
int32_t number(const std::string& command, const std::string& option, const std::string& text,
               int32_t low, int32_t high) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    // A non-zero *end means characters were left over, as in "12x". The range test is made on the
    // long, before the value is narrowed to 32 bits.
    if (text.empty() || *end || errno || v < low || v > high)
        throw Usage(command + ": " + option + " takes a number from " + std::to_string(low) +
                    " to " + std::to_string(high) + ", not '" + text + "'");
    return int32_t(v);
}

// Returns 0 when --bpp was not given; callers then take the depth from naturalDepth.
int32_t depthOption(const std::string& command, const Args& a) {
    if (!a.has("--bpp")) return 0;
    const std::string v = a.value("--bpp");
    // The words are compared as text, so "08" or "+8" is refused, and stoi below only ever sees
    // one of four valid numbers.
    if (v != "1" && v != "4" && v != "8" && v != "24")
        throw Usage(command + ": --bpp takes 1, 4, 8 or 24, not '" + v + "'");
    return std::stoi(v);
}

// --dpi X or X,Y: the resolution to save, in place of the picture's own.
struct Resolution {
    int32_t x = 0, y = 0;  // 0: the picture's own
};

// One number sets both directions: "300" gives 300 x 300, while "300,150" gives 300 x 150. A
// trailing comma, as in "300,", leaves an empty second part, which number refuses.
Resolution dpiOption(const std::string& command, const Args& a) {
    Resolution r;
    if (!a.has("--dpi")) return r;
    const std::string v = a.value("--dpi");
    const size_t comma = v.find(',');
    // Without a comma, find gives npos and substr(0, npos) is the whole text.
    r.x = number(command, "--dpi", v.substr(0, comma), 1, 32767);
    r.y =
        comma == std::string::npos ? r.x : number(command, "--dpi", v.substr(comma + 1), 1, 32767);
    return r;
}

// Call it after the bitmap has been filled: loading a page or bitmapOf stores the picture's own
// resolution, which would otherwise overwrite the option's.
void applyResolution(const Resolution& r, host::HostBitmap& bitmap) {
    // Testing x alone is enough, as dpiOption sets both numbers or neither and accepts none below
    // 1.
    if (!r.x) return;
    bitmap.handle()->XResolution = r.x;
    bitmap.handle()->YResolution = r.y;
}

std::string pageName(const std::string& file, int32_t page) {
    return file + ": page " + std::to_string(page);
}

// Progress on standard error, only when it is a terminal and there is more
// than one step.
class Progress {
  public:
    // The verb is kept as a pointer, not copied, so it must outlive the object; the commands pass
    // string literals.
    Progress(const char* verb, size_t total)
        : verb_(verb), total_(total), shown_(total > 1 && isatty(2)) {}
    // Ends the progress line, so that whatever is printed next starts on a line of its own. It
    // also runs when a Failure unwinds the command, before main prints the message.
    ~Progress() {
        if (shown_ && started_) std::fputc('\n', stderr);
    }
    void step(size_t done) {
        if (!shown_) return;
        started_ = true;
        // The carriage return draws each step over the last one. Callers count upwards, so the new
        // text is never shorter than the old and leaves no stray digits.
        std::fprintf(stderr, "\r%s %zu/%zu", verb_, done, total_);
        std::fflush(stderr);
    }

  private:
    const char* verb_;
    size_t total_;
    bool shown_;
    bool started_ = false;
};

// A temporary file beside `name`, removed unless it was committed.
class TempFile {
  public:
    // The file sits in the target's own directory because rename replaces a file in one step only
    // within a file system. mkstemp writes the chosen name into path_ and creates the file; the
    // descriptor is closed at once since the module opens it by name.
    explicit TempFile(const std::string& name) : target_(name), path_(name + ".XXXXXX") {
        const int fd = ::mkstemp(&path_[0]);
        if (fd < 0)
            throw Failure(name + ": cannot create a file beside it: " + std::strerror(errno));
        ::close(fd);
    }
    ~TempFile() {
        if (!committed_) ::unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }
    // Puts the finished file in the target's place. Until this succeeds the target is untouched,
    // so call it only after the last save.
    void commit() {
        // mkstemp creates files that only their owner can read and write, so the mode is set to
        // what an ordinary new file would get: with a mask of 022, 0666 becomes 0644. The mask can
        // be read only by setting it, hence the second call that puts it back.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::chmod(path_.c_str(), 0666 & ~mask);
        if (std::rename(path_.c_str(), target_.c_str()) != 0)
            throw Failure(target_ + ": " + std::strerror(errno));
        // Set only after the rename, so that a failed one still has the destructor remove the
        // temporary file.
        committed_ = true;
    }

  private:
    std::string target_, path_;
    bool committed_ = false;
};

// ---- Module calls ---------------------------------------------------------

void require(const void* entry, const char* name) {
    // An entry the module lacks is a null pointer here; calling through it would crash, so each
    // command checks its entry first and fails with a message.
    if (!entry) throw Failure(std::string("the module does not export ") + name + " yet");
}

// Loads one page into the bitmap; throws a Failure naming the file and page.
void loadPage(Module& m, const std::string& file, int32_t page, host::HostBitmap& bitmap) {
    require(reinterpret_cast<const void*>(m.load), "fltLoad");
    FilterLoadRequest req{};
    req.FileName = file.c_str();
    req.Bitmap = bitmap.handle();
    req.ReceiveRow = host::hostReceiveRow;
    req.PageNumber = page;
    req.ReadBufferSize = 1 << 16;
    const int32_t r = m.load(&req);
    // A header whose window is empty or inverted gives a bitmap of no rows
    // or of a negative width: there is no picture, whatever the load says.
    const BitmapHandle& b = bitmap.record();
    // This test comes before the one on the result, so a page without pixels gets this message
    // even when the load also reports an error.
    if (b.Width <= 0 || b.Height <= 0)
        throw Failure(pageName(file, page) + ": the page has no pixels (its header gives " +
                      std::to_string(b.Width) + " x " + std::to_string(b.Height) + ")");
    // Running out of memory with no pixel storage means the bitmap itself could not be made, which
    // deserves a plainer message than the result text alone.
    if (r == RESULT_NO_MEMORY && !bitmap.hasStorage())
        throw Failure(pageName(file, page) + ": the page is too large for memory (" +
                      resultText(r, Call::Load) + ")");
    if (r != RESULT_SUCCESS) throw Failure(pageName(file, page) + ": " + resultText(r, Call::Load));
    // A load may report success without storage for the pixels; refusing it here lets callers
    // count on a filled bitmap.
    if (!bitmap.hasStorage())
        throw Failure(pageName(file, page) + ": the page is too large for memory");
}

// Turns a loaded page into a picture for writing: 24-bit rows are copied as they are, and 1, 4 and
// 8-bit rows are spread out to one palette index per byte.
Picture pictureOf(const host::HostBitmap& bitmap) {
    const BitmapHandle& b = bitmap.record();
    Picture p;
    p.width = b.Width;
    p.height = b.Height;
    p.xDpi = b.XResolution;
    p.yDpi = b.YResolution;
    const int32_t bpp = b.BitsPerPixel;
    p.kind = bpp == 24 ? Picture::Kind::Rgb : Picture::Kind::Indexed;
    // resize fills with zeros, so a row the bitmap cannot supply, skipped below, stays at index 0,
    // or black at 24 bits.
    p.pixels.resize(size_t(p.width) * size_t(p.height) * p.channels());
    if (p.kind == Picture::Kind::Indexed) {
        for (const PaletteEntry& e : bitmap.palette())
            p.palette.push_back(uint32_t(e.Red) << 16 | uint32_t(e.Green) << 8 | e.Blue);
        // Index 0 must always have a colour, because the loop below falls back to it.
        if (p.palette.empty()) p.palette.push_back(0);
    }
    for (int32_t y = 0; y < p.height; ++y) {
        const uint8_t* row = bitmap.row(y);
        uint8_t* out = p.pixels.data() + size_t(y) * size_t(p.width) * p.channels();
        if (!row) continue;
        if (bpp == 24) {
            std::memcpy(out, row, size_t(p.width) * 3);
            continue;
        }
        // The leftmost pixel is in the highest bits. At 1 bit, x = 10 is in byte 1, shifted right
        // by 5; at 4 bits, x = 2 is the high half of byte 1 and x = 3 the low half.
        for (int32_t x = 0; x < p.width; ++x) {
            uint32_t v;
            if (bpp == 1)
                v = row[x >> 3] >> (7 - (x & 7)) & 1;
            else if (bpp == 4)
                v = row[x >> 1] >> ((x & 1) ? 0 : 4) & 0xF;
            else
                v = row[x];
            // An index past the palette's end becomes 0, so the picture never refers to a missing
            // colour: with 16 entries, 20 is stored as 0 and 15 is kept.
            out[x] = uint8_t(v < p.palette.size() ? v : 0);
        }
    }
    return p;
}

// A picture as a host bitmap: 8-bit indexed with its palette, or 24-bit.
void bitmapOf(const Picture& p, host::HostBitmap& bitmap, const std::string& name) {
    // A picture with a palette always goes in at 8 bits, even if it has two colours; the depth in
    // the file is set separately, by the save request's BitsPerPixel.
    const int32_t bpp = p.kind == Picture::Kind::Rgb ? 24 : 8;
    if (!bitmap.allocate(p.width, p.height, bpp))
        throw Failure(name + ": the picture is too large for memory");
    BitmapHandle& b = *bitmap.handle();
    const size_t rowBytes = size_t(p.width) * p.channels();
    for (int32_t y = 0; y < p.height; ++y)
        std::memcpy(host::storedRow(b, y), p.pixels.data() + size_t(y) * rowBytes, rowBytes);
    b.XResolution = p.xDpi;
    b.YResolution = p.yDpi;
    if (bpp == 8) {
        std::vector<PaletteEntry> entries;
        // Colours are 0xRRGGBB and the entry is filled from the low byte up, so blue goes first:
        // 0x112233 becomes 0x33, 0x22, 0x11, 0.
        for (uint32_t c : p.palette)
            entries.push_back(PaletteEntry{uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), 0});
        b.ColorCount = int32_t(entries.size());
        b.Palette = krnCreatePalette(entries.data(), b.ColorCount);
    }
}

// The depth a picture is saved at when none is asked for.
int32_t naturalDepth(const Picture& p) {
    // The order of the tests matters for grey: with up to 2 entries it is saved at 1 bit, but with
    // 3 to 16 it skips the 4-bit case and gets 8. A colour palette of 16 entries gets 4 bits, one
    // of 17 gets 8.
    if (p.kind == Picture::Kind::Rgb) return 24;
    if (p.palette.size() <= 2) return 1;
    if (p.palette.size() <= 16 && !p.grey) return 4;
    return 8;
}

// A page taken from a PCX or DCX file keeps the depth it was loaded at, however few of its colours
// are used.
int32_t naturalDepth(const host::HostBitmap& b) {
    return b.record().BitsPerPixel;
}

// The caller fills in the file, bitmap, depth and page fields; the callbacks are added here.
// shownName is the user's target, because req.FileName is a temporary file whose name would mean
// nothing in a message.
void save(Module& m, FilterSaveRequest& req, const std::string& shownName,
          const std::string& what) {
    require(reinterpret_cast<const void*>(m.save), "fltSave");
    host::hostSetSaveCallbacks(req);
    const int32_t r = m.save(&req);
    if (r != RESULT_SUCCESS)
        throw Failure(shownName + ": " + what + ": " + resultText(r, Call::Save));
}

// ---- Commands -------------------------------------------------------------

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

int info(Module& m, int argc, char** argv) {
    const Args a = parse("info", argc, argv, {}, {"--json"});
    if (a.positional.empty()) throw Usage("info: no FILE given");
    const bool json = a.flag("--json");
    int status = 0;
    bool firstFile = true;
    if (json) std::printf("[");
    for (const std::string& file : a.positional) {
        std::vector<PageInfo> pages;
        // A file that cannot be described is reported and skipped, and the rest are still listed;
        // the exit status is then 1.
        try {
            pages = describePages(m, file);
        } catch (const std::runtime_error& e) {
            std::fprintf(stderr, "qxpcx: %s\n", e.what());
            status = 1;
            continue;
        }
        const bool dcx = isDcxFile(file);
        if (json) {
            std::printf("%s\n  {\"file\": %s, \"format\": \"%s\", \"pages\": %zu, \"page_list\": [",
                        firstFile ? "" : ",", jsonString(file).c_str(), dcx ? "DCX" : "PCX",
                        pages.size());
            for (size_t i = 0; i < pages.size(); ++i) {
                const PageInfo& p = pages[i];
                std::printf(
                    "%s\n    {\"page\": %u, \"width\": %d, \"height\": %d, \"bits_per_pixel\": %d, "
                    "\"planes\": %d, \"bits_per_plane\": %d, \"x_dpi\": %d, \"y_dpi\": %d, "
                    "\"palette\": %s, \"compression\": %s, \"image_size\": %u}",
                    i ? "," : "", p.page, p.width, p.height, p.bitsPerPixel, p.planes,
                    p.bitsPerPlane, p.xDpi, p.yDpi, jsonString(p.palette).c_str(),
                    jsonString(p.compression).c_str(), p.imageSize);
            }
            std::printf("]}");
        } else {
            std::printf("%s: %s, %zu page%s\n", file.c_str(), dcx ? "DCX" : "PCX", pages.size(),
                        pages.size() == 1 ? "" : "s");
            // The palette kind "none" is worded "no palette" here, while the JSON output keeps the
            // word as it is.
            for (const PageInfo& p : pages)
                std::printf(
                    "  page %u: %d x %d, %d bit%s (%d plane%s x %d bit%s), %d x %d dpi, %s "
                    "palette, %s\n",
                    p.page, p.width, p.height, p.bitsPerPixel, p.bitsPerPixel == 1 ? "" : "s",
                    p.planes, p.planes == 1 ? "" : "s", p.bitsPerPlane,
                    p.bitsPerPlane == 1 ? "" : "s", p.xDpi, p.yDpi,
                    p.palette == "none" ? "no" : p.palette.c_str(), p.compression.c_str());
        }
        // Cleared only after a file has been printed. If the first file fails, the next one is
        // still written without a leading comma and the array stays valid.
        firstFile = false;
    }
    // The array is closed even when every file failed, so scripts get an empty array, not broken
    // JSON.
    if (json) std::printf("\n]\n");
    return status;
}

// Puts the page number before the extension: "out.png" and 3 give "out-3.png".
std::string numberedName(const std::string& out, int32_t page) {
    const size_t slash = out.rfind('/');
    const size_t dot = out.rfind('.');
    const std::string n = "-" + std::to_string(page);
    // A dot counts only within the last path component and not as its first character: "a.d/out"
    // gives "a.d/out-3" and ".png" gives ".png-3". Without a slash, npos + 1 wraps to 0, so the
    // last test also covers a bare name that starts with a dot.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
        return out + n;
    return out.substr(0, dot) + n + out.substr(dot);
}

int exportPages(Module& m, int argc, char** argv) {
    const Args a = parse("export", argc, argv, {"-o", "--page", "--format"}, {"--all"});
    if (a.positional.size() != 1) throw Usage("export: give one FILE");
    if (!a.has("-o")) throw Usage("export: no output given (-o OUT)");
    if (a.flag("--all") && a.has("--page"))
        throw Usage("export: --page and --all exclude each other");
    const std::string file = a.positional[0], out = a.value("-o");
    // An explicit --format wins over the extension, and "-" has no extension to go by, so it falls
    // back to PNG on the next line.
    FileFormat format = a.has("--format") ? formatOfWord(a.value("--format")) : formatOfName(out);
    if (out == "-" && !a.has("--format")) format = FileFormat::Png;
    if (format == FileFormat::Unknown || format == FileFormat::Pcx || format == FileFormat::Dcx)
        throw Usage("export: " + out + ": write .png, .pbm, .pgm, .ppm or .pam (or give --format)");
    if (a.flag("--all") && out == "-")
        throw Usage("export: --all writes several files; '-' is one");

    // The file is first read here, after the command line has been checked, so misuse is reported
    // as such even when the file is missing too.
    const uint32_t count = pageCount(m, file);
    std::vector<int32_t> pages;
    if (a.flag("--all")) {
        for (uint32_t p = 1; p <= count; ++p) pages.push_back(int32_t(p));
    } else {
        const int32_t page =
            a.has("--page") ? number("export", "--page", a.value("--page"), 1, 1023) : 1;
        // A number outside the option's range is misuse, exit status 2; one in range that the file
        // does not have is a failure, exit status 1.
        if (uint32_t(page) > count)
            throw Failure(file + ": there is no page " + std::to_string(page) + " (the file has " +
                          std::to_string(count) + ")");
        pages.push_back(page);
    }
    Progress progress("exporting page", pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
        progress.step(i + 1);
        host::HostBitmap bitmap;
        loadPage(m, file, pages[i], bitmap);
        const std::string name = a.flag("--all") ? numberedName(out, pages[i]) : out;
        // Only the writing is wrapped, to add the page's name to its errors; those from loadPage
        // carry it already. With --all, files written for earlier pages stay when a later one
        // fails.
        try {
            writePictureFile(pictureOf(bitmap), format, name);
        } catch (const std::runtime_error& e) {
            throw Failure(pageName(file, pages[i]) + ": " + e.what());
        }
    }
    return 0;
}

int importPicture(Module& m, int argc, char** argv) {
    const Args a = parse("import", argc, argv, {"-o", "--bpp", "--dpi"}, {});
    if (a.positional.size() != 1) throw Usage("import: give one IN");
    if (!a.has("-o")) throw Usage("import: no output given (-o OUT.pcx)");
    const std::string in = a.positional[0], out = a.value("-o");
    int32_t bpp = depthOption("import", a);
    const Resolution dpi = dpiOption("import", a);
    Picture picture;
    try {
        picture = readPicture(in);
    } catch (const std::runtime_error& e) {
        throw Failure(e.what());
    }
    if (!bpp) bpp = naturalDepth(picture);
    host::HostBitmap bitmap;
    bitmapOf(picture, bitmap, in);
    applyResolution(dpi, bitmap);
    // Made only once the input has been read and converted, so a bad picture creates no file. It
    // must also outlive the save, as the request points into its path.
    TempFile temp(out);
    FilterSaveRequest req{};
    req.FileName = temp.path().c_str();
    req.Bitmap = bitmap.handle();
    req.BitsPerPixel = bpp;
    save(m, req, out, "page 1: saving " + in + " at " + std::to_string(bpp) + " bits");
    temp.commit();
    return 0;
}

void copyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    // Flushed before the checks, so that an error in writing out the last buffered bytes, such as
    // a full disk, shows in the stream's state.
    out.flush();
    if (!in.good() && !in.eof()) throw Failure(from + ": cannot be read");
    if (!out) throw Failure(to + ": cannot be written");
}

bool fileExists(const std::string& name) {
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int addPages(Module& m, int argc, char** argv) {
    const Args a = parse("add", argc, argv, {"--insert", "--replace", "--bpp", "--dpi"}, {});
    if (a.positional.size() < 2) throw Usage("add: give IN... and FILE.dcx");
    if (a.has("--insert") && a.has("--replace"))
        throw Usage("add: --insert and --replace exclude each other");
    const std::string dcx = a.positional.back();
    const std::vector<std::string> inputs(a.positional.begin(), a.positional.end() - 1);
    const int32_t bppOption = depthOption("add", a);
    const Resolution dpi = dpiOption("add", a);
    // A missing target counts as having no pages, so --insert 1 is allowed for it and any
    // --replace is refused.
    const uint32_t existing = fileExists(dcx) ? pageCount(m, dcx, /*emptyIsNone=*/true) : 0;
    int32_t at = 0;
    uint32_t pageFlags = 0;
    if (a.has("--insert")) {
        at = number("add", "--insert", a.value("--insert"), 1, 1023);
        pageFlags = PAGEFLAG_INSERT;
        // One past the end is allowed and amounts to appending: with 3 pages, 4 is accepted and 5
        // is not.
        if (uint32_t(at) > existing + 1)
            throw Failure(dcx + ": cannot insert as page " + std::to_string(at) +
                          " (the file has " + std::to_string(existing) + ")");
    } else if (a.has("--replace")) {
        at = number("add", "--replace", a.value("--replace"), 1, 1023);
        pageFlags = PAGEFLAG_REPLACE;
    }

    // Every page to add, in order: pictures, and the pages of PCX or DCX inputs.
    struct Source {
        std::string file;
        int32_t page;  // 0 for a picture file
    };
    std::vector<Source> sources;
    for (const std::string& in : inputs) {
        // PCX and DCX inputs are expanded into single pages before anything is written, because
        // the check on --replace and the progress count need the full number.
        if (looksLikePcx(in)) {
            const uint32_t n = pageCount(m, in);
            for (uint32_t p = 1; p <= n; ++p) sources.push_back({in, int32_t(p)});
        } else {
            sources.push_back({in, 0});
        }
    }
    // All the pages replaced must exist: three sources from page 4 reach page 4 + 3 - 1 = 6, which
    // a file of 5 pages refuses.
    if (pageFlags == PAGEFLAG_REPLACE && uint32_t(at) + sources.size() - 1 > existing)
        throw Failure(dcx + ": cannot replace page" +
                      (sources.size() == 1 ? " " + std::to_string(at)
                                           : "s " + std::to_string(at) + " to " +
                                                 std::to_string(at + int32_t(sources.size()) - 1)) +
                      " (the file has " + std::to_string(existing) + ")");

    // Every save goes to a working copy and only the commit at the end replaces FILE.dcx, so a
    // failure at any page leaves it as it was. Inputs are still read from the original, so
    // FILE.dcx can be its own input.
    TempFile temp(dcx);
    if (fileExists(dcx)) copyFile(dcx, temp.path());
    Progress progress("adding page", sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
        progress.step(i + 1);
        const Source& s = sources[i];
        host::HostBitmap bitmap;
        // Starts from the option for each source, so without --bpp every page gets its own natural
        // depth and not that of the page before it.
        int32_t bpp = bppOption;
        if (s.page) {
            loadPage(m, s.file, s.page, bitmap);
            if (!bpp) bpp = naturalDepth(bitmap);
        } else {
            Picture picture;
            try {
                picture = readPicture(s.file);
            } catch (const std::runtime_error& e) {
                throw Failure(e.what());
            }
            if (!bpp) bpp = naturalDepth(picture);
            bitmapOf(picture, bitmap, s.file);
        }
        applyResolution(dpi, bitmap);
        FilterSaveRequest req{};
        req.FileName = temp.path().c_str();
        req.Bitmap = bitmap.handle();
        req.BitsPerPixel = bpp;
        if (pageFlags) {
            req.PageFlags = pageFlags;
            // The position moves on with each source, which keeps their order: two pages inserted
            // at 2 become pages 2 and 3. Inserting both at 2 would reverse them.
            req.PageNumber = at + int32_t(i);
        } else {
            req.SaveFlags = SAVEFLAG_APPEND_PAGE;
        }
        // For messages only. An appended page is numbered from the count taken at the start: with
        // 3 pages there, the first source is page 4.
        const std::string target = pageFlags ? "page " + std::to_string(at + int32_t(i))
                                             : "page " + std::to_string(existing + i + 1);
        const std::string what = s.page ? pageName(s.file, s.page) : s.file;
        save(m, req, dcx,
             target + ": " + (pageFlags == PAGEFLAG_REPLACE ? "replacing it with " : "adding ") +
                 what + " at " + std::to_string(bpp) + " bits");
    }
    temp.commit();
    return 0;
}

int deletePage(Module& m, int argc, char** argv) {
    const Args a = parse("delete", argc, argv, {"--page"}, {});
    if (a.positional.size() != 1) throw Usage("delete: give one FILE.dcx");
    if (!a.has("--page")) throw Usage("delete: no page given (--page N|last)");
    const std::string file = a.positional[0];
    const int32_t page =
        a.value("--page") == "last" ? -1 : number("delete", "--page", a.value("--page"), 1, 1023);
    require(reinterpret_cast<const void*>(m.deletePage), "fltDeletePage");
    FilterDeleteRequest req{};
    // Unlike add, the request names the user's file itself: the module works on it in place, with
    // no temporary copy.
    req.FileName = file.c_str();
    req.PageNumber = page;
    const int32_t r = m.deletePage(&req);
    if (r != RESULT_SUCCESS)
        throw Failure((page < 0 ? file + ": the last page" : pageName(file, page)) + ": " +
                      resultText(r, Call::Delete));
    return 0;
}

int run(int argc, char** argv) {
    // Help printed because no command was given goes to standard error with the status for misuse;
    // help that was asked for goes to standard output with status 0.
    if (argc < 2) {
        std::fputs(kToolHelp, stderr);
        return 2;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kToolHelp, stdout);
        return 0;
    }
    // Every command has the same signature and gets only the words after its name. A new one needs
    // an entry here and in kCommandHelp.
    static const std::map<std::string, std::function<int(Module&, int, char**)>> kCommands = {
        {"info", info},    {"export", exportPages}, {"import", importPicture},
        {"add", addPages}, {"delete", deletePage},
    };
    auto it = kCommands.find(command);
    if (it == kCommands.end()) throw Usage("unknown command '" + command + "' (see qxpcx --help)");
    // Looked for before the command parses its words, so "add --help" works without the files add
    // requires.
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kCommandHelp.at(command), stdout);
            return 0;
        }
    }
    // Created only when a command will really run, so the help texts and an unknown command do not
    // depend on the module.
    Module m;
    return it->second(m, argc - 2, argv + 2);
}

}  // namespace
}  // namespace qxtool

int main(int argc, char** argv) {
    // The order of the handlers matters: Usage is itself a std::exception and must be caught first
    // to give status 2. Failure has no handler of its own and ends in the last one, with status 1.
    try {
        return qxtool::run(argc, argv);
    } catch (const qxtool::Usage& e) {
        std::fprintf(stderr, "qxpcx: %s\n", e.what());
        return 2;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "qxpcx: out of memory\n");
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qxpcx: %s\n", e.what());
        return 1;
    }
}
