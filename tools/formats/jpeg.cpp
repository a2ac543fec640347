// jpeg.cpp - JPEG files through libjpeg(-turbo): read with every warning
// weighed and the decoder's work bounded by the file's bytes, and written a
// row at a time; the resolution travels as the JFIF density.
#include <jconfig.h>
// After <cstdio>, which jpeglib.h needs.
#include <csetjmp>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tools/budget.h"
#include "tools/formats/formats.h"
#include "tools/temp_file.h"

namespace qxtool {
namespace {

constexpr uint64_t kMaxPixels = uint64_t(1) << 30;

[[noreturn]] void fail(const std::string& name, const std::string& what) {
    throw std::runtime_error(name + ": " + what);
}

#define QXPCX_TEXT(x) #x
#define QXPCX_VALUE_TEXT(x) QXPCX_TEXT(x)

}  // namespace

std::string jpegVersion() {
#ifdef LIBJPEG_TURBO_VERSION
    return QXPCX_VALUE_TEXT(LIBJPEG_TURBO_VERSION);
#else
    return "?";
#endif
}

// ---- Reading ----------------------------------------------------------------

namespace {

// No more scans than libjpeg-turbo's own tools allow a file.
constexpr int kMostScans = 1000;
// The decoder's work, in blocks of 8 x 8 visited while the file's scans are
// read: a progressive file visits its blocks once for each scan that covers
// them (about ten times in the files encoders write), each scan costing a few
// bytes at the least, so that a scan repeated makes a small file cost hours.
// The work may pass over the whole picture this many times, and beyond that
// as much as the bytes read pay for.
constexpr uint64_t kFreePasses = 32;
constexpr uint64_t kBlocksPerByte = 64;

struct JpegReading;

struct ReadError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    JpegReading* reading;
};

// One read of a JPEG file from memory, with what libjpeg said on the way.
struct JpegReading {
    jpeg_decompress_struct cinfo{};
    ReadError error{};
    jpeg_progress_mgr progress{};
    bool created = false;
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool keepDamaged = false;
    std::string stop;                 // why the read stopped (an error, or a bound passed)
    bool bounded = false;             // by a bound
    bool outOfMemory = false;         // by libjpeg's allocation failing
    std::vector<std::string> damage;  // warnings that say the data are damaged
    std::vector<std::string> notes;   // the others, which leave the picture whole
    // The data ended before the end marker: libjpeg then reads an end marker
    // of its own. `endedAt` is the iMCU row of the scan being read then.
    bool ended = false;
    JDIMENSION endedAt = 0;
    int endedInScan = 0;
    bool readingScans = false;  // within jpeg_start_decompress, which reads them all
    uint64_t work = 0, blocks = 0;
    unsigned components = 0;  // those that some scan carried, one bit each
    ~JpegReading() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
    // The file's bytes read so far (all of them once libjpeg's source has
    // given its own end marker).
    size_t consumed() const {
        return ended ? size : cinfo.src ? size - cinfo.src->bytes_in_buffer : 0;
    }
};

JpegReading* readingOf(j_common_ptr cinfo) {
    return reinterpret_cast<ReadError*>(cinfo->err)->reading;
}

std::string messageOf(j_common_ptr cinfo) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    return text;
}

// Back to the libjpeg call that step() made. Nothing that needs its
// destructor run may be alive in the frames it leaves: the handlers below
// keep their words in functions of their own, which have returned by then.
[[noreturn]] void jumpBack(j_common_ptr cinfo) {
    std::longjmp(readingOf(cinfo)->error.jump, 1);
}

void keepStop(j_common_ptr cinfo) noexcept {
    try {
        readingOf(cinfo)->outOfMemory = cinfo->err->msg_code == JERR_OUT_OF_MEMORY;
        readingOf(cinfo)->stop = messageOf(cinfo);
    } catch (...) {
    }
}

