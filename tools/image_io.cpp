// image_io.cpp - PNG read through libpng's simplified interface and written
// here with libdeflate; PNM by hand.
#include "tools/image_io.h"

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "tools/budget.h"
#include "tools/temp_file.h"

namespace qxtool {

std::vector<uint32_t> greyRamp(uint32_t levels) {
    std::vector<uint32_t> ramp(levels);
    for (uint32_t i = 0; i < levels; ++i) {
        const uint32_t v = levels > 1 ? i * 255 / (levels - 1) : 0;
        ramp[i] = v << 16 | v << 8 | v;
    }
    return ramp;
}

namespace {

[[noreturn]] void fail(const std::string& name, const std::string& what) {
    throw std::runtime_error(name + ": " + what);
}

bool allGrey(const std::vector<uint32_t>& palette) {
    return std::all_of(palette.begin(), palette.end(), [](uint32_t c) {
        return (c >> 16 & 0xFF) == (c >> 8 & 0xFF) && (c >> 8 & 0xFF) == (c & 0xFF);
    });
}

// ---- PNG ------------------------------------------------------------------

constexpr size_t kPngSignatureSize = 8;
constexpr int32_t kMaxDpi = 32767;  // what a PCX header's resolution holds

// Alpha composed over white on the stored (sRGB) values, as browsers and the
// common image tools show it; libpng's own composition works in linear light
// and gives lighter colours (236, not 215, for blue at alpha 40).
uint8_t overWhite(uint32_t value, uint32_t alpha) {
    return uint8_t((value * alpha + 255 * (255 - alpha) + 127) / 255);
}

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void putBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// pHYs counts pixels per metre; an inch is 0.0254 m.
int32_t dpiOfPixelsPerMetre(uint32_t ppm) {
    return int32_t(std::min<uint64_t>((uint64_t(ppm) * 254 + 5000) / 10000, kMaxDpi));
}

uint32_t pixelsPerMetreOfDpi(int32_t dpi) {
    return uint32_t((uint64_t(dpi) * 10000 + 127) / 254);
}

// The resolution from the pHYs chunk, when it is given in metres; the
// picture keeps 72 dpi otherwise.
void readResolution(const std::vector<uint8_t>& bytes, Picture& p) {
    size_t at = kPngSignatureSize;
    while (at + 12 <= bytes.size()) {
        const uint32_t length = be32(&bytes[at]);
        const uint8_t* type = &bytes[at + 4];
        if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) return;
        if (length > bytes.size() - at - 12) return;
        if (std::memcmp(type, "pHYs", 4) == 0) {
            const uint8_t* d = &bytes[at + 8];
            if (length != 9 || d[8] != PNG_RESOLUTION_METER) return;
            const int32_t x = dpiOfPixelsPerMetre(be32(d)), y = dpiOfPixelsPerMetre(be32(d + 4));
            if (x > 0 && y > 0) {
                p.xDpi = x;
                p.yDpi = y;
            }
            return;
        }
        at += 12 + length;
    }
}

constexpr uint32_t kDeflateMostRatio = 1032;

void putChunk(std::vector<uint8_t>& png, const char* type, const uint8_t* data, size_t size) {
    uint8_t head[8];
    putBe32(head, uint32_t(size));
    std::memcpy(head + 4, type, 4);
    png.insert(png.end(), head, head + 8);
    if (size) png.insert(png.end(), data, data + size);
    uLong crc = crc32(0, head + 4, 4);
    if (size) crc = crc32(crc, data, uInt(size));
    uint8_t tail[4];
    putBe32(tail, uint32_t(crc));
    png.insert(png.end(), tail, tail + 4);
}

// A PNG file cut short made whole, for salvage: its chunks up to the image
// data as they are, the image data that are there inflated, the rows they
// do not reach made of zeros, deflated again, and an end. `rows` receives
// the count of whole rows the data gave. Empty when the file is interlaced
// (whose passes leave no rows whole), holds no image data, or its header is
// not the `width` x `height` one the first read checked against the budget:
// only the first IHDR counts, as for libpng, so a later one cannot size the
// rows.
std::vector<uint8_t> pngMadeWhole(const std::vector<uint8_t>& b, uint32_t width, uint32_t height,
                                  int32_t& rows) {
    std::vector<uint8_t> head(b.begin(), b.begin() + ptrdiff_t(kPngSignatureSize)), data;
    bool header = false;
    uint8_t depth = 0, type = 0, interlace = 0;
    for (size_t at = kPngSignatureSize; at + 8 <= b.size();) {
        const size_t length = be32(&b[at]);
        const uint8_t* name = &b[at + 4];
        const bool image = std::memcmp(name, "IDAT", 4) == 0;
        const size_t present = std::min<size_t>(length, b.size() - at - 8);
        if (image) data.insert(data.end(), &b[at + 8], &b[at + 8] + present);
        if (present < length || b.size() - at - 8 - present < 4) break;  // cut within it
        if (std::memcmp(name, "IEND", 4) == 0) break;
        if (std::memcmp(name, "IHDR", 4) == 0 && length == 13 && !header) {
            header = true;
            if (be32(&b[at + 8]) != width || be32(&b[at + 12]) != height) return {};
            depth = b[at + 16];
            type = b[at + 17];
            interlace = b[at + 20];
        }
        if (!image && data.empty()) head.insert(head.end(), &b[at], &b[at] + 12 + length);
        at += 12 + length;
    }
    const uint32_t channels = type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1;
    const bool depthKnown = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    if (interlace || data.empty() || !header || !depthKnown) return {};
    const uint64_t rowBytes = (uint64_t(width) * channels * depth + 7) / 8 + 1;  // with its filter
    // zlib counts in 32 bits here, and a 32-bit process has no more.
    if (rowBytes * height > std::numeric_limits<uInt>::max() / 2) return {};
    std::vector<uint8_t> raw(size_t(rowBytes * height), 0);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return {};
    z.next_in = data.data();
    z.avail_in = uInt(std::min<size_t>(data.size(), 0xFFFFFFFFu));
    z.next_out = raw.data();
    z.avail_out = uInt(raw.size());
    inflate(&z, Z_SYNC_FLUSH);  // as far as the data go
    const size_t got = raw.size() - z.avail_out;
    inflateEnd(&z);
    rows = int32_t(got / rowBytes);
    std::fill(raw.begin() + ptrdiff_t(size_t(rows) * rowBytes), raw.end(), uint8_t(0));
    uLongf size = compressBound(uLong(raw.size()));
    std::vector<uint8_t> coded(size);
    if (compress2(coded.data(), &size, raw.data(), uLong(raw.size()), 1) != Z_OK) return {};
    putChunk(head, "IDAT", coded.data(), size);
    putChunk(head, "IEND", nullptr, 0);
    return head;
}

Picture readPng(const std::vector<uint8_t>& bytes, const std::string& name, ReadReport* report) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        fail(name, std::string("not a readable PNG file: ") + image.message);
    image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    Picture p;
    p.width = int32_t(image.width);
    p.height = int32_t(image.height);
    if (image.width > 0x7FFFFFFF / 4 || image.height > 0x7FFFFFFF / 4 ||
        uint64_t(image.width) * image.height > (uint64_t(1) << 30)) {
        png_image_free(&image);
        fail(name, "the picture is too large");
    }
    // Before anything is allocated: the declared size against the budget,
    // and against what the file's bytes can hold (deflate codes at most
    // 1032 bytes in one; each row carries a filter byte).
    const std::string over = overBudget(image.width, image.height);
    if (!over.empty()) {
        png_image_free(&image);
        fail(name, over);
    }
    if ((uint64_t(image.width) / 8 + 1) * image.height >
        uint64_t(kDeflateMostRatio) * bytes.size()) {
        png_image_free(&image);
        fail(name, "its " + std::to_string(bytes.size()) + " bytes cannot hold a " +
                       std::to_string(image.width) + " x " + std::to_string(image.height) +
                       " picture");
    }
    const bool mapped = image.format & PNG_FORMAT_FLAG_COLORMAP;
    const bool colour = image.format & PNG_FORMAT_FLAG_COLOR;
    const bool alpha = image.format & PNG_FORMAT_FLAG_ALPHA;
    std::vector<uint8_t> map;
    if (mapped) {
        image.format = alpha ? PNG_FORMAT_RGBA_COLORMAP : PNG_FORMAT_RGB_COLORMAP;
        p.kind = Picture::Kind::Indexed;
        map.resize(PNG_IMAGE_COLORMAP_SIZE(image));
    } else if (!colour) {
        image.format = alpha ? PNG_FORMAT_GA : PNG_FORMAT_GRAY;
        p.kind = Picture::Kind::Indexed;
        p.palette = greyRamp(256);
    } else {
        image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    }
    // Alpha comes out of libpng unassociated, and is composed here.
    p.pixels.resize(PNG_IMAGE_SIZE(image));
    int32_t whole = p.height;  // the rows the data give
    if (!png_image_finish_read(&image, nullptr, p.pixels.data(), 0,
                               mapped ? map.data() : nullptr)) {
        const std::string why = std::string("damaged PNG data: ") + image.message;
        // libpng's simplified reader gives no row of a damaged file: a file
        // cut short is read again made whole, its rows past the data blank.
        const std::vector<uint8_t> made =
            report && report->keepDamaged ? pngMadeWhole(bytes, image.width, image.height, whole)
                                          : std::vector<uint8_t>();
        png_image again;
        std::memset(&again, 0, sizeof again);
        again.version = PNG_IMAGE_VERSION;
        const bool read = !made.empty() && whole > 0 &&
                          png_image_begin_read_from_memory(&again, made.data(), made.size()) &&
                          (again.flags |= PNG_IMAGE_FLAG_16BIT_sRGB, again.format = image.format,
                           png_image_finish_read(&again, nullptr, p.pixels.data(), 0,
                                                 mapped ? map.data() : nullptr));
        png_image_free(&again);
        if (!read) fail(name, why);
        report->damage = why;
    }
    const size_t stored = mapped ? 1 : p.channels();
    if (alpha && !mapped) {
        const size_t count = size_t(p.width) * size_t(p.height);
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* in = &p.pixels[i * (stored + 1)];
            const uint8_t a = in[stored];
            for (size_t c = 0; c < stored; ++c) p.pixels[i * stored + c] = overWhite(in[c], a);
        }
        p.pixels.resize(count * stored);
    }
    if (mapped) {
        const size_t entry = alpha ? 4 : 3;
        for (uint32_t i = 0; i < image.colormap_entries; ++i) {
            const uint8_t* e = &map[entry * i];
            const uint32_t a = alpha ? e[3] : 255;
            p.palette.push_back(uint32_t(overWhite(e[0], a)) << 16 |
                                uint32_t(overWhite(e[1], a)) << 8 | overWhite(e[2], a));
        }
    }
    p.grey = p.kind == Picture::Kind::Indexed && allGrey(p.palette);
    readResolution(bytes, p);
    blankRows(p, whole);
    return p;
}

