// io.h - the checks every examined file operation makes: a write is done
// only when the kernel reports the whole count, a seek only when it lands
// on the position asked for.
#pragma once

#include <cstdint>

#include "kernel/kernel.h"

namespace qx {

inline bool writeAll(int32_t file, const void* bytes, uint32_t count) noexcept {
    return krnWriteFile(file, bytes, count) == static_cast<int32_t>(count);
}

// -1 is the kernel's failure, never a position.
inline bool seekTo(int32_t file, uint32_t position) noexcept {
    const int32_t landed = krnSeekFile(file, position, KRN_SEEK_SET);
    return landed != -1 && static_cast<uint32_t>(landed) == position;
}

}  // namespace qx
