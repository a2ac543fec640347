#include "pcx/planes.h"

#include <array>
#include <cstddef>

#include "pcx/bytes.h"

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

}  // namespace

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
    for (uint32_t j = 0; j < n; ++j) {
        uint8_t* o = packed + 3 * static_cast<size_t>(j);
        o[0] = p0[j];
        o[1] = p1[j];
        o[2] = p2[j];
    }
}

}  // namespace qx
