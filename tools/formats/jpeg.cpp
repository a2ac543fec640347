// jpeg.cpp - JPEG files through libjpeg-turbo's TurboJPEG interface; the
// resolution travels in the JFIF segment, read and patched here.
#include <jconfig.h>
#include <turbojpeg.h>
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
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tools/budget.h"
#include "tools/formats/formats.h"
#include "tools/formats/spool.h"

namespace qxtool {
namespace {

// Reads a whole JPEG file into a Picture and writes one row by row. Reading checks the size
// against the limits and the file's length before the pixels are allocated, decodes through
// TurboJPEG, then takes the resolution from the JFIF segment. Writing goes through plain libjpeg:
// the JpegRowWriter constructor starts the file, row() must be called once for each row from the
// top, and finish() ends the coding and commits the output spool. A writer dropped before finish()
// commits nothing. The coding calls run inside guarded(), which turns libjpeg's jump on failure
// into an exception.
constexpr uint64_t kMaxPixels = uint64_t(1) << 30;
constexpr uint64_t kBlockPixels = 64;

[[noreturn]] void fail(const std::string& name, const std::string& what) {
    throw std::runtime_error(name + ": " + what);
}

class TjHandle {
  public:
    explicit TjHandle(tjhandle h) : h_(h) {}
    ~TjHandle() {
        if (h_) tjDestroy(h_);
    }
    TjHandle(const TjHandle&) = delete;
    TjHandle& operator=(const TjHandle&) = delete;
    tjhandle get() const { return h_; }
    std::string error() const { return tjGetErrorStr2(h_); }