void readErrorExit(j_common_ptr cinfo) {
    keepStop(cinfo);
    jumpBack(cinfo);
}

// Every warning is weighed, not only the last: data that end early, corrupt
// entropy data, stray bytes or an inconsistent progression are damage (the
// read stops at the first unless the damaged picture is to be kept); the
// rest leave the picture whole. True when the read is to stop.
bool weigh(j_common_ptr cinfo) noexcept try {
    JpegReading& r = *readingOf(cinfo);
    const auto d = reinterpret_cast<j_decompress_ptr>(cinfo);
    const int code = cinfo->err->msg_code;
    const std::string text = messageOf(cinfo);
    if (code == JWRN_JPEG_EOF) {
        r.ended = true;
        r.endedAt = d->input_iMCU_row;
        r.endedInScan = d->input_scan_number;
        // Arithmetic-coded data read zeros past a marker without a word
        // (the standard has it so, and encoders drop the zero bytes that end
        // their data), so a file cut short decodes as if whole: its data may
        // have ended anywhere.
        if (d->arith_code && d->total_iMCU_rows > 0) {
            r.damage.push_back(
                "the arithmetic-coded data end without the end-of-image "
                "marker, and may have been cut anywhere");
        } else {
            // In the last iMCU row of a scan the data may end with the row's
            // bits (a file that lacks only its end marker); before it, rows
            // are missing.
            if (d->total_iMCU_rows == 0 || d->input_iMCU_row + 1 >= d->total_iMCU_rows)
                return false;
            const uint64_t row =
                uint64_t(d->input_iMCU_row) * uint64_t(std::max(d->max_v_samp_factor, 1)) * DCTSIZE;
            r.damage.push_back("the data end early, at row " + std::to_string(row + 1) + " of " +
                               std::to_string(d->image_height) +
                               (d->input_scan_number > 1
                                    ? " in scan " + std::to_string(d->input_scan_number)
                                    : std::string()));
        }
    } else if (code == JWRN_HIT_MARKER || code == JWRN_HUFF_BAD_CODE ||
               code == JWRN_ARITH_BAD_CODE || code == JWRN_EXTRANEOUS_DATA ||
               code == JWRN_MUST_RESYNC || code == JWRN_BOGUS_PROGRESSION ||
               text.compare(0, 7, "Corrupt") == 0) {
        r.damage.push_back(text);
    } else {
        if (std::find(r.notes.begin(), r.notes.end(), text) == r.notes.end())
            r.notes.push_back(text);
        return false;
    }
    if (r.keepDamaged) return false;
    r.stop = r.damage.back();
    return true;
} catch (...) {
    return true;  // out of memory for the words
}

// Trace messages (level 0 and above) are not warnings.
void readMessage(j_common_ptr cinfo, int level) {
    if (level != -1) return;
    ++cinfo->err->num_warnings;
    if (weigh(cinfo)) jumpBack(cinfo);
}

// Whether the read passes a bound: more scans than kMostScans, or more work
// than the bytes pay for. Each step while the scans are read is one iMCU row
// of one scan.
bool passesBound(j_common_ptr cinfo) noexcept try {
    JpegReading& r = *readingOf(cinfo);
    const auto d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMostScans) {
        r.bounded = true;
        r.stop = "more than " + std::to_string(kMostScans) + " scans";
        return true;
    }
    for (int i = 0; i < d->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i)
        if (d->cur_comp_info[i]) r.components |= 1u << (d->cur_comp_info[i]->component_index & 31);
    if (!r.readingScans) return false;
    const uint64_t rows = d->comps_in_scan == 1 && d->cur_comp_info[0]
                              ? uint64_t(d->cur_comp_info[0]->v_samp_factor)
                              : 1;
    r.work += uint64_t(d->MCUs_per_row) * uint64_t(std::max(d->blocks_in_MCU, 0)) * rows;
    if (r.work <= kFreePasses * r.blocks + kBlocksPerByte * r.consumed()) return false;
    r.bounded = true;
    r.stop = "its " + std::to_string(d->input_scan_number) +
             " scans make the decoder visit the picture's blocks more than " +
             std::to_string(kFreePasses) + " times over, far more than its " +
             std::to_string(r.size) + " bytes hold";
    return true;
} catch (...) {
    return true;
}

