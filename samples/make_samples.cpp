// make_samples.cpp - writes the bundled sample pages: small pictures at 1 bit,
// 4 bits in one plane and in four planes, 8 bits with a 256-colour trailer,
// 24 bits in three planes, and a DCX file of several pages. It writes the
// files itself, byte by byte, so that the samples do not depend on the code
// they are used to try.
//
//   qxpcx_make_samples DIR
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Run-length codes one plane-row: runs of up to 63 equal bytes as a count
// byte 0xC0 + n and the value; single bytes below 0xC0 as themselves.
// The generator keeps its own coder, apart from the module's saver and from
// the tests' reference: the samples are the loader's files from an
// independent writer, so no fault shared with the code under test can make
// them agree with it.
void encode(const Bytes& row, Bytes& out) {
    for (size_t i = 0; i < row.size();) {
        size_t n = 1;
        while (i + n < row.size() && n < 63 && row[i + n] == row[i]) ++n;
        if (n > 1 || row[i] >= 0xC0) out.push_back(uint8_t(0xC0 + n));
        out.push_back(row[i]);
        i += n;
    }
}

struct Rgb {
    uint8_t r, g, b;
};

// A page: its geometry, palette and the value of each pixel (a palette index,
// or 0xRRGGBB for 24-bit pages).
struct Page {
    int width, height, bitsPerPlane, planes;
    std::vector<Rgb> palette;  // 2 or 16 in the header, 256 in the trailer
    std::function<uint32_t(int, int)> pixel;
    int dpi = 96;
};

Bytes pcx(const Page& p) {
    const int bitsPerPixel = p.bitsPerPlane * p.planes;
    int stride = (p.width * p.bitsPerPlane + 7) / 8;
    stride += stride & 1;  // plane-rows are an even number of bytes
    Bytes b(128, 0);
    b[0] = 0x0A;
    b[1] = 5;
    b[2] = 1;
    b[3] = uint8_t(p.bitsPerPlane);
    put16(b, 8, uint32_t(p.width - 1));
    put16(b, 10, uint32_t(p.height - 1));
    put16(b, 12, uint32_t(p.dpi));
    put16(b, 14, uint32_t(p.dpi));
    if (bitsPerPixel <= 4) {
        for (size_t i = 0; i < p.palette.size() && i < 16; ++i) {
            b[16 + 3 * i] = p.palette[i].r;
            b[17 + 3 * i] = p.palette[i].g;
            b[18 + 3 * i] = p.palette[i].b;
        }
    }
    b[65] = uint8_t(p.planes);
    put16(b, 66, uint32_t(stride));
    put16(b, 68, 1);
    for (int y = 0; y < p.height; ++y) {
        for (int plane = 0; plane < p.planes; ++plane) {
            Bytes row(size_t(stride), 0);
            for (int x = 0; x < p.width; ++x) {
                const uint32_t v = p.pixel(x, y);
                if (bitsPerPixel == 24) {
                    row[size_t(x)] = uint8_t(v >> (16 - 8 * plane));
                } else if (p.planes > 1) {  // one bit of the index per plane
                    if (v >> plane & 1) row[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
                } else if (p.bitsPerPlane == 8) {
                    row[size_t(x)] = uint8_t(v);
                } else {
                    const int shift = 8 - p.bitsPerPlane - (x * p.bitsPerPlane) % 8;
                    row[size_t(x * p.bitsPerPlane / 8)] |= uint8_t(v << shift);
                }
            }
            encode(row, b);
        }
    }
    if (bitsPerPixel == 8) {
        b.push_back(0x0C);
        for (int i = 0; i < 256; ++i) {
            const Rgb c = i < int(p.palette.size()) ? p.palette[size_t(i)] : Rgb{0, 0, 0};
            b.insert(b.end(), {c.r, c.g, c.b});
        }
    }
    return b;
}

Bytes dcx(const std::vector<Bytes>& pages) {
    const size_t directory = 4 * (pages.size() + 2);
    Bytes b(directory, 0);
    put32(b, 0, 0x3ADE68B1u);
    for (size_t i = 0; i < pages.size(); ++i) {
        put32(b, 4 * (i + 1), uint32_t(b.size()));
        b.insert(b.end(), pages[i].begin(), pages[i].end());
    }
    return b;
}

const std::vector<Rgb> kEga = {{0, 0, 0},     {0, 0, 170},    {0, 170, 0},    {0, 170, 170},
                               {170, 0, 0},   {170, 0, 170},  {170, 85, 0},   {170, 170, 170},
                               {85, 85, 85},  {85, 85, 255},  {85, 255, 85},  {85, 255, 255},
                               {255, 85, 85}, {255, 85, 255}, {255, 255, 85}, {255, 255, 255}};

// A black disc on white, with a frame: 1 bit.
Page bilevel() {
    return {61, 41, 1, 1, {{0, 0, 0}, {255, 255, 255}}, [](int x, int y) {
                const int dx = x - 30, dy = y - 20;
                const bool frame = x == 0 || y == 0 || x == 60 || y == 40;
                return uint32_t(frame || dx * dx + dy * dy < 15 * 15 ? 0 : 1);
            }};
}

// Sixteen colour bars, wider at the top than at the bottom: 4 bits.
std::function<uint32_t(int, int)> bars(int width) {
    return [width](int x, int y) { return uint32_t((x * 16 / width + y / 8) % 16); };
}
Page nibbles() {
    return {50, 30, 4, 1, kEga, bars(50)};
}
Page fourPlanes() {
    return {53, 31, 1, 4, kEga, bars(53)};
}

// A colour wheel quantized to 256 palette entries: 8 bits.
Page indexed() {
    std::vector<Rgb> palette;
    for (int i = 0; i < 256; ++i)  // 8 levels of red and green, 4 of blue
        palette.push_back(
            {uint8_t((i >> 5) * 255 / 7), uint8_t((i >> 2 & 7) * 255 / 7), uint8_t((i & 3) * 85)});
    return {64, 48, 8, 1, palette, [](int x, int y) {
                return uint32_t((x * 8 / 64) << 5 | (y * 8 / 48) << 2 | ((x + y) / 28 & 3));
            }};
}

// A smooth gradient with a grey diagonal: 24 bits.
Page trueColour() {
    return {67, 45, 8, 3, {}, [](int x, int y) {
                if (std::abs(x - y) < 2) return uint32_t(0x808080);
                const uint32_t r = uint32_t(x * 255 / 66), g = uint32_t(y * 255 / 44);
                const uint32_t b = uint32_t(255 - (x + y) * 255 / 110);
                return r << 16 | g << 8 | b;
            }};
}

bool write(const std::string& name, const Bytes& bytes) {
    FILE* f = std::fopen(name.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qxpcx_make_samples DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const Bytes b1 = pcx(bilevel()), b4 = pcx(nibbles()), b4p = pcx(fourPlanes());
    const Bytes b8 = pcx(indexed()), b24 = pcx(trueColour());
    const struct {
        const char* name;
        Bytes bytes;
    } files[] = {{"bilevel-1bit.pcx", b1},    {"bars-4bit.pcx", b4},
                 {"bars-4planes.pcx", b4p},   {"wheel-8bit.pcx", b8},
                 {"gradient-24bit.pcx", b24}, {"album.dcx", dcx({b1, b4p, b8, b24})}};
    for (const auto& f : files) {
        if (!write(dir + "/" + f.name, f.bytes)) {
            std::fprintf(stderr, "qxpcx_make_samples: cannot write %s/%s\n", dir.c_str(), f.name);
            return 1;
        }
    }
    return 0;
}
