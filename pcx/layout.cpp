#include "pcx/layout.h"

namespace qx {

namespace {

// The (planes, bits) pair as one switch label; both fields are signed bytes.
constexpr uint32_t pair(int32_t planes, int32_t bits) {
    return uint32_t(uint8_t(planes)) << 8 | uint8_t(bits);
}

constexpr bool signedByte(int32_t v) {
    return v >= INT8_MIN && v <= INT8_MAX;
}

// A page of no layout of the format: the loader goes by the plane product
// (a bitmap of 1 bit for 1, 4 for 2 to 4, 8 for 8, 24 for any other, and
// the merge that product selects), the probe reports the product with 2 and
// 3 widened to 4 and recognises only the depths 1, 4, 8 and 24.
PcxLayout byPlaneProduct(int32_t planes, int32_t bits) {
    const int32_t product = planes * bits;
    PcxLayout l{};
    l.known = false;
    l.mergeProduct = product;
    switch (product) {
        case 1:
            l.bitsPerPixel = 1;
            l.colours = 2;
            break;
        case 2:
        case 3:
        case 4:
            l.bitsPerPixel = 4;
            l.colours = 16;
            break;
        case 8:
            l.bitsPerPixel = 8;
            l.colours = 256;
            break;
        default:
            l.bitsPerPixel = 24;
            l.colours = 0;
            break;
    }
    l.probeBits = product == 2 || product == 3 ? 4 : product;
    l.probeAccepts = l.probeBits == 1 || l.probeBits == 4 || l.probeBits == 8 || l.probeBits == 24;
    l.eightColours = product == 3;
    return l;
}

}  // namespace

PcxLayout pcxPageLayout(int32_t planes, int32_t bits) noexcept {
    if (!signedByte(planes) || !signedByte(bits)) return byPlaneProduct(planes, bits);
    // {known, probe depth, probe accepts, bits per pixel, colours, merge, eight colours}
    switch (pair(planes, bits)) {
        case pair(1, 1):
            return {true, 1, true, 1, 2, 1, false};
        case pair(1, 2):  // 2-bit pixels, widened to 4 bits as the rows are decoded
            return {true, 4, true, 4, 16, 2, false};
        case pair(1, 4):
            return {true, 4, true, 4, 16, 4, false};
        case pair(1, 8):
            return {true, 8, true, 8, 256, 8, false};
        case pair(2, 1):  // bit-merged as four planes, planes 2 and 3 empty: pixels 0 to 3
            return {true, 4, true, 4, 16, 4, false};
        case pair(3, 1):  // pixels 0 to 7
            return {true, 4, true, 4, 16, 3, true};
        case pair(4, 1):
            return {true, 4, true, 4, 16, 4, false};
        case pair(3, 8):  // red, green, blue
            return {true, 24, true, 24, 0, 24, false};
        case pair(4, 8):  // red, green, blue and a fourth plane that the merge leaves out
            return {true, 24, true, 24, 0, 32, false};
        default:
            return byPlaneProduct(planes, bits);
    }
}

}  // namespace qx