// PNG files are written here chunk by chunk, their image data compressed by
// libdeflate in one call: several times faster than zlib for the same size.
// Level 3, and the Up filter on rows of whole-byte samples (none on packed
// rows of 1, 2 or 4 bits), were chosen by measuring pages of every kind
// (scanned text, drawings, noisy photos): higher levels cost far more time
// than they save bytes, and the adaptive filter choice costs time without
// beating Up on these pictures.
constexpr int kDeflateLevel = 3;
constexpr uint8_t kFilterNone = 0, kFilterUp = 2;

class PngChunks {
  public:
    PngChunks(FILE* out, const std::string& name) : out_(out), name_(name) {}
    void signature() {
        static const uint8_t bytes[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        put(bytes, sizeof bytes);
    }
    void chunk(const char* type, const uint8_t* data, size_t size) {
        uint8_t head[8];
        putBe32(head, uint32_t(size));
        std::memcpy(head + 4, type, 4);
        put(head, 8);
        put(data, size);
        uint32_t crc = libdeflate_crc32(0, head + 4, 4);
        // (libdeflate takes a null buffer as asking for the initial value.)
        if (size) crc = libdeflate_crc32(crc, data, size);
        uint8_t tail[4];
        putBe32(tail, crc);
        put(tail, 4);
    }

    // The signature and the chunks before the image data: IHDR (`bits` a
    // sample; a palette when `palette` is given, of `entries` colours), pHYs
    // when there is a resolution, sRGB, PLTE. A palette of the 256 greys in
    // order (an 8-bit grey page's) makes a grey PNG: each index is its grey.
    void head(int32_t width, int32_t height, int bits, const std::vector<uint32_t>* palette,
              size_t entries, int32_t xDpi, int32_t yDpi) {
        signature();
        bool greys = palette && bits == 8 && entries == 256 && palette->size() >= 256;
        for (uint32_t i = 0; greys && i < 256; ++i) greys = (*palette)[i] == i * 0x010101u;
        uint8_t header[13];
        putBe32(header, uint32_t(width));
        putBe32(header + 4, uint32_t(height));
        header[8] = uint8_t(bits);
        header[9] = greys ? 0 : palette ? 3 : 2;   // grey, palette, or red, green, blue
        header[10] = header[11] = header[12] = 0;  // deflate, filters of method 0, no interlace
        chunk("IHDR", header, sizeof header);
        if (xDpi > 0 && yDpi > 0) {
            uint8_t resolution[9];
            putBe32(resolution, pixelsPerMetreOfDpi(xDpi));
            putBe32(resolution + 4, pixelsPerMetreOfDpi(yDpi));
            resolution[8] = PNG_RESOLUTION_METER;
            chunk("pHYs", resolution, sizeof resolution);
        }
        const uint8_t perceptual = 0;  // sRGB, rendering intent perceptual
        chunk("sRGB", &perceptual, 1);
        if (!palette || greys) return;
        uint8_t map[256 * 3] = {};
        for (size_t i = 0; i < entries && i < palette->size(); ++i) {
            map[3 * i] = uint8_t((*palette)[i] >> 16);
            map[3 * i + 1] = uint8_t((*palette)[i] >> 8);
            map[3 * i + 2] = uint8_t((*palette)[i]);
        }
        chunk("PLTE", map, entries * 3);
    }

  private:
    void put(const uint8_t* data, size_t size) {
        if (size && std::fwrite(data, 1, size, out_) != size)
            fail(name_, std::string("cannot write PNG: ") + std::strerror(errno));
    }
    FILE* out_;
    const std::string& name_;
};

struct DeflateCompressor {
    libdeflate_compressor* c = libdeflate_alloc_compressor(kDeflateLevel);
    ~DeflateCompressor() { libdeflate_free_compressor(c); }
};

// The bits of a palette index: the fewest that hold every entry.
int pngIndexBits(size_t entries) {
    return entries <= 2 ? 1 : entries <= 4 ? 2 : entries <= 16 ? 4 : 8;
}

// Indices of `bits` bits packed into bytes, the left pixel in the high bits.
template <int bits>
void packIndicesOf(const uint8_t* row, size_t width, uint8_t* to) {
    constexpr size_t perByte = 8 / bits;
    constexpr unsigned mask = (1u << bits) - 1;
    size_t x = 0;
    if (bits == 1) {
        // Eight pixels a step: the low bit of each byte of the word, gathered
        // by one multiplication into the top byte, the first pixel highest.
        for (; x + 8 <= width; x += 8) {
            uint64_t word;  // the first pixel in the top byte
            std::memcpy(&word, row + x, 8);
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            word = __builtin_bswap64(word);
#endif
            *to++ = uint8_t(((word & 0x0101010101010101u) * 0x0102040810204080u) >> 56);
        }
    }
    for (; x + perByte <= width; x += perByte) {
        unsigned byte = 0;
        for (size_t k = 0; k < perByte; ++k) byte = byte << bits | (row[x + k] & mask);
        *to++ = uint8_t(byte);
    }
    if (x < width) {
        unsigned byte = 0;
        for (size_t k = 0; k < perByte; ++k)
            byte = byte << bits | (x + k < width ? row[x + k] & mask : 0);
        *to = uint8_t(byte);
    }
}

void packIndices(const uint8_t* row, size_t width, int bits, uint8_t* to) {
    if (bits == 1)
        packIndicesOf<1>(row, width, to);
    else if (bits == 2)
        packIndicesOf<2>(row, width, to);
    else
        packIndicesOf<4>(row, width, to);
}

// A PNG file's rows, filtered as they come, and coded in one call at the end.
struct PngCoder {
    std::string name;
    int32_t width, height;
    bool indexed;
    int bits;  // of the PNG's samples: 1, 2, 4 or 8
    size_t rowBytes;
    uint8_t filter;
    std::vector<uint32_t> palette;
    int32_t xDpi, yDpi;
    size_t filteredSize;
    // Left uninitialised: every byte is written before it is read, and the
    // compressor's worst-case buffer is only touched as far as it writes. It
    // goes as soon as it is compressed.
    std::unique_ptr<uint8_t[]> filtered;
    int32_t rows = 0;

