// make_seeds - writes the fuzz targets' seed corpora: small PCX pages of
// every kind, DCX files with full and short directories, and a few damaged
// files, each followed by the parameter bytes that its target reads.
//   make_seeds DIR   creates DIR/info, DIR/load, DIR/save, DIR/delete,
//                    DIR/neighbours, and DIR/readers (PNG, PNM and TIFF pictures)
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "tests/support/fixtures.h"

using fixtures::Bytes;
using fixtures::Header;

namespace {

// A page of `height` rows of `planes` x `stride` bytes with a simple pattern.
Bytes page(Header h, int height, bool trailer = false) {
    Bytes raw;
    // Each value holds for three bytes and then steps by 37, wrapping at 256, so the encoder is
    // given real runs: row 0 begins 0 0 0 37 37 37 74, and row 1 begins at 37.
    for (int y = 0; y < height; ++y)
        for (int i = 0; i < h.planes * h.bytesPerLine; ++i)
            raw.push_back(uint8_t((i / 3 + y) * 37));
    // Encoding 0 in the header means the rows go in unpacked, so header and data agree.
    Bytes out = fixtures::concat({h.bytes(), h.encoding == 0 ? raw : fixtures::rle(raw)});
    if (trailer) {
        const Bytes t = fixtures::trailer([](int i) { return uint32_t(i * 0x010203); });
        out.insert(out.end(), t.begin(), t.end());
    }
    return out;
}

// files() picks from this list by position (p[4] is the indexed page, p[5] the RGB one), so a new
// page belongs at the end. The height passed to page() has to repeat the one given to size(), or
// the rows would not fill the picture that the header declares.
std::vector<Bytes> pages() {
    std::vector<Bytes> out;
    Header mono;
    mono.size(13, 3).depth(1, 1).stride(2).colour(1, 1, 1, 1);
    out.push_back(page(mono, 3));
    Header nibble;
    nibble.size(5, 2).depth(4, 1).stride(3).colour(5, 200, 100, 50);
    out.push_back(page(nibble, 2));
    Header ega;
    ega.size(9, 2).depth(1, 3).stride(2);
    ega.version = 4;
    out.push_back(page(ega, 2));
    Header vga;
    vga.size(9, 2).depth(1, 4).stride(2);
    out.push_back(page(vga, 2));
    Header indexed;
    // Seven pixels of one byte need 7 bytes; the stride of 8 leaves a padding byte in each row.
    indexed.size(7, 3).depth(8, 1).stride(8);
    out.push_back(page(indexed, 3, true));
    Header rgb;
    rgb.size(5, 2).depth(8, 3).stride(6);
    out.push_back(page(rgb, 2));
    Header twoBit;
    twoBit.size(8, 2).depth(2, 4).stride(2);
    out.push_back(page(twoBit, 2));
    // As other writers make them: rows stored as they stand, one plane of 2
    // bits, red, green, blue and alpha planes.
    Header stored = indexed;
    // The header is a copy of the indexed one, so this page differs from that one only in how its
    // rows are stored.
    stored.encoding = 0;
    out.push_back(page(stored, 3, true));
    Header packed;
    packed.size(7, 2).depth(2, 1).stride(2);
    out.push_back(page(packed, 2));
    Header alpha;
    alpha.size(3, 2).depth(8, 4).stride(4);
    alpha.encoding = 0;
    out.push_back(page(alpha, 2));
    return out;
}

std::vector<Bytes> files() {
    std::vector<Bytes> out = pages();
    const std::vector<Bytes> p = pages();
    out.push_back(fixtures::dcx({p[0], p[4], p[5]}));
    out.push_back(fixtures::dcx({p[1], p[2], p[3]}, 20, {0, 2, 1}));
    out.push_back(fixtures::dcx({p[4]}));
    // The same page is listed twice, with a different one between.
    out.push_back(fixtures::dcx({p[7], p[8], p[7]}, 20));
    out.push_back(fixtures::dcx({}, 8));
    // The DCX magic alone, little-endian: the file ends where the first directory entry would
    // begin.
    out.push_back(Bytes{0xB1, 0x68, 0xDE, 0x3A});
    // One byte short of a 128-byte PCX header, though its first byte is the right one. The
    // parentheses matter: braces would make a file of two bytes.
    out.push_back(Bytes(127, 0x0A));
    out.push_back(Bytes{});
    Bytes truncated = p[5];
    // Keeps the 128-byte header and 12 bytes of picture data, so the rows end before the declared
    // height.
    truncated.resize(140);
    out.push_back(truncated);
    return out;
}

// ---- Pictures for the tool's readers ------------------------------------------

uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc = 0) {
    // Inverting on entry undoes the inversion on return, so passing an earlier result as crc
    // continues that sum over further bytes.
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // The subtraction turns the low bit into a mask of all zeros or all ones, which applies
        // the polynomial only when a 1 is shifted out.
        for (int k = 0; k < 8; ++k) crc = crc >> 1 ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

void putBe32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

void pngChunk(Bytes& png, const char* type, const Bytes& data) {
    putBe32(png, uint32_t(data.size()));
    // The checksum covers the type and the data but not the length, so its start is marked after
    // the length is written.
    const size_t from = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    putBe32(png, crc32(png.data() + from, png.size() - from));
}

// A PNG of `width` x `height` of colour type `type` at 8 bits, its rows in
// one stored (uncompressed) deflate block.
Bytes png(uint32_t width, uint32_t height, uint8_t type, uint32_t channels) {
    // channels must suit the colour type: 3 for type 2, 1 for types 0 and 3, 4 for type 6. A
    // stored block has a 16-bit length, so height * (1 + width * channels) must stay within 65535.
    Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    putBe32(ihdr, width);
    putBe32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, type, 0, 0, 0});
    pngChunk(out, "IHDR", ihdr);
    if (type == 3) pngChunk(out, "PLTE", {0, 0, 0, 255, 255, 255, 200, 30, 30});
    Bytes raw;
    for (uint32_t y = 0; y < height; ++y) {
        // Every row starts with its filter byte; 0 means unfiltered.
        raw.push_back(0);
        for (uint32_t x = 0; x < width * channels; ++x)
            raw.push_back(uint8_t(type == 3 ? (x + y) % 3 : x * 40 + y));
    }
    // Two bytes of zlib header, the mark of a final stored block, then the length and its
    // complement, low bytes first. For the 5 x 3 RGB picture, raw is 3 * (1 + 15) = 48 bytes,
    // giving 30 00 CF FF.
    Bytes z{0x78,
            0x01,
            0x01,
            uint8_t(raw.size()),
            uint8_t(raw.size() >> 8),
            uint8_t(~raw.size()),
            uint8_t(~raw.size() >> 8)};
    z.insert(z.end(), raw.begin(), raw.end());
    uint32_t a = 1, b = 0;
    // Adler-32 over the uncompressed bytes; b must add the a already updated for this byte.
    for (uint8_t c : raw) a = (a + c) % 65521, b = (b + a) % 65521;
    putBe32(z, b << 16 | a);
    pngChunk(out, "IDAT", z);
    pngChunk(out, "IEND", {});
    return out;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A little-endian TIFF of 4 x 3 grey pixels, one uncompressed strip.
