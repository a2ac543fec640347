// encoder.h - run-length coding of plane-rows, and the 24-bit plane split.
#pragma once

#include <cstdint>

#include "pcx/format.h"
#include "pcx/simd.h"

namespace qx {

// Bytes of one plane-row (the header's PlaneBytesPerLine) for a width and an
// output depth of 1, 4, 8 or 24: the bytes that hold one plane of the pixels,
// rounded up to an even count. 0 for a width of 0 or less. Computed in 64
// bits, so any int32_t width gives the true value (clamped to INT32_MAX).
int32_t pcxPlaneRowLength(int32_t width, int32_t depth) noexcept;

// Bytes of the encode buffer for a width: the worst case of one plane-row,
// 2 x width + 4.
uint32_t pcxEncodeBufferSize(int32_t width) noexcept;

// Codes `length` (at least 1) bytes of `source` into `output`, which has room
// for 2 x length bytes, and returns the number of bytes stored. Runs of 2 to
// 63 equal bytes become a count byte and the value; a single byte below 0xC0
// stands for itself, one of 0xC0 or above is coded as C1 and the value. No
// state is kept between calls. One function per instruction-set path (see
// pcx/simd.h); pcx/paths.h picks.
int32_t pcxEncodeScanlineBaseline(const uint8_t* source, int32_t length, uint8_t* output) noexcept;
// SSSE3, AVX2 and AVX-512: windows of 32, 32 and 64 bytes a step, with no
// branch per item.
#if QX_SSSE3_PATH
int32_t pcxEncodeScanlineSsse3(const uint8_t* source, int32_t length, uint8_t* output) noexcept;
#endif
#if QX_AVX2_PATH
int32_t pcxEncodeScanlineAvx2(const uint8_t* source, int32_t length, uint8_t* output) noexcept;
#endif
#if QX_AVX512_PATH
int32_t pcxEncodeScanlineAvx512(const uint8_t* source, int32_t length, uint8_t* output) noexcept;
#endif

// Sample `plane` (0 to 2) of each of `width` pixels of three bytes at `row`
// into out[0, width), by one path each as above. Reads row[0, 3 x width).
void pcxSplitPlaneBaseline(const uint8_t* row, int32_t plane, int32_t width, uint8_t* out) noexcept;
#if QX_SSSE3_PATH
void pcxSplitPlaneSsse3(const uint8_t* row, int32_t plane, int32_t width, uint8_t* out) noexcept;
void pcxSplitPlaneAvx512(const uint8_t* row, int32_t plane, int32_t width, uint8_t* out) noexcept;
#endif

}  // namespace qx
