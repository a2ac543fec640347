// writer.h - the output of one scanline: its plane-rows coded and written
// through a borrowed writer.
#pragma once

#include <cstdint>

#include "pcx/io.h"
#include "pcx/paths.h"

namespace qx {

// Codes and writes one scanline by `path`: for depths 1, 4 and 8 the first
// planeLength bytes of `row`; for depth 24 three plane-rows (red, green,
// blue) taken out of `width` pixels of three bytes each, through
// `planeBuffer` (planeLength bytes, whose bytes from `width` on are 0). One
// write per plane-row. False at the first write that falls short.
bool pcxWriteRow(const StreamWriter& out, const CodecPath& path, const uint8_t* row, int32_t depth,
                 int32_t width, int32_t planeLength, uint8_t* planeBuffer,
                 uint8_t* encodeBuffer) noexcept;

}  // namespace qx