void readProgress(j_common_ptr cinfo) {
    if (passesBound(cinfo)) jumpBack(cinfo);
}

// The orientation tag (0x0112) of an APP1 segment's EXIF data: 1 to 8, or 0
// when it holds none (or none that can be read).
int exifOrientation(const uint8_t* d, size_t n) {
    if (n < 14 || std::memcmp(d, "Exif\0\0", 6) != 0) return 0;
    const uint8_t* t = d + 6;  // the TIFF structure: its offsets count from here
    const size_t size = n - 6;
    const bool little = t[0] == 'I' && t[1] == 'I';
    if (!little && !(t[0] == 'M' && t[1] == 'M')) return 0;
    const auto u16 = [&](size_t at) {
        return at + 2 > size ? 0u
               : little      ? unsigned(t[at]) | unsigned(t[at + 1]) << 8
                             : unsigned(t[at]) << 8 | unsigned(t[at + 1]);
    };
    const auto u32 = [&](size_t at) {
        return at + 4 > size ? uint32_t(0)
               : little      ? uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16
                             : uint32_t(u16(at)) << 16 | uint32_t(u16(at + 2));
    };
    const size_t ifd = u32(4);
    if (ifd < 8 || ifd + 2 > size) return 0;
    const unsigned entries = u16(ifd);
    for (unsigned i = 0; i < entries && ifd + 2 + 12 * size_t(i + 1) <= size; ++i) {
        const size_t e = ifd + 2 + 12 * size_t(i);
        if (u16(e) != 0x0112) continue;
        const unsigned value = u16(e + 2) == 3 ? u16(e + 8) : 0;  // a SHORT
        return value >= 1 && value <= 8 ? int(value) : 0;
    }
    return 0;
}

// Runs one libjpeg call; false when it stopped (r.stop says why).
template <typename Call>
bool step(JpegReading& r, Call call) {
    if (setjmp(r.error.jump)) return false;
    call();
    return true;
}

// A progressive (or multi-scan) file whose data end between scans: some
// component, or some coefficient of one, never came.
bool scansIncomplete(const JpegReading& r) {
    const jpeg_decompress_struct& d = r.cinfo;
    for (int c = 0; c < d.num_components && c < 32; ++c)
        if (!(r.components >> c & 1)) return true;
    if (d.progressive_mode && d.coef_bits)
        for (int c = 0; c < d.num_components; ++c)
            for (int k = 0; k < DCTSIZE2; ++k)
                if (d.coef_bits[c][k] != 0) return true;
    return false;
}

// Where the entropy-coded data of the last scan that ends before `before`
// end, walking the file's markers; 0 when no scan ends there.
size_t lastScanEnd(const std::vector<uint8_t>& b, size_t before) {
    size_t at = 2, last = 0;
    while (at + 4 <= b.size() && b[at] == 0xFF) {
        const uint8_t marker = b[at + 1];
        if (marker == 0xFF) {  // fill bytes before a marker
            ++at;
            continue;
        }
        if (marker == 0xD9) break;
        size_t next = at + 2 + (size_t(b[at + 2]) << 8 | b[at + 3]);
        if (marker == 0xDA) {
            // Up to a marker that is not a stuffed 0 or a restart.
            while (next + 1 < b.size() && !(b[next] == 0xFF && b[next + 1] != 0 &&
                                            (b[next + 1] < 0xD0 || b[next + 1] > 0xD7)))
                ++next;
            if (next + 1 >= b.size() || next >= before) break;
            last = next;
        }
        at = next;
    }
    return last;
}