    PngCoder(const std::string& n, int32_t w, int32_t h, bool isIndexed,
             const std::vector<uint32_t>& colours, int32_t x, int32_t y)
        : name(n),
          width(w),
          height(h),
          indexed(isIndexed),
          bits(isIndexed ? pngIndexBits(std::max<size_t>(1, std::min<size_t>(256, colours.size())))
                         : 8),
          rowBytes(isIndexed ? (size_t(w) * size_t(bits) + 7) / 8 : size_t(w) * 3),
          filter(bits == 8 ? kFilterUp : kFilterNone),
          palette(colours),
          xDpi(x),
          yDpi(y),
          filteredSize(checkedSize(n, w, h, rowBytes)),
          filtered(new uint8_t[filteredSize]) {}

    static size_t checkedSize(const std::string& n, int32_t w, int32_t h, size_t rowBytes) {
        if (w <= 0 || h <= 0) fail(n, "cannot write PNG: the picture is empty");
        return (rowBytes + 1) * size_t(h);
    }

    // The next row's place: its filter byte, then the row.
    uint8_t* next() {
        if (rows >= height) fail(name, "cannot write PNG: more rows than its height");
        uint8_t* to = filtered.get() + size_t(rows++) * (rowBytes + 1);
        to[0] = filter;
        return to + 1;
    }

