#include "pcx/planes.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "pcx/bytes.h"
#include "pcx/simd.h"

namespace qx {

namespace {

// For a plane byte, its 8 pixel bits placed where bit 0 of each 4-bit pixel
// goes in the 4 output bytes (read as a little-endian word): pixel q, from
// bit 7 - q, lands in output byte q / 2, high nibble for even q.
constexpr std::array<uint32_t, 256> makeSpread() {
    std::array<uint32_t, 256> t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t w = 0;
        for (uint32_t q = 0; q < 8; ++q)
            if (b & (0x80u >> q)) w |= 1u << (8 * (q / 2) + (q % 2 == 0 ? 4 : 0));
        t[b] = w;
    }
    return t;
}
constexpr std::array<uint32_t, 256> kSpread = makeSpread();

void mergeBits(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, const uint8_t* p3,
               uint32_t n, uint8_t* out) noexcept {
    for (uint32_t j = 0; j < n; ++j) {
        uint32_t w = kSpread[p0[j]] | kSpread[p1[j]] << 1 | kSpread[p2[j]] << 2;
        if (p3) w |= kSpread[p3[j]] << 3;
        storeU32(out + 4 * static_cast<size_t>(j), w);
    }
}

// Byte interleave of three planes. With SSE2, 16 pixels at a time: the planes
// are unpacked into red, green, blue, 0 quads, and each pair of quads squeezed
// into 6 bytes; the two stores of a pair reach 2 bytes past it, which the
// pixels after the group overwrite, so the last group is left to the plain
// loop.
void interleave(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, uint32_t n,
                uint8_t* out) noexcept {
    uint32_t j = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i first = _mm_set1_epi64x(0xFFFFFF);
    const __m128i second = _mm_set1_epi64x(0xFFFFFF000000);
    auto load = [](const uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    for (; j + 16 < n; j += 16) {
        const __m128i r = load(p0 + j), g = load(p1 + j), b = load(p2 + j);
        const __m128i rgLow = _mm_unpacklo_epi8(r, g), rgHigh = _mm_unpackhi_epi8(r, g);
        const __m128i bLow = _mm_unpacklo_epi8(b, zero), bHigh = _mm_unpackhi_epi8(b, zero);
        const __m128i quads[4] = {_mm_unpacklo_epi16(rgLow, bLow), _mm_unpackhi_epi16(rgLow, bLow),
                                  _mm_unpacklo_epi16(rgHigh, bHigh),
                                  _mm_unpackhi_epi16(rgHigh, bHigh)};
        uint8_t* o = out + 3 * static_cast<size_t>(j);
        for (const __m128i& q : quads) {
            const __m128i six =
                _mm_or_si128(_mm_and_si128(q, first), _mm_and_si128(_mm_srli_epi64(q, 8), second));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o), six);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 6), _mm_unpackhi_epi64(six, six));
            o += 12;
        }
    }
#endif
    for (; j < n; ++j) {
        uint8_t* o = out + 3 * static_cast<size_t>(j);
        o[0] = p0[j];
        o[1] = p1[j];
        o[2] = p2[j];
    }
}

constexpr int64_t kDecodeSlack = 8;  // bytes beyond the plane-rows in the decode buffer
constexpr int64_t kRowSlack = 20;    // ... beyond the row in the packed-row and row buffers

}  // namespace

ScanlineSizes pcxScanlineSizes(const PcxHeader& h, int32_t bytesPerLine) noexcept {
    const int64_t planes = h.PlaneCount;
    const int64_t planeBytes = h.PlaneBytesPerLine;
    const int64_t hostRow = std::max<int64_t>(bytesPerLine, 0);
    if (planes <= 1) {
        const int64_t formula =
            std::max(planes * bytesPerLine + kRowSlack, planes * planeBytes + kRowSlack);
        const int64_t widened = h.twoBitPixels() ? 2 * planeBytes : 0;
        return {std::max({formula, planeBytes, widened, hostRow, kRowSlack}), 0};
    }
    const int64_t rowBytes = std::max<int64_t>(planeBytes, 0);
    const int32_t merge = pcxMergeProduct(h);
    const int64_t decoded = std::max<int64_t>(planes, pcxMergedPlanes(merge)) * rowBytes;
    const int64_t packed = planes * rowBytes + kRowSlack + (h.planeProduct() == 3 ? rowBytes : 0);
    return {decoded + kDecodeSlack,
            std::max({packed, pcxMergedBytesPerIndex(merge) * rowBytes, hostRow})};
}

void pcxAssemblePlanes(const uint8_t* decoded, int32_t planeBytes, int32_t count,
                       int32_t planeProduct, uint8_t* packed) noexcept {
    if (count <= 0) return;
    const uint32_t n = static_cast<uint32_t>(count);
    const size_t stride = static_cast<size_t>(planeBytes);
    const uint8_t* p0 = decoded;
    const uint8_t* p1 = decoded + stride;
    const uint8_t* p2 = decoded + 2 * stride;
    if (planeProduct == 3 || planeProduct == 4) {
        mergeBits(p0, p1, p2, planeProduct == 4 ? decoded + 3 * stride : nullptr, n, packed);
        return;
    }
    interleave(p0, p1, p2, n, packed);
}

void pcxWidenTwoBitPixels(uint8_t* row, int32_t planeBytes) noexcept {
    if (planeBytes <= 0) return;
    const size_t n = static_cast<size_t>(planeBytes);
    for (size_t j = 0; j < n; ++j) {
        const uint32_t b = row[n + j];
        row[2 * j] = static_cast<uint8_t>((b >> 2 & 0x30) | (b >> 4 & 0x03));
        row[2 * j + 1] = static_cast<uint8_t>((b << 2 & 0x30) | (b & 0x03));
    }
}

}  // namespace qx