Picture decodeJpeg(const std::vector<uint8_t>& bytes, const std::string& name, ReadReport* report,
                   bool mayRetry);

}  // namespace

Picture readJpeg(const std::string& name, ReadReport* report) {
    const std::vector<uint8_t> bytes = readFileBytes(name);
    return decodeJpeg(bytes, name, report, true);
}

namespace {

Picture decodeJpeg(const std::vector<uint8_t>& bytes, const std::string& name, ReadReport* report,
                   bool mayRetry) {
    if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) fail(name, "not a JPEG file");
    JpegReading r;
    r.data = bytes.data();
    r.size = bytes.size();
    r.keepDamaged = report && report->keepDamaged;
    r.cinfo.err = jpeg_std_error(&r.error.mgr);
    r.error.mgr.error_exit = readErrorExit;
    r.error.mgr.emit_message = readMessage;
    r.error.reading = &r;
    r.progress.progress_monitor = readProgress;
    Picture p;
    bool buffered = false;  // read scan by scan before the first row comes out
    bool whole = step(r, [&] {
        jpeg_create_decompress(&r.cinfo);
        r.created = true;
        r.cinfo.progress = &r.progress;
        jpeg_mem_src(&r.cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
        jpeg_save_markers(&r.cinfo, JPEG_APP0 + 1, 0xFFFF);  // EXIF, for its orientation
        jpeg_read_header(&r.cinfo, TRUE);
        buffered = jpeg_has_multiple_scans(&r.cinfo);
    });
    if (!whole) fail(name, "not a readable JPEG file: " + r.stop);
    jpeg_decompress_struct& d = r.cinfo;
    if (d.image_width == 0 || d.image_height == 0 || d.image_width > 0x7FFFFFFF / 4 ||
        d.image_height > 0x7FFFFFFF / 4 || uint64_t(d.image_width) * d.image_height > kMaxPixels)
        fail(name, "bad or too large picture size");
    if (const std::string over = overBudget(d.image_width, d.image_height); !over.empty())
        fail(name, over);
    // CMYK (and YCCK, which libjpeg turns into CMYK) comes out as red, green,
    // blue by the plain formula, R = (255 - C)(255 - K) / 255, as ImageMagick
    // converts a file without a colour profile; Adobe's files (with their
    // APP14 marker) store the inks inverted.
    const bool cmyk = d.jpeg_color_space == JCS_CMYK || d.jpeg_color_space == JCS_YCCK;
    const bool inverted = cmyk && d.saw_Adobe_marker;
    const bool grey = d.num_components == 1;
    d.out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
    for (int c = 0; c < d.num_components; ++c)
        r.blocks += uint64_t(d.comp_info[c].width_in_blocks) * d.comp_info[c].height_in_blocks;
    p.width = int32_t(d.image_width);
    p.height = int32_t(d.image_height);
    p.kind = grey ? Picture::Kind::Indexed : Picture::Kind::Rgb;
    if (grey) {
        p.palette = greyRamp(256);
        p.grey = true;
    }
    if (d.saw_JFIF_marker && d.X_density > 0 && d.Y_density > 0) {
        if (d.density_unit == 1) {
            p.xDpi = d.X_density;
            p.yDpi = d.Y_density;
        } else if (d.density_unit == 2) {
            p.xDpi = int32_t(std::lround(d.X_density * 2.54));
            p.yDpi = int32_t(std::lround(d.Y_density * 2.54));
        }
    }
    p.pixels.resize(size_t(p.width) * size_t(p.height) * p.channels());
    // The picture is turned as its EXIF orientation says, as browsers and
    // ImageMagick's -auto-orient show it (libjpeg frees the markers when the
    // read finishes).
    int turn = 1;
    if (!(report && report->storedOrientation))
        for (jpeg_saved_marker_ptr m = d.marker_list; m && turn == 1; m = m->next)
            if (m->marker == JPEG_APP0 + 1 && m->data)
                turn = std::max(exifOrientation(m->data, m->data_length), 1);
    const int32_t iMcuRows = std::max(d.max_v_samp_factor, 1) * DCTSIZE;
    r.readingScans = true;
    whole = step(r, [&] { jpeg_start_decompress(&r.cinfo); });
    r.readingScans = false;
    // A file read scan by scan has been read to its end: data that end
    // between scans leave a component, or a coefficient's last bits, out.
    // (libjpeg frees its record of them when the read finishes.)
    if (whole && buffered && r.ended && r.damage.empty() && scansIncomplete(r)) {
        r.damage.push_back("the data end after scan " + std::to_string(r.endedInScan) +
                           ", before the picture is complete");
        if (!r.keepDamaged) fail(name, "damaged JPEG data: " + r.damage.back());
    }
    if (whole && (d.output_components != (grey   ? 1
                                          : cmyk ? 4
                                                 : 3) ||
                  d.output_width != d.image_width))
        fail(name, "not a readable JPEG file: unexpected output");
    int32_t rows = 0;  // those read
    const size_t rowBytes = size_t(p.width) * p.channels();
    std::vector<uint8_t> inks(cmyk ? size_t(p.width) * 4 : 0);
    while (whole && rows < p.height) {
        uint8_t* const row = p.pixels.data() + size_t(rows) * rowBytes;
        JSAMPROW line[1] = {cmyk ? inks.data() : row};
        JDIMENSION got = 0;
        whole = step(r, [&] { got = jpeg_read_scanlines(&r.cinfo, line, 1); });
        if (!whole || got != 1) break;
        for (size_t x = 0; cmyk && x < size_t(p.width); ++x) {
            const uint8_t* ink = &inks[4 * x];
            const uint32_t k = inverted ? ink[3] : 255u - ink[3];  // 255 - K
            for (size_t c = 0; c < 3; ++c) {
                const uint32_t left = inverted ? ink[c] : 255u - ink[c];  // 255 - C
                row[3 * x + c] = uint8_t((left * k + 127) / 255);
            }
        }
        ++rows;
    }
    if (whole && rows == p.height) whole = step(r, [&] { jpeg_finish_decompress(&r.cinfo); });
    if (!whole || rows < p.height) {
        // Stopped: by a bound, by damage not to be kept, or by an error.
        // What stopped a read of the scans leaves no row to keep.
        if (r.stop.empty()) r.stop = "the rows end early";
        if (r.bounded) fail(name, "refused: " + r.stop);
        if (r.outOfMemory)
            fail(name, "out of memory for its " + std::to_string(p.width) + " x " +
                           std::to_string(p.height) + " picture");
        if (!r.keepDamaged) fail(name, "damaged JPEG data: " + r.stop);
        if (rows == 0) {
            // A file read scan by scan that fails in a later scan's markers
            // (a table cut short): the picture of the scans before them.
            const size_t cut = mayRetry && buffered ? lastScanEnd(bytes, r.consumed()) : 0;
            if (cut == 0) fail(name, "damaged JPEG data: " + r.stop);
            std::vector<uint8_t> part(bytes.begin(), bytes.begin() + ptrdiff_t(cut));
            part.insert(part.end(), {0xFF, 0xD9});
            ReadReport again;
            again.keepDamaged = true;
            again.storedOrientation = report->storedOrientation;
            Picture q;
            try {
                q = decodeJpeg(part, name, &again, false);
            } catch (const std::runtime_error&) {
                fail(name, "damaged JPEG data: " + r.stop);
            }
            report->damage = "damaged JPEG data: " + r.stop + "; the scans before it are kept";
            report->notes = again.notes;
            return q;
        }
        if (r.damage.empty() || r.damage.back() != r.stop) r.damage.push_back(r.stop);
    }
    if (!r.damage.empty()) {
        if (!r.keepDamaged) fail(name, "damaged JPEG data: " + r.damage.front());
        // Rows that the data did not reach, in a file read a row at a time,
        // are made up by the decoder: they are blanked, with the rest of
        // the iMCU row the data ended in.
        if (!buffered && r.ended) rows = std::min<int32_t>(rows, int32_t(r.endedAt) * iMcuRows);
        blankRows(p, rows);
        std::string all;
        for (const std::string& w : r.damage) all += (all.empty() ? "" : "; ") + w;
        report->damage = "damaged JPEG data: " + all;
    }
    if (report) {
        report->notes = r.notes;
        if (r.ended && r.damage.empty())
            report->notes.push_back("the data end without the end-of-image marker");
        else if (!r.ended && whole && r.consumed() < bytes.size())
            report->notes.push_back(std::to_string(bytes.size() - r.consumed()) +
                                    " bytes after the end-of-image marker are ignored");
    }
    return oriented(std::move(p), turn);
}

}  // namespace

