// make_seeds - writes the fuzz targets' seed corpora: small PCX pages of
// every kind, DCX files with full and short directories, and a few damaged
// files, each followed by the parameter bytes that its target reads.
//   make_seeds DIR   creates DIR/info, DIR/load, DIR/save and DIR/delete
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
    for (int y = 0; y < height; ++y)
        for (int i = 0; i < h.planes * h.bytesPerLine; ++i)
            raw.push_back(uint8_t((i / 3 + y) * 37));
    Bytes out = fixtures::concat({h.bytes(), h.encoding == 0 ? raw : fixtures::rle(raw)});
    if (trailer) {
        const Bytes t = fixtures::trailer([](int i) { return uint32_t(i * 0x010203); });
        out.insert(out.end(), t.begin(), t.end());
    }
    return out;
}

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
    out.push_back(fixtures::dcx({p[7], p[8], p[7]}, 20));
    out.push_back(fixtures::dcx({}, 8));
    out.push_back(Bytes{0xB1, 0x68, 0xDE, 0x3A});
    out.push_back(Bytes(127, 0x0A));
    out.push_back(Bytes{});
    Bytes truncated = p[5];
    truncated.resize(140);
    out.push_back(truncated);
    return out;
}

bool write(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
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
    };
    int n = 0;
    for (const auto& t : targets) {
        const std::string sub = dir + "/" + t.target;
        mkdir(dir.c_str(), 0755);
        mkdir(sub.c_str(), 0755);
        int i = 0;
        for (const Bytes& f : files())
            for (const Bytes& p : t.params) {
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
