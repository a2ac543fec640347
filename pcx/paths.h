// paths.h - the codec's kernels by instruction set, and the one choice of
// them that an operation makes before its first row. Each path is a table
// of the three hot loops; adding an instruction set is a table here, its
// kernels in the coders' own sections, and a line in pcxChoosePath.
#pragma once

#include <cstdint>

#include "pcx/decoder.h"
#include "pcx/encoder.h"
#include "pcx/io.h"
#include "pcx/planes.h"
#include "pcx/simd.h"

namespace qx {

struct CodecPath {
    const char* name;
    int32_t (*decode)(uint8_t* destination, const StreamReader& source, int32_t count,
                      RleDecodeState& state) noexcept;
    int32_t (*encode)(const uint8_t* source, int32_t length, uint8_t* output) noexcept;
    void (*split)(const uint8_t* row, int32_t plane, int32_t width, uint8_t* out) noexcept;
    PlaneInterleave interleave;
};

// The build's baseline: SSE2 blocks on x86-64, 64-bit words where the target
// has no SSE2 (32-bit x86 by default, other processors).
inline constexpr CodecPath kBaselinePath{"baseline", pcxDecodeScanlineBaseline,
                                         pcxEncodeScanlineBaseline, pcxSplitPlaneBaseline,
                                         pcxInterleaveBaseline};
#if QX_SSSE3_PATH
inline constexpr CodecPath kSsse3Path{"ssse3", pcxDecodeScanlineSsse3, pcxEncodeScanlineSsse3,
                                      pcxSplitPlaneSsse3, pcxInterleaveSsse3};
#endif
// AVX2: its own decoder and encoder, SSSE3's plane split and interleave.
#if QX_AVX2_PATH
inline constexpr CodecPath kAvx2Path{"avx2", pcxDecodeScanlineAvx2, pcxEncodeScanlineAvx2,
                                     pcxSplitPlaneSsse3, pcxInterleaveSsse3};
#endif
// AVX-512 (BW, VBMI and VBMI2, with BMI2): its own decoder, plane split and
// interleave, and AVX2's coder, whose fixed stride codes as fast as the
// AVX-512 coder's compressions on photos and faxes and faster on documents
// (1.15x) and drawings (1.07x) on the processors measured (bench/README.md).
// The AVX-512 coder stays, tested against the references, for processors
// whose byte compression is faster.
#if QX_AVX512_PATH
inline constexpr CodecPath kAvx512Path{"avx512", pcxDecodeScanlineAvx512, pcxEncodeScanlineAvx2,
                                       pcxSplitPlaneAvx512, pcxInterleaveAvx512};
#endif

// The fastest path this processor runs.
inline const CodecPath& pcxChoosePath() noexcept {
#if QX_AVX512_PATH
    if (simd::cpuHasAvx512()) return kAvx512Path;
#endif
#if QX_AVX2_PATH
    if (simd::cpuHasAvx2()) return kAvx2Path;
#endif
#if QX_SSSE3_PATH
    if (simd::cpuHasSsse3()) return kSsse3Path;
#endif
    return kBaselinePath;
}

// One scanline by the chosen path, for callers that decode or code a row
// on its own (tests, tools); an operation chooses once and keeps the path.
inline int32_t pcxDecodeScanline(uint8_t* destination, const StreamReader& source, int32_t count,
                                 RleDecodeState& state) noexcept {
    return pcxChoosePath().decode(destination, source, count, state);
}
inline int32_t pcxEncodeScanline(const uint8_t* source, int32_t length, uint8_t* output) noexcept {
    return pcxChoosePath().encode(source, length, output);
}

}  // namespace qx