    // A row of one palette index a byte, or of red, green, blue bytes, with
    // the row above it (null for the first row): packed (the left pixel in
    // the high bits) or filtered.
    void put(const uint8_t* row, const uint8_t* above) {
        uint8_t* to = next();
        if (bits < 8)
            packIndices(row, size_t(width), bits, to);
        else if (!above)
            std::memcpy(to, row, rowBytes);
        else
            up(row, above, to, rowBytes, nullptr);
    }

    // The Up filter, to = row - above, 16 bytes a step; `keep`, when given,
    // receives the row (it may be `above`), for the next row's filter.
    static void up(const uint8_t* row, const uint8_t* above, uint8_t* to, size_t n, uint8_t* keep) {
        typedef uint8_t Bytes __attribute__((vector_size(16)));
        size_t x = 0;
        for (; x + 16 <= n; x += 16) {
            Bytes r, a;
            std::memcpy(&r, row + x, 16);
            std::memcpy(&a, above + x, 16);
            const Bytes d = r - a;
            std::memcpy(to + x, &d, 16);
            if (keep) std::memcpy(keep + x, &r, 16);
        }
        for (; x < n; ++x) {
            const uint8_t r = row[x];
            to[x] = uint8_t(r - above[x]);
            if (keep) keep[x] = r;
        }
    }

    // A row of whole-byte samples that the caller does not keep: filtered
    // against `above`, which then receives it.
    void putKeeping(const uint8_t* row, uint8_t* above, bool first) {
        uint8_t* to = next();
        if (first) {
            std::memcpy(to, row, rowBytes);
            std::memcpy(above, row, rowBytes);
        } else {
            up(row, above, to, rowBytes, above);
        }
    }

    // A row already packed at the PNG's depth; the bits past the last pixel
    // are cleared, as packing clears them.
    void putPacked(const uint8_t* row) {
        uint8_t* to = next();
        std::memcpy(to, row, rowBytes);
        const unsigned used = unsigned(size_t(width) * size_t(bits) % 8);
        if (used) to[rowBytes - 1] &= uint8_t(0xFF00u >> used);
    }

    void write(FILE* out) {
        if (rows != height) fail(name, "cannot write PNG: fewer rows than its height");
        DeflateCompressor compressor;
        if (!compressor.c) fail(name, "cannot write PNG: out of memory");
        const size_t bound = libdeflate_zlib_compress_bound(compressor.c, filteredSize);
        std::unique_ptr<uint8_t[]> data(new uint8_t[bound]);
        const size_t coded =
            libdeflate_zlib_compress(compressor.c, filtered.get(), filteredSize, data.get(), bound);
        if (coded == 0) fail(name, "cannot write PNG: the data do not compress");
        filtered.reset();

        PngChunks png(out, name);
        png.head(width, height, bits, indexed ? &palette : nullptr,
                 std::max<size_t>(1, std::min<size_t>(256, palette.size())), xDpi, yDpi);
        constexpr size_t kIdatPiece = size_t(1) << 20;
        for (size_t at = 0; at < coded; at += kIdatPiece)
            png.chunk("IDAT", data.get() + at, std::min(kIdatPiece, coded - at));
        png.chunk("IEND", nullptr, 0);
    }
};

}  // namespace

// ---- PNG, a row at a time ------------------------------------------------------

// Rows deflated through zlib as they come, unfiltered, IDAT chunks written
// as the output buffer fills.
struct PngRows {
    PngChunks png;
    z_stream z{};
    bool open = false;
    size_t rowBytes = 0;
    int32_t rowsLeft = 0;
    std::vector<uint8_t> filtered, out;
    std::string name;
    PngRows(FILE* f, const std::string& n) : png(f, n), name(n) {}
    ~PngRows() {
        if (open) deflateEnd(&z);
    }
    void start(int32_t width, int32_t height, int bits, const std::vector<uint32_t>& palette,
               int32_t xDpi, int32_t yDpi) {
        const bool indexed = bits != 24;
        rowBytes = indexed ? (size_t(width) * size_t(bits) + 7) / 8 : size_t(width) * 3;
        rowsLeft = height;
        filtered.assign(rowBytes + 1, 0);
        out.resize(size_t(1) << 20);
        if (deflateInit(&z, 3) != Z_OK) fail(name, "cannot write PNG: out of memory");
        open = true;
        png.head(
            width, height, indexed ? bits : 8, indexed ? &palette : nullptr,
            indexed ? std::max<size_t>(1, std::min<size_t>(size_t(1) << bits, palette.size())) : 0,
            xDpi, yDpi);
    }
    // Deflates what is given, with `flush`, writing IDAT chunks as the output
    // buffer fills.
    void deflateSome(const uint8_t* data, size_t size, int flush) {
        z.next_in = const_cast<uint8_t*>(data);
        z.avail_in = uInt(size);
        for (;;) {
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            const int r = deflate(&z, flush);
            if (r == Z_STREAM_ERROR) fail(name, "cannot write PNG: deflate failed");
            const size_t made = out.size() - z.avail_out;
            if (made) png.chunk("IDAT", out.data(), made);
            if (z.avail_out != 0 && (flush != Z_FINISH || r == Z_STREAM_END)) break;
        }
    }
    void row(const uint8_t* bytes) {
        if (rowsLeft <= 0) fail(name, "cannot write PNG: more rows than its height");
        --rowsLeft;
        // Rows go unfiltered: deflate alone, for as little work as a row allows.
        uint8_t* to = filtered.data();
        to[0] = kFilterNone;
        std::memcpy(to + 1, bytes, rowBytes);
        deflateSome(to, rowBytes + 1, Z_NO_FLUSH);
    }
    void finish() {
        if (rowsLeft != 0) fail(name, "cannot write PNG: fewer rows than its height");
        deflateSome(nullptr, 0, Z_FINISH);
        png.chunk("IEND", nullptr, 0);
    }
};

