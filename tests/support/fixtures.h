// fixtures.h - small builders for test files: PCX headers, coded rows,
// DCX directories.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "tests/support/reference.h"

namespace fixtures {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline uint32_t get32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}
inline uint32_t get16(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8;
}

// A PCX header; fields hold raw values, written as the file stores them.
struct Header {
    uint8_t manufacturer = 0x0A;
    uint8_t version = 5;
    uint8_t encoding = 1;
    uint8_t bitsPerPlane = 8;
    uint16_t xMin = 0, yMin = 0, xMax = 0, yMax = 0;
    uint16_t hDpi = 72, vDpi = 72;
    uint8_t colorMap[48] = {};
    uint8_t planes = 1;
    uint16_t bytesPerLine = 2;
    uint16_t paletteInfo = 1;

    // A window of width x height pixels from 0, 0.
    Header& size(int width, int height) {
        xMax = uint16_t(width - 1);
        yMax = uint16_t(height - 1);
        return *this;
    }
    Header& depth(int bits, int planeCount) {
        bitsPerPlane = uint8_t(bits);
        planes = uint8_t(planeCount);
        return *this;
    }
    Header& stride(int bytes) {
        bytesPerLine = uint16_t(bytes);
        return *this;
    }
    Header& colour(int i, uint8_t r, uint8_t g, uint8_t b) {
        colorMap[3 * i] = r;
        colorMap[3 * i + 1] = g;
        colorMap[3 * i + 2] = b;
        return *this;
    }

    Bytes bytes() const {
        Bytes b(128, 0);
        b[0] = manufacturer;
        b[1] = version;
        b[2] = encoding;
        b[3] = bitsPerPlane;
        put16(b, 4, xMin);
        put16(b, 6, yMin);
        put16(b, 8, xMax);
        put16(b, 10, yMax);
        put16(b, 12, hDpi);
        put16(b, 14, vDpi);
        for (int i = 0; i < 48; ++i) b[16 + i] = colorMap[i];
        b[65] = planes;
        put16(b, 66, bytesPerLine);
        put16(b, 68, paletteInfo);
        return b;
    }
};

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Run-length codes `raw` as one plane-row, as a plain encoder would.
inline Bytes rle(const Bytes& raw) {
    return reference::encode(raw);
}

// A 256-colour trailer: 0x0C, then entry i as red, green, blue.
template <typename F>
Bytes trailer(F rgbOf) {
    Bytes b{0x0C};
    for (int i = 0; i < 256; ++i) {
        uint32_t rgb = rgbOf(i);
        b.push_back(uint8_t(rgb >> 16));
        b.push_back(uint8_t(rgb >> 8));
        b.push_back(uint8_t(rgb));
    }
    return b;
}

// A DCX file whose directory takes `headerSize` bytes (magic, offsets,
// terminator, zero padding) followed by the pages back to back. The
// directory lists the pages in the order given by `order` (indices into
// pages), or in file order when it is empty.
inline Bytes dcx(const std::vector<Bytes>& pages, uint32_t headerSize = 4100,
                 std::vector<size_t> order = {}) {
    if (order.empty())
        for (size_t i = 0; i < pages.size(); ++i) order.push_back(i);
    Bytes out(headerSize, 0);
    std::vector<uint32_t> offsets;
    for (const Bytes& p : pages) {
        offsets.push_back(uint32_t(out.size()));
        out.insert(out.end(), p.begin(), p.end());
    }
    put32(out, 0, 0x3ADE68B1u);
    for (size_t i = 0; i < order.size() && 4 * (i + 2) <= headerSize; ++i)
        put32(out, 4 * (i + 1), offsets[order[i]]);
    return out;
}

}  // namespace fixtures
