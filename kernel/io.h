// io.h - the kernel's file services as the operations use them: the checks
// every examined file operation makes (a write is done only when the kernel
// reports the whole count, a seek only when it lands on the position asked
// for), the seeks deliberately left unexamined, and the codec's reader and
// writer bound to a kernel file, one kernel call per codec call.
#pragma once

#include <cstdint>

#include "kernel/kernel.h"
#include "pcx/io.h"

namespace qx {

static_assert(kSeekFromStart == KRN_SEEK_SET && kSeekFromEnd == KRN_SEEK_END,
              "the codec's seek origins are the kernel's");

inline bool writeAll(int32_t file, const void* bytes, uint32_t count) noexcept {
    return krnWriteFile(file, bytes, count) == static_cast<int32_t>(count);
}

// -1 is the kernel's failure, never a position.
inline bool seekTo(int32_t file, uint32_t position) noexcept {
    const int32_t landed = krnSeekFile(file, position, KRN_SEEK_SET);
    return landed != -1 && static_cast<uint32_t>(landed) == position;
}

// A seek whose result is deliberately not examined: the reads that follow
// come up short or wrong when it missed, and those are checked.
inline void seekUnexamined(int32_t file, uint32_t position) noexcept {
    krnSeekFile(file, position, KRN_SEEK_SET);
}

namespace kernelio {

inline int32_t handleOf(void* context) noexcept {
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(context));
}
inline int32_t read(void* context, void* buffer, uint32_t count) noexcept {
    return krnReadFile(handleOf(context), buffer, count);
}
inline int32_t seek(void* context, uint32_t offset, int32_t origin) noexcept {
    return krnSeekFile(handleOf(context), offset, origin);
}
inline bool write(void* context, const void* bytes, uint32_t count) noexcept {
    return writeAll(handleOf(context), bytes, count);
}

}  // namespace kernelio

// The codec's reader and writer over a kernel file handle (carried in the
// context itself, so they stay valid as long as the handle does).
inline StreamReader kernelReader(int32_t file) noexcept {
    return {reinterpret_cast<void*>(static_cast<intptr_t>(file)), kernelio::read, kernelio::seek};
}
inline StreamWriter kernelWriter(int32_t file) noexcept {
    return {reinterpret_cast<void*>(static_cast<intptr_t>(file)), kernelio::write};
}

}  // namespace qx
