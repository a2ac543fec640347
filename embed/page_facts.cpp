// page_facts.cpp - the page's bounds and header fields, read from the file.
#include "embed/page_facts.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

namespace qxembed {
namespace {

constexpr uint32_t kDcxMagic = 0x3ADE68B1u;
constexpr uint32_t kDcxMaxPages = 1023;
constexpr uint32_t kHeaderSize = 128;
constexpr uint32_t kTrailerSize = 769;  // the 0x0C marker and 256 red, green, blue triples

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::vector<uint8_t> readAt(std::ifstream& in, uint64_t offset, size_t count) {
    std::vector<uint8_t> bytes(count, 0);
    in.clear();
    in.seekg(std::streamoff(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(count));
    bytes.resize(size_t(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

// The start and end of each page, as the directory (or the file size) gives them.
std::vector<std::pair<uint64_t, uint64_t>> pageBounds(std::ifstream& in, uint64_t size) {
    const std::vector<uint8_t> dir = readAt(in, 0, 4 * (kDcxMaxPages + 1));
    std::vector<uint32_t> offsets;
    if (dir.size() >= 4 && le32(dir.data()) == kDcxMagic) {
        for (size_t i = 1; i <= kDcxMaxPages && 4 * i + 4 <= dir.size(); ++i) {
            const uint32_t o = le32(&dir[4 * i]);
            if (!o) break;
            offsets.push_back(o);
        }
    } else {
        offsets.push_back(0);
    }
    std::vector<std::pair<uint64_t, uint64_t>> bounds;
    for (uint32_t start : offsets) {
        uint64_t end = size;
        for (uint32_t o : offsets)
            if (o > start && o < end) end = o;
        bounds.emplace_back(start, end);
    }
    return bounds;
}

qxpcx_palette_source paletteSource(const std::vector<uint8_t>& h, std::ifstream& in, uint64_t end) {
    const int32_t bits = int8_t(h[3]), planes = int8_t(h[65]);
    const int32_t product = bits * planes;
    if (product == 1)
        return std::memcmp(&h[16], &h[19], 3) == 0 ? QXPCX_PALETTE_BLACK_WHITE
                                                   : QXPCX_PALETTE_HEADER_2;
    if (product == 3 && h[1] == 4) return QXPCX_PALETTE_GENERATED_8;
    if (product >= 2 && product <= 4) return QXPCX_PALETTE_HEADER_16;
    if (product == 8) {
        if (end >= kTrailerSize) {
            const std::vector<uint8_t> marker = readAt(in, end - kTrailerSize, 1);
            if (marker.size() == 1 && marker[0] == 0x0C) return QXPCX_PALETTE_TRAILER;
        }
        return QXPCX_PALETTE_GREY_RAMP;
    }
    return QXPCX_PALETTE_NONE;
}

}  // namespace

PageFacts pageFacts(const std::string& path, uint32_t page) {
    PageFacts facts;
    std::ifstream in(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    const uint64_t size = uint64_t(std::max<std::streamoff>(in.tellg(), 0));
    const auto bounds = pageBounds(in, size);
    if (page < 1 || page > bounds.size()) return facts;
    facts.start = bounds[page - 1].first;
    facts.end = bounds[page - 1].second;
    const std::vector<uint8_t> h = readAt(in, facts.start, kHeaderSize);
    if (h.size() != kHeaderSize) return facts;
    facts.haveHeader = true;
    facts.version = h[1];
    facts.encoding = h[2];
    facts.bitsPerPlane = int8_t(h[3]);
    facts.planes = int8_t(h[65]);
    facts.palette = paletteSource(h, in, facts.end);
    return facts;
}

qxpcx_kind sniff(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> b = readAt(in, 0, 4);
    if (b.size() == 4 && le32(b.data()) == kDcxMagic) return QXPCX_KIND_DCX;
    if (!b.empty() && b[0] == 0x0A) return QXPCX_KIND_PCX;
    return QXPCX_KIND_OTHER;
}

}  // namespace qxembed
