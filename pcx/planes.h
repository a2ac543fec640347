// planes.h - merging the plane-rows of one scanline into packed pixels.
#pragma once

#include <cstdint>

#include "pcx/header.h"

namespace qx {

// Bytes one merge reads from each plane per byte index, by plane product:
// products 3 and 4 are bit merges into 4-bit pixels (4 output bytes per
// byte index), every other product a byte interleave of planes 0 to 2 (3).
constexpr int32_t pcxMergedPlanes(int32_t planeProduct) {
    return planeProduct == 4 ? 4 : 3;
}
constexpr int32_t pcxMergedBytesPerIndex(int32_t planeProduct) {
    return planeProduct == 3 || planeProduct == 4 ? 4 : 3;
}

// Merges one scanline. `decoded` holds plane p's row at offset
// p x planeBytes; `count` bytes of each plane are merged (the decoder's count
// for the scanline's last plane). Writes count x pcxMergedBytesPerIndex bytes
// to `packed` and leaves the rest of it alone; nothing when count <= 0.
// Reads planes 0 to pcxMergedPlanes - 1: the caller's buffers must hold that
// many plane-rows and that many output bytes.
//   product 3: pixel value = b0 + 2 b1 + 4 b2 (values 0 to 7)
//   product 4: pixel value = b0 + 2 b1 + 4 b2 + 8 b3
//   other:     bytes plane0[j], plane1[j], plane2[j] for each j
// Bit merge: byte j of each plane holds 8 pixels, leftmost in bit 7; they
// become output bytes 4j to 4j + 3, two per byte, the left one high.
// The scanline buffers a page's rows are decoded and merged in, sized in
// 64 bits from the signed header fields and the bitmap's BytesPerLine. Each
// is at least the format's size for it and at least what its users touch:
// the decoder writes PlaneBytesPerLine bytes per plane-row, a merge reads and
// writes the planes and bytes of pcxMergedPlanes and pcxMergedBytesPerIndex,
// and a host reads BytesPerLine bytes of every row it is given.
// One plane of 2-bit pixels is decoded into the second half of its row
// buffer's first 2 x PlaneBytesPerLine bytes and widened into the first.
struct ScanlineSizes {
    int64_t decode;  // decode buffer (multi-plane) or row buffer (single plane)
    int64_t packed;  // packed-row buffer (multi-plane only)
};
ScanlineSizes pcxScanlineSizes(const PcxHeader& h, int32_t bytesPerLine) noexcept;

// The byte interleave of three planes of n bytes into n pixels of three
// bytes, by instruction set (chosen with the codec's path): writes exactly
// 3 n bytes and reads exactly n of each plane.
using PlaneInterleave = void (*)(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2,
                                 uint32_t n, uint8_t* out) noexcept;
void pcxInterleaveBaseline(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, uint32_t n,
                           uint8_t* out) noexcept;
void pcxInterleaveSsse3(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, uint32_t n,
                        uint8_t* out) noexcept;
void pcxInterleaveAvx512(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, uint32_t n,
                         uint8_t* out) noexcept;

// `interleave` does the byte interleave ("other" above).
void pcxAssemblePlanes(const uint8_t* decoded, int32_t planeBytes, int32_t count,
                       int32_t planeProduct, uint8_t* packed,
                       PlaneInterleave interleave = pcxInterleaveBaseline) noexcept;

// Widens a plane-row of 2-bit pixels (4 a byte, leftmost in bits 7 and 6),
// held at row[planeBytes, 2 x planeBytes), into 4-bit pixels (2 a byte,
// leftmost high) at row[0, 2 x planeBytes). Each input byte is read before
// the two bytes made of it are written, and those never reach a byte still
// to be read.
void pcxWidenTwoBitPixels(uint8_t* row, int32_t planeBytes) noexcept;

}  // namespace qx
