// header.h - the 128-byte PCX page header as the probe and the loader read
// it (what its planes and bits make of a page: pcx/layout.h).
#pragma once

#include <cstdint>

#include "pcx/format.h"

namespace qx {

// The header's fields as the probe and the loader read them: 8-bit and 16-bit
// fields sign-extended, where the format makes them signed.
struct PcxHeader {
    uint8_t Manufacturer;
    uint8_t Version;
    uint8_t Encoding;
    int8_t BitsPerPlane;
    int16_t XMin, YMin, XMax, YMax;
    int16_t HorizontalDpi, VerticalDpi;
    uint8_t ColorMap[48];
    int8_t PlaneCount;
    int16_t PlaneBytesPerLine;

    static PcxHeader parse(const uint8_t* bytes);

    // XMax - XMin + 1 and YMax - YMin + 1; cannot overflow 32 bits.
    int32_t width() const { return int32_t{XMax} - XMin + 1; }
    int32_t height() const { return int32_t{YMax} - YMin + 1; }
    // PlaneCount x BitsPerPlane as signed integers.
    int32_t planeProduct() const { return int32_t{PlaneCount} * BitsPerPlane; }
    // The rows are stored without run-length coding.
    bool stored() const { return Encoding == kPcxStoredEncoding; }
    // One plane of 2-bit pixels, which the loader widens to 4 bits.
    bool twoBitPixels() const { return PlaneCount == 1 && BitsPerPlane == 2; }
};

// The fewest bytes one plane-row of `width` pixels of `bitsPerPlane` bits
// takes (0 for no pixels): what PlaneBytesPerLine must reach.
int64_t pcxPlaneRowBytes(int32_t width, int32_t bitsPerPlane) noexcept;

}  // namespace qx
