/*
 * Copies raw header bytes into typed fields without checking their values, and computes the
 * smallest plane-row that PlaneBytesPerLine is checked against.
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
    // A byte of 0x80 or above turns negative here; pcxPlaneRowBytes answers such a depth with 0.
    h.BitsPerPlane = static_cast<int8_t>(b[pcxoff::kBitsPerPlane]);
    h.XMin = loadS16(b + pcxoff::kXMin);
    h.YMin = loadS16(b + pcxoff::kYMin);
    h.XMax = loadS16(b + pcxoff::kXMax);
    h.YMax = loadS16(b + pcxoff::kYMax);
    h.HorizontalDpi = loadS16(b + pcxoff::kHorizontalDpi);
    h.VerticalDpi = loadS16(b + pcxoff::kVerticalDpi);
    std::memcpy(h.ColorMap, b + pcxoff::kColorMap, sizeof h.ColorMap);
    h.PlaneCount = static_cast<int8_t>(b[pcxoff::kPlaneCount]);
    h.PlaneBytesPerLine = loadS16(b + pcxoff::kPlaneBytesPerLine);
    return h;
}

int64_t pcxPlaneRowBytes(int32_t width, int32_t bitsPerPlane) noexcept {
    if (width <= 0 || bitsPerPlane <= 0) return 0;
    // Widening first keeps the product from overflowing 32 bits; 10 pixels of 1 bit give 17 / 8 =
    // 2 bytes.
    return (int64_t{width} * bitsPerPlane + 7) / 8;
}

}  // namespace qx
