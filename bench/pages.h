// pages.h - the benchmark's own pages: four kinds of 8000 x 6000 page, made
// deterministically in memory, and written as PCX files by a plain coder of
// the benchmark's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

enum class Kind { Photo, Document, Fax, Drawing };
constexpr Kind kKinds[] = {Kind::Photo, Kind::Document, Kind::Fax, Kind::Drawing};

const char* kindName(Kind kind);

// One page as a host holds it: rows of `depth` bits per pixel, packed as the
// loader delivers them (24-bit pixels red, green, blue; 4-bit pixels two per
// byte, left one high; 1-bit pixels eight per byte, left one in bit 7), each
// row `rowBytes` bytes, padded to 4 bytes as the stand-in kernel pads.
struct Image {
    Kind kind = Kind::Photo;
    int32_t width = 0, height = 0, depth = 0;
    int32_t rowBytes = 0;
    std::vector<uint8_t> pixels;   // rowBytes x height
    std::vector<uint8_t> palette;  // red, green, blue triples: 2, 16 or 256 of them
    const uint8_t* row(int32_t y) const { return pixels.data() + size_t(y) * size_t(rowBytes); }
    // Bytes of decoded data: what a host receives of one page.
    uint64_t decodedBytes() const {
        return (uint64_t(width) * uint64_t(depth) + 7) / 8 * uint64_t(height);
    }
};

Image makePage(Kind kind, int32_t width, int32_t height);

// The page as a PCX file: photo as three planes of 8 bits, document as one
// 8-bit plane with a 256-colour trailer, fax as one 1-bit plane, drawing as
// four 1-bit planes.
struct PcxLayout {
    int32_t planes = 1, bitsPerPlane = 8, planeBytes = 0;
};
PcxLayout pcxLayout(const Image& image);
std::vector<uint8_t> writePcx(const Image& image);

// The plane-rows of one scanline, plane after plane, as the file stores them
// (planeBytes each, the padding byte 0).
void splitPlanes(const Image& image, int32_t y, uint8_t* planeRows);

}  // namespace bench
