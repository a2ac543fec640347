// encoder.h - run-length coding of plane-rows and the output of one scanline.
#pragma once

#include <cstdint>

namespace qx {

// The longest run one count byte can carry.
constexpr int32_t kPcxMaxRun = 63;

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
// state is kept between calls.
int32_t pcxEncodeScanline(const uint8_t* source, int32_t length, uint8_t* output) noexcept;

// The same coding by one path each: pcxEncodeScanline takes the SSSE3 one
// where the processor has it (see pcx/cpu.h), else the plain one. Exposed
// so that tests run both on any machine that can.
int32_t pcxEncodeScanlinePlain(const uint8_t* source, int32_t length, uint8_t* output) noexcept;
int32_t pcxEncodeScanlineSsse3(const uint8_t* source, int32_t length, uint8_t* output) noexcept;

// Sample `plane` (0 to 2) of each of `width` pixels of three bytes at `row`
// into out[0, width), by one path each as above. Reads row[0, 3 x width).
void pcxSplitPlanePlain(const uint8_t* row, int32_t plane, int32_t width, uint8_t* out) noexcept;
void pcxSplitPlaneSsse3(const uint8_t* row, int32_t plane, int32_t width, uint8_t* out) noexcept;

// Codes and writes one scanline: for depths 1, 4 and 8 the first planeLength
// bytes of `row`; for depth 24 three plane-rows (red, green, blue) taken out
// of `width` pixels of three bytes each, through `planeBuffer` (planeLength
// bytes, whose bytes from `width` on are 0). One krnWriteFile call per
// plane-row. RESULT_SUCCESS, or RESULT_WRITE_FAILED at the first short write.
int32_t pcxWriteRow(int32_t file, const uint8_t* row, int32_t depth, int32_t width,
                    int32_t planeLength, uint8_t* planeBuffer, uint8_t* encodeBuffer) noexcept;

}  // namespace qx
