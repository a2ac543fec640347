// jpeg.cpp - JPEG files through libjpeg-turbo's TurboJPEG interface; the
// resolution travels in the JFIF segment, read and patched here.
#include <jconfig.h>
#include <turbojpeg.h>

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
        const size_t length = size_t(b[at + 2]) << 8 | b[at + 3];
        if (marker == 0xE0 && length >= 2 + 5 + kJfifFields && at + 2 + length <= size &&
            std::memcmp(b + at + 4, "JFIF", 5) == 0)
            return at + 4;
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
        if (units == 1) {
            p.xDpi = int32_t(x);
            p.yDpi = int32_t(y);
        } else if (units == 2) {
            p.xDpi = int32_t(std::lround(x * 2.54));
            p.yDpi = int32_t(std::lround(y * 2.54));
        }
    }
    return p;
}

void writeJpeg(const Picture& p, const std::string& name, int quality) {
    const bool grey = p.kind == Picture::Kind::Indexed && p.grey;
    std::vector<uint8_t> samples;
    const uint8_t* source = p.pixels.data();
    if (p.kind == Picture::Kind::Indexed) {
        samples.resize(size_t(p.width) * size_t(p.height) * (grey ? 1 : 3));
        size_t at = 0;
        for (int32_t y = 0; y < p.height; ++y)
            for (int32_t x = 0; x < p.width; ++x) {
                const uint32_t c = p.colour(x, y);
                if (grey) {
                    samples[at++] = uint8_t(c);
                } else {
                    samples[at++] = uint8_t(c >> 16);
                    samples[at++] = uint8_t(c >> 8);
                    samples[at++] = uint8_t(c);
                }
            }
        source = samples.data();
    }
    TjHandle tj(tjInitCompress());
    if (!tj.get()) fail(name, "cannot start the JPEG encoder");
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int r =
        tjCompress2(tj.get(), source, p.width, 0, p.height, grey ? TJPF_GRAY : TJPF_RGB, &jpeg,
                    &size, grey ? TJSAMP_GRAY : TJSAMP_444, std::clamp(quality, 1, 100), 0);
    struct Free {
        unsigned char* b;
        ~Free() { tjFree(b); }
    } owner{jpeg};
    if (r != 0) fail(name, "cannot be coded as JPEG: " + tj.error());
    if (p.xDpi > 0 && p.yDpi > 0) {
        if (const size_t j = findJfif(jpeg, size)) {
            const auto put16 = [&](size_t at, int32_t v) {
                const uint32_t u = uint32_t(std::min(v, 65535));
                jpeg[at] = uint8_t(u >> 8);
                jpeg[at + 1] = uint8_t(u);
            };
            jpeg[j + kJfifUnits] = 1;  // dots per inch
            put16(j + kJfifXDensity, p.xDpi);
            put16(j + kJfifYDensity, p.yDpi);
        }
    }
    OutputSpool out(name);
    FILE* f = std::fopen(out.path().c_str(), "wb");
    if (!f) fail(name, std::strerror(errno));
    errno = 0;
    const bool written = std::fwrite(jpeg, 1, size, f) == size;
    int error = written ? 0 : errno;
    if (std::fclose(f) != 0 && !error) error = errno;
    if (!written || error)
        fail(name, std::string("cannot be written: ") + std::strerror(error ? error : EIO));
    out.commit();
}

}  // namespace qxtool