// libjpeg reports a failure by calling error_exit, which must not return:
// it jumps back to the call that was made, which throws from there.
struct JpegRowWriter::State {
    struct Error {
        // Must stay the first member: jpegErrorExit casts cinfo->err, which points here, back to
        // the whole Error. Destination relies on the same for its mgr.
        jpeg_error_mgr mgr;
        jmp_buf jump;
        std::string message;
    };
    // The destination: a buffer emptied into the file, the reason of a
    // failed write kept.
    struct Destination {
        jpeg_destination_mgr mgr;
        FILE* file = nullptr;
        int error = 0;
        unsigned char buffer[65536];
    };
    OutputFile out;
    std::string name;
    FILE* file = nullptr;
    jpeg_compress_struct cinfo{};
    Error error;
    Destination dest;
    bool created = false;
    bool grey = false, fromRgb = false;
    int32_t width = 0;
    std::vector<uint32_t> palette;
    std::vector<uint8_t> samples;
    explicit State(const std::string& shown) : out(shown), name(shown) {}
    ~State() {
        if (created) jpeg_destroy_compress(&cinfo);
    }
};

namespace {

void jpegErrorExit(j_common_ptr cinfo) {
    auto& e = *reinterpret_cast<JpegRowWriter::State::Error*>(cinfo->err);
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    // The text is copied out before the jump, which abandons this frame and its buffer.
    e.message = text;
    std::longjmp(e.jump, 1);
}

// libjpeg's default would print its messages on standard error.
void jpegOutputMessage(j_common_ptr) {}

bool flushBytes(JpegRowWriter::State::Destination& d, size_t n) {
    // Cleared so that a reason left by an earlier call is not reported; a short write that sets
    // none counts as EIO.
    errno = 0;
    if (n && std::fwrite(d.buffer, 1, n, d.file) != n) {
        d.error = errno ? errno : EIO;
        return false;
    }
    return true;
}

void destInit(j_compress_ptr cinfo) {
    auto& d = *reinterpret_cast<JpegRowWriter::State::Destination*>(cinfo->dest);
    d.mgr.next_output_byte = d.buffer;
    d.mgr.free_in_buffer = sizeof d.buffer;
}

boolean destEmpty(j_compress_ptr cinfo) {
    auto& d = *reinterpret_cast<JpegRowWriter::State::Destination*>(cinfo->dest);
    // The whole buffer goes out whatever free_in_buffer says, because libjpeg may call this
    // without having brought its counters up to date.
    if (!flushBytes(d, sizeof d.buffer)) ERREXIT(cinfo, JERR_FILE_WRITE);
    d.mgr.next_output_byte = d.buffer;
    d.mgr.free_in_buffer = sizeof d.buffer;
    return TRUE;
}

void destTerm(j_compress_ptr cinfo) {
    auto& d = *reinterpret_cast<JpegRowWriter::State::Destination*>(cinfo->dest);
    // Only the filled part is written: with 65000 bytes still free, 536 go out.
    if (!flushBytes(d, sizeof d.buffer - d.mgr.free_in_buffer)) ERREXIT(cinfo, JERR_FILE_WRITE);
}

// Runs one libjpeg call; its failure throws, naming the file: a failed write
// with the system's reason, anything else as libjpeg says it.
template <typename Call>
void guarded(JpegRowWriter::State& s, Call call) {
    // setjmp gives 0 when called and 1 when jpegErrorExit jumps back. It is set anew for each
    // call, since the jump is valid only while this function's frame is alive. Throwing from here
    // keeps the exception out of libjpeg's C frames.
    if (setjmp(s.error.jump)) {
        if (s.dest.error)
            fail(s.name, std::string("cannot be written: ") + std::strerror(s.dest.error));
        fail(s.name, "cannot be coded as JPEG: " + s.error.message);
    }
    call();
}

}  // namespace