  private:
    tjhandle h_;
};

// Offsets from the JFIF segment's "JFIF\0": after it the version (2 bytes),
// the units (1), the x and y density (2 each, big-endian) and the thumbnail
// size (2).
constexpr size_t kJfifUnits = 7, kJfifXDensity = 8, kJfifYDensity = 10, kJfifFields = 9;

// Where the JFIF segment's "JFIF\0" begins, or 0 when there is none before the
// first frame.
size_t findJfif(const uint8_t* b, size_t size) {
    size_t at = 2;  // after the start-of-image marker
    while (at + 4 <= size && b[at] == 0xFF) {
        const uint8_t marker = b[at + 1];
        // The length is big-endian and counts its own two bytes but not the marker's two, so 00 10
        // is 16 and the next marker lies 18 bytes after this one.
        const size_t length = size_t(b[at + 2]) << 8 | b[at + 3];
        // A length of at least 16 (its own 2 bytes, the 5 of the name with its null, 9 of fields)
        // that also ends inside the file lets readJpeg index the density fields without checks of
        // its own. When the segment comes first, at is 2 and the result 6, so 0 is free to mean
        // none.
        if (marker == 0xE0 && length >= 2 + 5 + kJfifFields && at + 2 + length <= size &&
            std::memcmp(b + at + 4, "JFIF", 5) == 0)
            return at + 4;
        // C4, C8 and CC fall in the frame markers' range but start no frame, so the walk goes on
        // past them.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return 0;  // a frame begins
        at += 2 + length;
    }
    return 0;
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

Picture readJpeg(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    if (!in) fail(name, std::strerror(errno));
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) fail(name, "not a JPEG file");
    TjHandle tj(tjInitDecompress());
    if (!tj.get()) fail(name, "cannot start the JPEG decoder");
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()),
                            &width, &height, &subsampling, &colourspace) != 0)
        fail(name, "not a readable JPEG file: " + tj.error());
    if (width <= 0 || height <= 0 || uint64_t(width) * uint64_t(height) > kMaxPixels)
        fail(name, "bad or too large picture size");
    if (const std::string over = overBudget(width, height); !over.empty()) fail(name, over);
    // An 8 x 8 block takes at least a bit of coded data.
    if (uint64_t(width) * uint64_t(height) / (kBlockPixels * 8) > bytes.size())
        fail(name, "its " + std::to_string(bytes.size()) + " bytes cannot hold a " +
                       std::to_string(width) + " x " + std::to_string(height) + " picture");
    if (colourspace == TJCS_CMYK || colourspace == TJCS_YCCK)
        fail(name, "a CMYK JPEG file, which is not read (save it as RGB first)");
    Picture p;
    p.width = width;
    p.height = height;
    const bool grey = colourspace == TJCS_GRAY;
    p.kind = grey ? Picture::Kind::Indexed : Picture::Kind::Rgb;
    if (grey) {
        for (uint32_t v = 0; v < 256; ++v) p.palette.push_back(v << 16 | v << 8 | v);
        p.grey = true;
    }
    p.pixels.resize(size_t(width) * size_t(height) * p.channels());
    // The 0 after the width is the pitch and means rows without padding, which is how p.pixels was
    // sized. A nonzero result may be only a warning, so the error code and text decide below.
    if (tjDecompress2(tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()),
                      p.pixels.data(), width, 0, height, grey ? TJPF_GRAY : TJPF_RGB, 0) != 0) {
        const std::string why = tj.error();
        if (tjGetErrorCode(tj.get()) == TJERR_FATAL) fail(name, "damaged JPEG data: " + why);
        // Other warnings (stray bytes before a marker) leave the picture
        // whole, but data that ends early leaves its last rows made up.
        std::string lower;
        for (char c : why) lower += char(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("premature end") != std::string::npos)
            fail(name, "damaged JPEG data: it ends before the last row (" + why + ")");
    }
    if (const size_t j = findJfif(bytes.data(), bytes.size())) {
        const uint8_t units = bytes[j + kJfifUnits];
        const uint32_t x = uint32_t(bytes[j + kJfifXDensity]) << 8 | bytes[j + kJfifXDensity + 1];
        const uint32_t y = uint32_t(bytes[j + kJfifYDensity]) << 8 | bytes[j + kJfifYDensity + 1];
        // Units of 0 give only the pixels' shape, so the resolution is then left unset.
        if (units == 1) {
            p.xDpi = int32_t(x);
            p.yDpi = int32_t(y);
        } else if (units == 2) {
            // Dots per centimetre: 118 becomes 299.72, rounded to 300.
            p.xDpi = int32_t(std::lround(x * 2.54));
            p.yDpi = int32_t(std::lround(y * 2.54));
        }
    }
    return p;
}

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
    OutputSpool out;
    std::string name;
    FILE* file = nullptr;
    jpeg_compress_struct cinfo{};
    Error error;
    Destination dest;
    // Set once jpeg_create_compress has returned, so that the destructor destroys only a
    // compressor that was made.
    bool created = false;
    bool grey = false, fromRgb = false;
    int32_t width = 0;
    std::vector<uint32_t> palette;
    std::vector<uint8_t> samples;
    explicit State(const std::string& shown) : out(shown), name(shown) {}
    ~State() {
        if (created) jpeg_destroy_compress(&cinfo);
        if (file) std::fclose(file);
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

JpegRowWriter::JpegRowWriter(const Picture& p, const std::string& name, int quality)
    : s_(new State(name)) {
    State& s = *s_;
    s.grey = p.kind == Picture::Kind::Indexed && p.grey;
    s.fromRgb = p.kind == Picture::Kind::Rgb;
    s.width = p.width;
    s.palette = p.palette;
    s.samples.resize(size_t(p.width) * (s.grey ? 1 : 3));
    s.file = std::fopen(s.out.path().c_str(), "wb");
    if (!s.file) fail(name, std::strerror(errno));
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
        // Set after jpeg_create_compress, which clears the structure but keeps err; that is why
        // err is set before it.
        s.cinfo.dest = &s.dest.mgr;
        s.cinfo.image_width = JDIMENSION(p.width);
        s.cinfo.image_height = JDIMENSION(p.height);
        // The settings of TurboJPEG's compressor, by which these files were
        // first written: its colour spaces, quality, DCT and sampling.
        s.cinfo.in_color_space = s.grey ? JCS_GRAYSCALE : JCS_EXT_RGB;
        s.cinfo.input_components = s.grey ? 1 : 3;
        // Needs in_color_space, and resets quality, density and sampling, so the choices below
        // must follow it.
        jpeg_set_defaults(&s.cinfo);
        const int q = std::clamp(quality, 1, 100);
        jpeg_set_quality(&s.cinfo, q, TRUE);
        s.cinfo.dct_method = q >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
        jpeg_set_colorspace(&s.cinfo, s.grey ? JCS_GRAYSCALE : JCS_YCbCr);
        // jpeg_set_colorspace gives luminance 2 x 2 sampling for YCbCr, so the factors are set
        // after it.
        for (int c = 0; c < s.cinfo.num_components; ++c) {
            s.cinfo.comp_info[c].h_samp_factor = 1;  // 4:4:4
            s.cinfo.comp_info[c].v_samp_factor = 1;
        }
        if (p.xDpi > 0 && p.yDpi > 0) {
            s.cinfo.density_unit = 1;  // dots per inch
            // The fields hold 16 bits: 70000 would wrap to 4464, so it is capped at 65535.
            s.cinfo.X_density = UINT16(std::min(p.xDpi, 65535));
            s.cinfo.Y_density = UINT16(std::min(p.yDpi, 65535));
        }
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
    FILE* f = s.file;
    // Cleared before fclose so that the destructor does not close the file a second time.
    s.file = nullptr;
    int error = std::ferror(f) ? EIO : 0;
    // fclose writes out what stdio still buffers, so a full disk may show only here; commit comes
    // after it so that a cut-off file is not put in place.
    if (std::fclose(f) != 0 && !error) error = errno;
    if (error) fail(s.name, std::string("cannot be written: ") + std::strerror(error));
    s.out.commit();
}

void writeJpeg(const Picture& p, const std::string& name, int quality) {
    JpegRowWriter writer(p, name, quality);
    const size_t rowBytes = size_t(p.width) * p.channels();
    for (int32_t y = 0; y < p.height; ++y) writer.row(p.pixels.data() + size_t(y) * rowBytes);
    writer.finish();
}

}  // namespace qxtool