namespace {

// ---- PNM ------------------------------------------------------------------

class PnmReader {
  public:
    PnmReader(const std::vector<uint8_t>& bytes, const std::string& name, ReadReport* report)
        : b_(bytes), name_(name), report_(report) {}

    Picture read() {
        if (b_.size() < 2 || b_[0] != 'P' || b_[1] < '1' || b_[1] > '7')
            fail(name_, "not a PNG or PNM file");
        const char kind = char(b_[1]);
        at_ = 2;
        if (kind == '7') return readPam();
        const uint32_t width = number(), height = number();
        const uint32_t maxval = (kind == '1' || kind == '4') ? 1 : number();
        if (maxval == 0 || maxval > 65535) fail(name_, "bad maximum sample value");
        const bool plain = kind <= '3';
        if (!plain) ++at_;  // the single white-space byte before the raster
        const uint32_t channels = (kind == '3' || kind == '6') ? 3 : 1;
        // The raster must be there before anything is allocated for it:
        // raw samples of 1 or 2 bytes, rows of bits, or plain numbers of at
        // least one character (bits) or two (a digit and a space).
        const uint64_t pixels = uint64_t(width) * height;
        const uint64_t sampleBytes = maxval > 255 ? 2 : 1;
        const uint64_t least = kind == '4'   ? (uint64_t(width) + 7) / 8 * height
                               : kind == '1' ? pixels
                               : plain       ? 2 * pixels * channels - 1
                                             : pixels * channels * sampleBytes;
        requireRaster(width, height, least);
        Picture p = start(width, height, channels);
        if (kind == '1' || kind == '4') p.palette = {0xFFFFFF, 0x000000};  // PBM: 1 is black
        try {
            if (kind == '1' || kind == '4')
                readBits(p, plain);
            else
                readSamples(p, channels, maxval, plain);
        } catch (const Cut&) {
            blankRows(p, row_);
        }
        return p;
    }

  private:
    // The raster ends before the picture does: thrown once the damage is
    // reported, to keep the rows read.
    struct Cut {};

    // Damage: refused, or with the report's keepDamaged said in the report
    // (the first fault only) and, when `now`, the reading stopped there.
    void damaged(const std::string& why, bool now = true) {
        if (!report_ || !report_->keepDamaged) fail(name_, why);
        if (report_->damage.empty()) report_->damage = why;
        if (now) throw Cut{};
    }

    // Refuses a size above the budget; a raster of `least` bytes that the
    // rest of the file cannot hold is damage, said before anything is
    // allocated for it.
    void requireRaster(uint32_t width, uint32_t height, uint64_t least) {
        if (width == 0 || height == 0) fail(name_, "bad or too large picture size");
        const std::string over = overBudget(width, height);
        if (!over.empty()) fail(name_, over);
        const uint64_t left = at_ <= b_.size() ? b_.size() - at_ : 0;
        if (least <= left) return;
        const std::string why = "the raster is truncated: a " + std::to_string(width) + " x " +
                                std::to_string(height) + " picture needs at least " +
                                std::to_string(least) + " bytes, and the file holds " +
                                std::to_string(left);
        // Nothing to keep of a raster that holds no whole row.
        if (left < least / height) fail(name_, why);
        damaged(why, false);
    }

    Picture start(uint32_t width, uint32_t height, uint32_t channels) {
        if (width == 0 || height == 0 || width > 0x7FFFFFFF / 4 || height > 0x7FFFFFFF / 4 ||
            uint64_t(width) * height > (uint64_t(1) << 30))
            fail(name_, "bad or too large picture size");
        Picture p;
        p.width = int32_t(width);
        p.height = int32_t(height);
        p.kind = channels >= 3 ? Picture::Kind::Rgb : Picture::Kind::Indexed;
        if (p.kind == Picture::Kind::Indexed) p.palette = greyRamp(256);
        p.pixels.assign(size_t(width) * height * (channels >= 3 ? 3 : 1), 0);
        p.grey = p.kind == Picture::Kind::Indexed;
        return p;
    }

    void skipSpace() {
        while (at_ < b_.size()) {
            if (b_[at_] == '#') {
                while (at_ < b_.size() && b_[at_] != '\n') ++at_;
            } else if (std::isspace(b_[at_])) {
                ++at_;
            } else {
                break;
            }
        }
    }
    // A number of the header, or with `inRaster` a sample of a plain raster.
    uint32_t number(bool inRaster = false) {
        skipSpace();
        if (inRaster && at_ >= b_.size()) damaged("the raster is truncated");
        if (at_ >= b_.size() || !std::isdigit(b_[at_]))
            fail(name_,
                 inRaster ? "the raster holds something other than a number" : "bad PNM header");
        uint64_t v = 0;
        while (at_ < b_.size() && std::isdigit(b_[at_])) {
            v = v * 10 + (b_[at_++] - '0');
            if (v > 0x7FFFFFFF) fail(name_, "bad PNM header");
        }
        // A plain sample ends in white space: one that the file's end cuts
        // off may have lost digits.
        if (inRaster && at_ >= b_.size()) damaged("the raster ends within its last sample");
        return uint32_t(v);
    }
    std::string word() {
        skipSpace();
        std::string w;
        while (at_ < b_.size() && !std::isspace(b_[at_])) w += char(b_[at_++]);
        return w;
    }
    uint32_t binarySample(uint32_t maxval) {
        if (maxval < 256) {
            if (at_ >= b_.size()) damaged("the raster is truncated");
            return b_[at_++];
        }
        if (at_ + 2 > b_.size()) damaged("the raster is truncated");
        const uint32_t v = uint32_t(b_[at_]) << 8 | b_[at_ + 1];
        at_ += 2;
        return v;
    }
    uint8_t scaled(uint32_t v, uint32_t maxval) {
        if (v > maxval) fail(name_, "a sample exceeds the maximum value");
        return uint8_t((v * 255 + maxval / 2) / maxval);
    }

