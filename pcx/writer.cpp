/*
 * Splits a 24-bit scanline one plane at a time, so that one plane buffer and one encode buffer
 * serve all three planes, while a row of any other depth is encoded straight from the caller's
 * memory.
 */
#include "pcx/writer.h"

namespace qx {

bool pcxWriteRow(const StreamWriter& out, const CodecPath& path, const uint8_t* row, int32_t depth,
                 int32_t width, int32_t planeLength, uint8_t* planeBuffer,
                 uint8_t* encodeBuffer) noexcept {
    const int planes = depth == 24 ? 3 : 1;
    for (int plane = 0; plane < planes; ++plane) {
        const uint8_t* source = row;
        if (depth == 24) {
            path.split(row, plane, width, planeBuffer);
            source = planeBuffer;
        }
        const int32_t coded = path.encode(source, planeLength, encodeBuffer);
        if (!out.write(out.context, encodeBuffer, static_cast<uint32_t>(coded))) return false;
    }
    return true;
}

}  // namespace qx
