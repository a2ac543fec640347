// file_seek.h - krnSeekFile over a system's 64-bit seek, for both stand-in
// kernels.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "kernel/kernel.h"
#include "platform/kernel/note_error.h"

namespace qx {

// The offset counts unsigned from the start, and signed from the end; a
// position that does not fit 32 bits is a failure (-1).
template <class SystemSeek>
int32_t kernelSeek(uint32_t offset, int32_t origin, SystemSeek systemSeek) {
    const bool fromEnd = origin == KRN_SEEK_END;
    const int64_t at = fromEnd ? int64_t(int32_t(offset)) : int64_t(offset);
    const int64_t pos = systemSeek(at, fromEnd ? SEEK_END : SEEK_SET);
    if (pos < 0) {
        const int error = errno;
        noteKernelError(error);
        // A position before the start is the caller's to avoid; any other
        // failure is the system's.
        if (error != EINVAL) noteTransferError(error);
        return -1;
    }
    if (pos > int64_t(UINT32_MAX)) {
        noteKernelError(EOVERFLOW);
        return -1;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(pos));
}

}  // namespace qx