Bytes tiff() {
    Bytes t{'I', 'I', 42, 0, 8, 0, 0, 0};
    const uint16_t tags[][2] = {{256, 4}, {257, 3}, {258, 8}, {259, 1}, {262, 1},
                                {273, 0}, {277, 1}, {278, 3}, {279, 12}};
    const size_t count = sizeof tags / sizeof tags[0];
    // The pixels follow the header, entry count, nine entries and next-directory offset: 8 + 2 +
    // 108 + 4 = 122. The loop puts this in place of the 0 listed for tag 273.
    const uint32_t dataAt = uint32_t(8 + 2 + 12 * count + 4);
    t.insert(t.end(), {uint8_t(count), 0});
    for (const auto& tag : tags) {
        const uint32_t value = tag[0] == 273 ? dataAt : tag[1];
        // Each entry is one 16-bit value (type 3, count 1) in the low half of a 4-byte field, so
        // values must stay below 65536.
        t.insert(t.end(), {uint8_t(tag[0]), uint8_t(tag[0] >> 8), 3, 0, 1, 0, 0, 0, uint8_t(value),
                           uint8_t(value >> 8), 0, 0});
    }
    t.insert(t.end(), {0, 0, 0, 0});
    for (int i = 0; i < 12; ++i) t.push_back(uint8_t(i * 20));
    return t;
}