namespace {

// The coder's settings for the picture: those of TurboJPEG's compressor, by
// which these files were first written (its colour spaces, quality, DCT and
// 4:4:4 sampling), with the sampling and progression asked for.
void configure(jpeg_compress_struct& c, const Picture& p, bool grey, const JpegSettings& settings) {
    c.image_width = JDIMENSION(p.width);
    c.image_height = JDIMENSION(p.height);
    c.in_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_RGB;
    c.input_components = grey ? 1 : 3;
    jpeg_set_defaults(&c);
    const int q = std::clamp(settings.quality, 1, 100);
    jpeg_set_quality(&c, q, TRUE);
    c.dct_method = q >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
    jpeg_set_colorspace(&c, grey ? JCS_GRAYSCALE : JCS_YCbCr);
    for (int k = 0; k < c.num_components; ++k) {
        c.comp_info[k].h_samp_factor = 1;
        c.comp_info[k].v_samp_factor = 1;
    }
    // Luma sampled twice as often as chroma across (4:2:2), and down too (4:2:0).
    if (!grey && settings.subsampling != 444) {
        c.comp_info[0].h_samp_factor = 2;
        c.comp_info[0].v_samp_factor = settings.subsampling == 420 ? 2 : 1;
    }
    if (settings.progressive) jpeg_simple_progression(&c);
    if (p.xDpi > 0 && p.yDpi > 0) {
        c.density_unit = 1;  // dots per inch
        c.X_density = UINT16(std::min(p.xDpi, 65535));
        c.Y_density = UINT16(std::min(p.yDpi, 65535));
    }
}

// The picture's row as the coder takes it: grey values, or red, green, blue.
const uint8_t* samplesOf(const Picture& p, bool grey, const uint8_t* in,
                         std::vector<uint8_t>& samples) {
    if (p.kind == Picture::Kind::Rgb) return in;
    samples.resize(size_t(p.width) * (grey ? 1 : 3));
    uint8_t* at = samples.data();
    for (int32_t x = 0; x < p.width; ++x) {
        const uint32_t c = in[x] < p.palette.size() ? p.palette[in[x]] : 0;
        if (grey) {
            *at++ = uint8_t(c);
        } else {
            *at++ = uint8_t(c >> 16);
            *at++ = uint8_t(c >> 8);
            *at++ = uint8_t(c);
        }
    }
    return samples.data();
}

}  // namespace

