// header.h - the 128-byte PCX page header as the probe and the loader read
// it, and the depth a page loads at.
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

// The bitmap a page loads into, by plane product: its bits per pixel and
// the colours of its palette (0 for none).
struct PageDepth {
    int32_t bitsPerPixel;
    int32_t colours;
};
PageDepth pcxPageDepth(int32_t planeProduct) noexcept;

// Whether `planes` planes of `bitsPerPlane` bits is one of the format's
// layouts: one plane of 1, 2, 4 or 8 bits, two to four planes of 1 bit,
// three or four planes of 8 bits.
bool pcxKnownLayout(int32_t planes, int32_t bitsPerPlane) noexcept;

// The fewest bytes one plane-row of `width` pixels of `bitsPerPlane` bits
// takes (0 for no pixels): what PlaneBytesPerLine must reach.
int64_t pcxPlaneRowBytes(int32_t width, int32_t bitsPerPlane) noexcept;

// The plane merge a multi-plane page gets (see pcx/planes.h). Two 1-bit
// planes are bit-merged like four with planes 2 and 3 empty, which gives the
// 4-bit pixels 0 to 3 that the page's depth calls for; every other page gets
// the merge its plane product selects, planes that the page lacks reading
// as zero.
int32_t pcxMergeProduct(const PcxHeader& h) noexcept;

}  // namespace qx