std::vector<Bytes> pictures() {
    // Sample data match the declared sizes: P4 pads its 9-pixel rows to 2 bytes, and P6 with
    // maximum 65535 takes 2 * 3 * 2 = 12 bytes. The JPEG is the exception, ending inside its first
    // segment.
    return {png(5, 3, 2, 3),
            png(7, 2, 0, 1),
            png(4, 4, 3, 1),
            png(3, 2, 6, 4),
            text("P1\n3 2\n1 0 1\n0 1 0\n"),
            text("P2 3 1 255 0 128 255\n"),
            text("P3 2 1 255 255 0 0 0 0 255\n"),
            fixtures::concat({text("P4\n9 2\n"), Bytes{0xAA, 0x80, 0x55, 0x00}}),
            fixtures::concat({text("P5 3 2 255\n"), Bytes{1, 2, 3, 4, 5, 6}}),
            fixtures::concat({text("P6 2 1 65535\n"), Bytes(12, 0x7F)}),
            fixtures::concat({text("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\n"
                                   "TUPLTYPE RGB_ALPHA\nENDHDR\n"),
                              Bytes{255, 0, 0, 128, 0, 255, 0, 255}}),
            tiff(),
            Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0}};
}

bool write(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first so that the file is closed even after a short write; its result counts
    // because buffered bytes may fail only then.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    // Parameter bytes of each target, in the layout its source describes.
    const struct {
        const char* target;
        // Each set must be as long as the parameter block its target takes from the end of the
        // input, 9 bytes for save and 1 for readers; otherwise bytes of the file would be read as
        // parameters.
        std::vector<Bytes> params;
    } targets[] = {
        {"info", {{1, 0, 0, 0, 0}, {2, 0, 0, 0, 1}, {0xFF, 0xFF, 0, 0, 1}}},
        {"load",
         {{1, 0, 0, 0, 0, 16, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0},
          {2, 0, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0},
          {1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 4, 0, 16, 0, 13, 0},
          {3, 0, 0, 0, 100, 0, 0, 0, 0, 0x85, 0, 0, 0, 0, 0, 0}}},
        {"save",
         {{0x09, 2, 0, 0, 0, 0, 5, 3, 0},
          {0x0A, 1, 0, 0, 0, 1, 4, 2, 0},
          {0x0C, 2, 0, 0, 0, 2, 9, 3, 0},
          {0x08, 5, 0, 0, 0, 3, 6, 2, 1},
          {0x01, 1, 0, 0, 0, 0, 8, 1, 2}}},
        {"delete", {{1, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}, {3, 0, 0, 0}}},
        {"neighbours",
         {{0, 1, 0x25, 1, 2, 0x4E, 3, 1, 0, 2, 9, 0xC3}, {3, 2, 0, 0, 1, 7, 1, 1, 2, 3, 3, 0}}},
        {"readers", {{0}, {1}, {2}, {3}}},
    };
    int n = 0;
    for (const auto& t : targets) {
        const std::string sub = dir + "/" + t.target;
        // Results are ignored because the directories may already exist; if one could not be made,
        // the first write() into it fails. The parent of DIR must exist.
        mkdir(dir.c_str(), 0755);
        mkdir(sub.c_str(), 0755);
        int i = 0;
        const bool readers = std::string(t.target) == "readers";
        for (const Bytes& f : readers ? pictures() : files())
            for (const Bytes& p : t.params) {
                // Numbers restart for each target, with parameter sets varying fastest: with
                // save's five sets, seed7 is the second file with the third set. A rerun
                // overwrites the same names.
                if (!write(sub + "/seed" + std::to_string(i++), fixtures::concat({f, p}))) {
                    std::perror(sub.c_str());
                    return 1;
                }
                ++n;
            }
    }
    std::printf("%d seeds in %s\n", n, dir.c_str());
    return 0;
}
