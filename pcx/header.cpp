/*
 * Turns the raw header bytes into a PcxHeader and derives layout facts from its fields. Parsing
 * rejects nothing, so implausible values reach the helpers, which are pure functions that answer
 * for every input.
 */
#include "pcx/header.h"

#include <cstring>

#include "pcx/bytes.h"

namespace qx {

PcxHeader PcxHeader::parse(const uint8_t* b) {
    PcxHeader h;
    h.Manufacturer = b[pcxoff::kManufacturer];
    h.Version = b[pcxoff::kVersion];
    h.Encoding = b[pcxoff::kEncoding];
    h.BitsPerPlane = static_cast<int8_t>(b[pcxoff::kBitsPerPlane]);
    h.XMin = loadS16(b + pcxoff::kXMin);
    h.YMin = loadS16(b + pcxoff::kYMin);
    h.XMax = loadS16(b + pcxoff::kXMax);
    h.YMax = loadS16(b + pcxoff::kYMax);
    h.HorizontalDpi = loadS16(b + pcxoff::kHorizontalDpi);
    h.VerticalDpi = loadS16(b + pcxoff::kVerticalDpi);
    std::memcpy(h.ColorMap, b + pcxoff::kColorMap, sizeof h.ColorMap);
    // A byte of 0x80 or above turns negative here, and so can the plane product.
    h.PlaneCount = static_cast<int8_t>(b[pcxoff::kPlaneCount]);
    h.PlaneBytesPerLine = loadS16(b + pcxoff::kPlaneBytesPerLine);
    return h;
}

PageDepth pcxPageDepth(int32_t planeProduct) noexcept {
    switch (planeProduct) {
        case 1:
            return {1, 2};
        case 2:
        case 3:
        case 4:
            return {4, 16};
        case 8:
            return {8, 256};
        // Also takes 0, negative and odd products, so a result of 24 does not prove a known
        // layout.
        default:
            return {24, 0};
    }
}

bool pcxKnownLayout(int32_t planes, int32_t bits) noexcept {
    switch (planes) {
        case 1:
            return bits == 1 || bits == 2 || bits == 4 || bits == 8;
        case 2:
        case 3:
        case 4:
            // Two 8-bit planes are refused, though their product of 16 would get a depth of 24.
            return bits == 1 || (bits == 8 && planes >= 3);
        default:
            return false;
    }
}

int64_t pcxPlaneRowBytes(int32_t width, int32_t bitsPerPlane) noexcept {
    if (width <= 0 || bitsPerPlane <= 0) return 0;
    // Rounds up to whole bytes: 10 pixels of 1 bit give 17 / 8 = 2.
    return (int64_t{width} * bitsPerPlane + 7) / 8;
}

int32_t pcxMergeProduct(const PcxHeader& h) noexcept {
    return h.PlaneCount == 2 && h.BitsPerPlane == 1 ? 4 : h.planeProduct();
}

}  // namespace qx
