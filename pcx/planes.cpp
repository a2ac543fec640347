#include "pcx/planes.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "pcx/bytes.h"
#include "pcx/layout.h"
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

void interleaveRest(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, uint32_t j, uint32_t n,
                    uint8_t* out) noexcept {
    for (; j < n; ++j) {
        uint8_t* o = out + 3 * static_cast<size_t>(j);
        o[0] = p0[j];
        o[1] = p1[j];
        o[2] = p2[j];
    }
}

#if QX_SSSE3_PATH
// For each 16-byte block of a group's 48 output bytes, the shuffle that takes
// each plane's bytes to their places in it (0x80: a zero, for the other
// planes' bytes).
struct alignas(16) InterleaveShuffles {
    uint8_t of[3][3][16];  // [block][plane][byte]
    constexpr InterleaveShuffles() : of() {
        for (uint32_t block = 0; block < 3; ++block)
            for (uint32_t plane = 0; plane < 3; ++plane)
                for (uint32_t t = 0; t < 16; ++t) {
                    const uint32_t at = 16 * block + t;
                    of[block][plane][t] = at % 3 == plane ? static_cast<uint8_t>(at / 3) : 0x80;
                }
    }
};
constexpr InterleaveShuffles kInterleave{};
#endif

#if QX_AVX512_PATH
// For each 64-byte block of a group's 192 output bytes: the two-plane
// permute's indices (red from 0 to 63, green from 64 up) and blue's, with
// the mask of the bytes that take blue.
struct alignas(64) InterleavePermutes {
    uint8_t redGreen[3][64];
    uint8_t blue[3][64];
    uint64_t blueBytes[3];
    constexpr InterleavePermutes() : redGreen(), blue(), blueBytes() {
        for (uint32_t block = 0; block < 3; ++block)
            for (uint32_t t = 0; t < 64; ++t) {
                const uint32_t at = 64 * block + t, pixel = at / 3, plane = at % 3;
                redGreen[block][t] = static_cast<uint8_t>(plane == 1 ? 64 + pixel : pixel);
                blue[block][t] = static_cast<uint8_t>(pixel);
                if (plane == 2) blueBytes[block] |= uint64_t{1} << t;
            }
    }
};
constexpr InterleavePermutes kPermutes{};
#endif

}  // namespace

// Byte interleave of three planes. With SSE2, 16 pixels at a time: the planes
// are unpacked into red, green, blue, 0 quads, and each pair of quads squeezed
// into 6 bytes; the two stores of a pair reach 2 bytes past it, which the
// pixels after the group overwrite, so the last group is left to the plain
// loop.
void pcxInterleaveBaseline(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, uint32_t n,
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
    interleaveRest(p0, p1, p2, j, n, out);
}

#if QX_SSSE3_PATH
static QX_TARGET_SSSE3 inline __m128i loadBlock(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// 16 pixels a step, 48 bytes in three stores, each the OR of one shuffle of
// each plane's 16 bytes; the last part by the plain loop.
QX_TARGET_SSSE3 void pcxInterleaveSsse3(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2,
                                        uint32_t n, uint8_t* out) noexcept {
    uint32_t j = 0;
    for (; j + 16 <= n; j += 16) {
        const __m128i r = loadBlock(p0 + j), g = loadBlock(p1 + j), b = loadBlock(p2 + j);
        __m128i* o = reinterpret_cast<__m128i*>(out + 3 * static_cast<size_t>(j));
        for (uint32_t block = 0; block < 3; ++block) {
            const __m128i rg =
                _mm_or_si128(_mm_shuffle_epi8(r, loadBlock(kInterleave.of[block][0])),
                             _mm_shuffle_epi8(g, loadBlock(kInterleave.of[block][1])));
            _mm_storeu_si128(
                o + block,
                _mm_or_si128(rg, _mm_shuffle_epi8(b, loadBlock(kInterleave.of[block][2]))));
        }
    }
    interleaveRest(p0, p1, p2, j, n, out);
}
#endif

#if QX_AVX512_PATH
// 64 pixels a step, 192 bytes in three stores, each a two-plane permute of
// red and green with blue permuted into its bytes under a mask; the last
// part the same through masked loads and stores, so that nothing past the n
// bytes of a plane is read and nothing past 3 n bytes written.
QX_TARGET_AVX512 void pcxInterleaveAvx512(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2,
                                          uint32_t n, uint8_t* out) noexcept {
    const __m512i rg0 = _mm512_load_si512(kPermutes.redGreen[0]),
                  rg1 = _mm512_load_si512(kPermutes.redGreen[1]),
                  rg2 = _mm512_load_si512(kPermutes.redGreen[2]);
    const __m512i b0 = _mm512_load_si512(kPermutes.blue[0]),
                  b1 = _mm512_load_si512(kPermutes.blue[1]),
                  b2 = _mm512_load_si512(kPermutes.blue[2]);
    const __mmask64 k0 = kPermutes.blueBytes[0], k1 = kPermutes.blueBytes[1],
                    k2 = kPermutes.blueBytes[2];
#define QX_INTERLEAVE_GROUP(r, g, b, out)                                                        \
    do {                                                                                         \
        (out)[0] = _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(r, rg0, g), k0, b0, b); \
        (out)[1] = _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(r, rg1, g), k1, b1, b); \
        (out)[2] = _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(r, rg2, g), k2, b2, b); \
    } while (0)
    uint32_t j = 0;
    __m512i o[3];
    for (; j + 64 <= n; j += 64) {
        const __m512i r = _mm512_loadu_si512(p0 + j), g = _mm512_loadu_si512(p1 + j),
                      b = _mm512_loadu_si512(p2 + j);
        QX_INTERLEAVE_GROUP(r, g, b, o);
        uint8_t* at = out + 3 * static_cast<size_t>(j);
        _mm512_storeu_si512(at, o[0]);
        _mm512_storeu_si512(at + 64, o[1]);
        _mm512_storeu_si512(at + 128, o[2]);
    }
    const uint32_t left = n - j;  // 0 to 63 pixels
    if (left == 0) return;
    const __mmask64 in = (uint64_t{1} << left) - 1;
    const __m512i r = _mm512_maskz_loadu_epi8(in, p0 + j), g = _mm512_maskz_loadu_epi8(in, p1 + j),
                  b = _mm512_maskz_loadu_epi8(in, p2 + j);
    QX_INTERLEAVE_GROUP(r, g, b, o);
#undef QX_INTERLEAVE_GROUP
    uint8_t* at = out + 3 * static_cast<size_t>(j);
    for (uint32_t block = 0, bytes = 3 * left; block < 3 && bytes > 0; ++block) {
        const uint32_t here = bytes < 64 ? bytes : 64;
        const __mmask64 keep = here == 64 ? ~uint64_t{0} : (uint64_t{1} << here) - 1;
        _mm512_mask_storeu_epi8(at + 64 * block, keep, o[block]);
        bytes -= here;
    }
}
#endif

namespace {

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
    const int32_t merge = pcxPageLayout(h).mergeProduct;
    const int64_t decoded = std::max<int64_t>(planes, pcxMergedPlanes(merge)) * rowBytes;
    const int64_t packed = planes * rowBytes + kRowSlack + (h.planeProduct() == 3 ? rowBytes : 0);
    return {decoded + kDecodeSlack,
            std::max({packed, pcxMergedBytesPerIndex(merge) * rowBytes, hostRow})};
}

void pcxAssemblePlanes(const uint8_t* decoded, int32_t planeBytes, int32_t count,
                       int32_t planeProduct, uint8_t* packed, PlaneInterleave interleave) noexcept {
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