JpegRowWriter::JpegRowWriter(const Picture& p, const std::string& name, int quality)
    : JpegRowWriter(p, name, JpegSettings{quality, 444, false}) {}

JpegRowWriter::JpegRowWriter(const Picture& p, const std::string& name,
                             const JpegSettings& settings)
    : s_(new State(name)) {
    State& s = *s_;
    s.grey = p.kind == Picture::Kind::Indexed && p.grey;
    s.fromRgb = p.kind == Picture::Kind::Rgb;
    s.width = p.width;
    s.palette = p.palette;
    s.samples.resize(size_t(p.width) * (s.grey ? 1 : 3));
    s.file = s.out.stream();
    s.cinfo.err = jpeg_std_error(&s.error.mgr);
    s.error.mgr.error_exit = jpegErrorExit;
    s.error.mgr.output_message = jpegOutputMessage;
    s.dest.file = s.file;
    s.dest.mgr.init_destination = destInit;
    s.dest.mgr.empty_output_buffer = destEmpty;
    s.dest.mgr.term_destination = destTerm;
    guarded(s, [&] {
        jpeg_create_compress(&s.cinfo);
        s.created = true;
        s.cinfo.dest = &s.dest.mgr;
        configure(s.cinfo, p, s.grey, settings);
        jpeg_start_compress(&s.cinfo, TRUE);
    });
}