    void readBits(Picture& p, bool plain) {
        p.grey = true;
        for (int32_t y = 0; y < p.height; ++y) {
            row_ = y;
            for (int32_t x = 0; x < p.width; ++x) {
                uint32_t bit;
                if (plain) {
                    skipSpace();
                    if (at_ >= b_.size()) damaged("the raster is truncated");
                    if (b_[at_] != '0' && b_[at_] != '1')
                        fail(name_, "the raster holds something other than a bit");
                    bit = b_[at_++] - '0';
                } else {
                    const size_t byte = at_ + size_t(x >> 3);
                    if (byte >= b_.size()) damaged("the raster is truncated");
                    bit = b_[byte] >> (7 - (x & 7)) & 1;
                }
                p.pixels[size_t(y) * size_t(p.width) + size_t(x)] = uint8_t(bit);
            }
            if (!plain) at_ += (size_t(p.width) + 7) / 8;
        }
    }

    // Samples of 1 (grey), 2 (grey and alpha), 3 (RGB) or 4 (RGB and alpha)
    // channels; alpha is composed over white.
    void readSamples(Picture& p, uint32_t channels, uint32_t maxval, bool plain) {
        const bool alpha = channels == 2 || channels == 4;
        const uint32_t colours = alpha ? channels - 1 : channels;
        const size_t out = p.channels();
        for (size_t i = 0; i < size_t(p.width) * size_t(p.height); ++i) {
            row_ = int32_t(i / size_t(p.width));
            uint8_t v[4] = {};
            for (uint32_t c = 0; c < channels; ++c)
                v[c] = scaled(plain ? number(true) : binarySample(maxval), maxval);
            if (alpha) {
                const uint32_t a = v[colours];
                for (uint32_t c = 0; c < colours; ++c) v[c] = overWhite(v[c], a);
            }
            for (size_t c = 0; c < out; ++c) p.pixels[i * out + c] = v[colours == 1 ? 0 : c];
        }
    }

    Picture readPam() {
        uint32_t width = 0, height = 0, depth = 0, maxval = 0;
        std::string tupltype;
        for (;;) {
            const std::string key = word();
            if (key.empty()) fail(name_, "bad PAM header");
            if (key == "ENDHDR") break;
            if (key == "WIDTH")
                width = number();
            else if (key == "HEIGHT")
                height = number();
            else if (key == "DEPTH")
                depth = number();
            else if (key == "MAXVAL")
                maxval = number();
            else if (key == "TUPLTYPE")
                tupltype = word();
            else
                fail(name_, "bad PAM header field " + key);
        }
        while (at_ < b_.size() && b_[at_] != '\n') ++at_;
        ++at_;
        if (depth < 1 || depth > 4 || maxval == 0 || maxval > 65535)
            fail(name_, "unsupported PAM depth or maximum value");
        requireRaster(width, height, uint64_t(width) * height * depth * (maxval > 255 ? 2 : 1));
        Picture p = start(width, height, depth >= 3 ? 3 : 1);
        try {
            readSamples(p, depth, maxval, false);
        } catch (const Cut&) {
            blankRows(p, row_);
        }
        if (tupltype.rfind("BLACKANDWHITE", 0) == 0) p.grey = true;
        return p;
    }

    const std::vector<uint8_t>& b_;
    const std::string& name_;
    ReadReport* report_;
    size_t at_ = 0;
    int32_t row_ = 0;  // the row being read
};

uint8_t luma(uint32_t c) {
    return uint8_t(((c >> 16 & 0xFF) * 299 + (c >> 8 & 0xFF) * 587 + (c & 0xFF) * 114 + 500) /
                   1000);
}

void writePnmHeader(FILE* out, FileType format, int32_t width, int32_t height) {
    switch (format) {
        case FileType::Pbm:
            std::fprintf(out, "P4\n%d %d\n", width, height);
            break;
        case FileType::Pgm:
            std::fprintf(out, "P5\n%d %d\n255\n", width, height);
            break;
        case FileType::Ppm:
            std::fprintf(out, "P6\n%d %d\n255\n", width, height);
            break;
        default:
            std::fprintf(out,
                         "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n",
                         width, height);
            break;
    }
}

}  // namespace

PnmWriter::PnmWriter(FILE* out, const std::string& name, FileType format, const Picture& header)
    : out_(out), name_(name), format_(format), header_(header) {
    if (header.width <= 0 || header.height <= 0)
        fail(name, "cannot write PNM: the picture is empty");
    if (format != FileType::Pbm && format != FileType::Pgm && format != FileType::Ppm &&
        format != FileType::Pam)
        fail(name, "cannot write pictures in this format");
    header_.pixels.clear();
    writePnmHeader(out, format, header.width, header.height);
    const size_t w = size_t(header.width);
    row_.resize(format == FileType::Pbm ? (w + 7) / 8 : format == FileType::Pgm ? w : w * 3);
}

void PnmWriter::row(const uint8_t* in) {
    const Picture& p = header_;
    const size_t w = size_t(p.width);
    const auto colour = [&](size_t x) -> uint32_t {
        if (p.kind == Picture::Kind::Rgb)
            return uint32_t(in[3 * x]) << 16 | uint32_t(in[3 * x + 1]) << 8 | in[3 * x + 2];
        return in[x] < p.palette.size() ? p.palette[in[x]] : 0;
    };
    if (format_ == FileType::Pbm) {
        std::fill(row_.begin(), row_.end(), 0);
        if (p.kind == Picture::Kind::Indexed) {
            // Each index black or white once, as its colour is dark.
            uint8_t dark[256];
            for (uint32_t v = 0; v < 256; ++v)
                dark[v] = luma(v < p.palette.size() ? p.palette[v] : 0) < 128;
            for (size_t x = 0; x < w; ++x)
                if (dark[in[x]]) row_[x >> 3] |= uint8_t(0x80 >> (x & 7));
        } else {
            for (size_t x = 0; x < w; ++x)
                if (luma(colour(x)) < 128) row_[x >> 3] |= uint8_t(0x80 >> (x & 7));
        }
    } else if (format_ == FileType::Pgm) {
        for (size_t x = 0; x < w; ++x) row_[x] = luma(colour(x));
    } else if (p.kind == Picture::Kind::Rgb) {
        std::memcpy(row_.data(), in, w * 3);
    } else {
        for (size_t x = 0; x < w; ++x) {
            const uint32_t c = colour(x);
            row_[3 * x] = uint8_t(c >> 16);
            row_[3 * x + 1] = uint8_t(c >> 8);
            row_[3 * x + 2] = uint8_t(c);
        }
    }
    if (std::fwrite(row_.data(), 1, row_.size(), out_) != row_.size())
        fail(name_, std::string("cannot be written: ") + std::strerror(errno));
}

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

FileType formatOfWord(const std::string& word) {
    static const struct {
        const char* word;
        FileType format;
    } kWords[] = {{"png", FileType::Png}, {"pbm", FileType::Pbm}, {"pgm", FileType::Pgm},
                  {"ppm", FileType::Ppm}, {"pam", FileType::Pam}, {"pcx", FileType::Pcx},
                  {"dcx", FileType::Dcx}};
    const std::string w = lower(word);
    for (const auto& k : kWords)
        if (w == k.word) return k.format;
    return FileType::Unknown;
}

FileType formatOfName(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.find('/', dot) != std::string::npos)
        return FileType::Unknown;
    return formatOfWord(name.substr(dot + 1));
}

const char* formatName(FileType format) {
    switch (format) {
        case FileType::Png:
            return "PNG";
        case FileType::Pbm:
            return "PBM";
        case FileType::Pgm:
            return "PGM";
        case FileType::Ppm:
            return "PPM";
        case FileType::Pam:
            return "PAM";
        case FileType::Pcx:
            return "PCX";
        case FileType::Dcx:
            return "DCX";
        default:
            return "unknown";
    }
}

std::vector<uint8_t> readFileBytes(const std::string& name) {
    FILE* f = name == "-" ? stdin : std::fopen(name.c_str(), "rb");
    if (!f) fail(name, std::strerror(errno));
    const uint64_t limit = inputByteBudget();
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t n;
    errno = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        if (limit && bytes.size() + n > limit) {
            if (f != stdin) std::fclose(f);
            fail(name, "more than " + std::to_string(limit) +
                           " bytes, above what the pixel budget reads (--max-pixels N or "
                           "QXPCX_MAX_PIXELS; 0 for none)");
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    const int error = std::ferror(f) ? (errno ? errno : EIO) : 0;
    if (f != stdin) std::fclose(f);
    if (error) fail(name, std::string("cannot be read: ") + std::strerror(error));
    return bytes;
}

void blankRows(Picture& p, int32_t from) {
    if (from < 0) from = 0;
    if (from >= p.height) return;
    uint8_t white = 255;
    if (p.kind == Picture::Kind::Indexed) {
        // The lightest colour of the palette.
        uint32_t best = 0;
        white = 0;
        for (size_t i = 0; i < p.palette.size() && i < 256; ++i) {
            const uint32_t c = p.palette[i];
            const uint32_t sum = (c >> 16 & 0xFF) + (c >> 8 & 0xFF) + (c & 0xFF);
            if (sum > best) best = sum, white = uint8_t(i);
        }
    }
    const size_t row = size_t(p.width) * p.channels();
    std::fill(p.pixels.begin() + ptrdiff_t(size_t(from) * row), p.pixels.end(), white);
}

Picture oriented(Picture s, int orientation) {
    if (orientation < 2 || orientation > 8) return s;
    const bool transposed = orientation >= 5;
    Picture d = s;
    d.pixels.clear();
    if (transposed) {
        std::swap(d.width, d.height);
        std::swap(d.xDpi, d.yDpi);
    }
    const size_t n = s.channels(), W = size_t(s.width), H = size_t(s.height);
    d.pixels.resize(s.pixels.size());
    for (size_t Y = 0; Y < size_t(d.height); ++Y)
        for (size_t X = 0; X < size_t(d.width); ++X) {
            // The stored pixel that shows at (X, Y).
            size_t x = X, y = Y;
            switch (orientation) {
                case 2:
                    x = W - 1 - X;
                    break;
                case 3:
                    x = W - 1 - X, y = H - 1 - Y;
                    break;
                case 4:
                    y = H - 1 - Y;
                    break;
                case 5:
                    x = Y, y = X;
                    break;
                case 6:
                    x = Y, y = H - 1 - X;
                    break;
                case 7:
                    x = W - 1 - Y, y = H - 1 - X;
                    break;
                case 8:
                    x = W - 1 - Y, y = X;
                    break;
            }
            std::memcpy(&d.pixels[(Y * size_t(d.width) + X) * n], &s.pixels[(y * W + x) * n], n);
        }
    return d;
}

Picture readPicture(const std::string& name, ReadReport* report) {
    const std::vector<uint8_t> bytes = readFileBytes(name);
    static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPngSignature, 8) == 0)
        return readPng(bytes, name, report);
    return PnmReader(bytes, name, report).read();
}