JpegRowWriter::~JpegRowWriter() = default;

void JpegRowWriter::row(const uint8_t* in) {
    State& s = *s_;
    const uint8_t* line = in;
    if (!s.fromRgb) {
        uint8_t* at = s.samples.data();
        for (int32_t x = 0; x < s.width; ++x) {
            // An index past the palette's end becomes black.
            const uint32_t c = in[x] < s.palette.size() ? s.palette[in[x]] : 0;
            if (s.grey) {
                *at++ = uint8_t(c);
            } else {
                *at++ = uint8_t(c >> 16);
                *at++ = uint8_t(c >> 8);
                *at++ = uint8_t(c);
            }
        }
        line = s.samples.data();
    }
    JSAMPROW rows[1] = {const_cast<JSAMPROW>(line)};
    guarded(s, [&] { jpeg_write_scanlines(&s.cinfo, rows, 1); });
}

void JpegRowWriter::finish() {
    State& s = *s_;
    guarded(s, [&] { jpeg_finish_compress(&s.cinfo); });
    s.file = nullptr;
    s.out.commit();
}

// A coder writing into memory; a failure jumps back to encodeJpeg.
struct MemoryCoder {
    jpeg_compress_struct cinfo{};
    JpegRowWriter::State::Error error;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    bool created = false;
    ~MemoryCoder() {
        if (created) jpeg_destroy_compress(&cinfo);
        std::free(buffer);
    }
};

std::vector<uint8_t> encodeJpeg(const Picture& p, const JpegSettings& settings) {
    MemoryCoder m;
    volatile const bool grey = p.kind == Picture::Kind::Indexed && p.grey;
    m.cinfo.err = jpeg_std_error(&m.error.mgr);
    m.error.mgr.error_exit = jpegErrorExit;
    m.error.mgr.output_message = jpegOutputMessage;
    std::vector<uint8_t> samples;
    if (setjmp(m.error.jump))
        throw std::runtime_error("cannot be coded as JPEG: " + m.error.message);
    jpeg_create_compress(&m.cinfo);
    m.created = true;
    jpeg_mem_dest(&m.cinfo, &m.buffer, &m.size);
    configure(m.cinfo, p, grey, settings);
    jpeg_start_compress(&m.cinfo, TRUE);
    const size_t rowBytes = size_t(p.width) * p.channels();
    for (int32_t y = 0; y < p.height; ++y) {
        JSAMPROW rows[1] = {const_cast<JSAMPROW>(
            samplesOf(p, grey, p.pixels.data() + size_t(y) * rowBytes, samples))};
        jpeg_write_scanlines(&m.cinfo, rows, 1);
    }
    jpeg_finish_compress(&m.cinfo);
    return std::vector<uint8_t>(m.buffer, m.buffer + m.size);
}

void writeJpeg(const Picture& p, const std::string& name, int quality) {
    JpegRowWriter writer(p, name, quality);
    const size_t rowBytes = size_t(p.width) * p.channels();
    for (int32_t y = 0; y < p.height; ++y) writer.row(p.pixels.data() + size_t(y) * rowBytes);
    writer.finish();
}

}  // namespace qxtool