void writePictureFile(const Picture& picture, FileType format, const std::string& name) {
    const size_t rowBytes = size_t(picture.width) * picture.channels();
    if (format == FileType::Png) {
        // The picture's rows are the rows of a page of 8-bit indices, or of 24 bits.
        PngWriter png(
            name, picture.width, picture.height, picture.kind == Picture::Kind::Rgb ? 24 : 8,
            picture.kind == Picture::Kind::Rgb ? std::vector<uint32_t>() : picture.palette,
            picture.xDpi, picture.yDpi);
        for (int32_t y = 0; y < picture.height; ++y)
            png.row(picture.pixels.data() + size_t(y) * rowBytes);
        png.finish();
        return;
    }
    OutputFile file(name);
    PnmWriter pnm(file.stream(), name, format, picture);
    for (int32_t y = 0; y < picture.height; ++y)
        pnm.row(picture.pixels.data() + size_t(y) * rowBytes);
    file.commit();
}

// ---- Loaded rows ------------------------------------------------------------

NativeRows::NativeRows(int bits, size_t paletteSize) : bits_(bits) {
    for (uint32_t v = 0; v < 256; ++v) kept_[v] = uint8_t(v < paletteSize ? v : 0);
    if (bits != 8 && bits != 24)
        for (uint32_t b = 0; b < 256; ++b)
            for (uint32_t k = 0; k < 8; ++k)
                unpacked_[b][k] =
                    kept_[bits == 1 ? (b >> (7 - k) & 1) : (b >> (k & 1 ? 0 : 4) & 0xF)];
}

void NativeRows::unpack(const uint8_t* row, size_t width, uint8_t* out) const {
    if (bits_ == 24) {
        std::memcpy(out, row, width * 3);
    } else if (bits_ == 8) {
        for (size_t x = 0; x < width; ++x) out[x] = kept_[row[x]];
    } else {
        const size_t perByte = bits_ == 1 ? 8 : 2, whole = width / perByte;
        for (size_t i = 0; i < whole; ++i)
            std::memcpy(out + i * perByte, unpacked_[row[i]], perByte);
        for (size_t x = whole * perByte; x < width; ++x)
            out[x] = unpacked_[row[whole]][x - whole * perByte];
    }
}

// How a loaded row becomes a PNG row, when the file is coded whole: as it
// is when the page's packing is the PNG's and every index has a colour;
// filtered straight from the row when every 8-bit index has one (and at 24
// bits); otherwise unpacked as the picture would hold it first. Coded a row
// at a time, rows go as they are.
struct PngWriter::State {
    enum class Way { Packed, Direct, Unpacked, Rows };
    std::string name;
    std::unique_ptr<PngCoder> coder;
    std::unique_ptr<OutputFile> file;  // coded a row at a time
    std::unique_ptr<PngRows> rows;
    NativeRows native;
    Way way;
    size_t width;
    std::vector<uint8_t> row, above;  // one index a byte, or red, green, blue
    bool first = true;

    State(const std::string& n, int32_t w, int32_t h, int bits,
          const std::vector<uint32_t>& palette, int32_t xDpi, int32_t yDpi, uint64_t wholeUpTo)
        : name(n), native(bits, palette.size()), way(Way::Rows), width(size_t(w)) {
        if (bits != 1 && bits != 4 && bits != 8 && bits != 24)
            fail(name, "cannot write PNG: rows of " + std::to_string(bits) + " bits");
        if (w <= 0 || h <= 0) fail(name, "cannot write PNG: the picture is empty");
        const uint64_t filtered = ((uint64_t(w) * uint64_t(bits) + 7) / 8 + 1) * uint64_t(h);
        if (filtered > wholeUpTo) {
            file = std::make_unique<OutputFile>(name);
            rows = std::make_unique<PngRows>(file->stream(), name);
            rows->start(w, h, bits, palette, xDpi, yDpi);
            return;
        }
        coder = std::make_unique<PngCoder>(name, w, h, bits != 24, palette, xDpi, yDpi);
        way = bits == 24 || (bits == 8 && palette.size() >= 256) ? Way::Direct
              : (bits == 1 || bits == 4) && coder->bits == bits &&
                      palette.size() >= (size_t(1) << bits)
                  ? Way::Packed
                  : Way::Unpacked;
        if (way != Way::Packed) {
            row.resize(width * (bits == 24 ? 3 : 1));
            above.resize(row.size());
        }
    }
};

PngWriter::PngWriter(const std::string& name, int32_t width, int32_t height, int bits,
                     const std::vector<uint32_t>& palette, int32_t xDpi, int32_t yDpi,
                     uint64_t wholeUpTo)
    : s_(new State(name, width, height, bits, palette, xDpi, yDpi, wholeUpTo)) {}

PngWriter::~PngWriter() = default;

void PngWriter::row(const uint8_t* native) {
    State& s = *s_;
    switch (s.way) {
        case State::Way::Rows:
            s.rows->row(native);
            return;
        case State::Way::Packed:
            s.coder->putPacked(native);
            return;
        case State::Way::Direct:
            s.coder->putKeeping(native, s.above.data(), s.first);
            break;
        case State::Way::Unpacked:
            s.native.unpack(native, s.width, s.row.data());
            s.coder->put(s.row.data(), s.first ? nullptr : s.above.data());
            s.row.swap(s.above);
            break;
    }
    s.first = false;
}

void PngWriter::finish() {
    State& s = *s_;
    if (s.rows) {
        s.rows->finish();
        s.file->commit();
        return;
    }
    OutputFile file(s.name);
    s.coder->write(file.stream());
    file.commit();
}

void PngWriter::write(FILE* out) {
    if (!s_->coder) fail(s_->name, "cannot write PNG: coded a row at a time into its file");
    s_->coder->write(out);
}

}  // namespace qxtool
