// note_error.h - how the stand-in kernels' file services record a failure
// for krnLastError (last_error.h).
#pragma once

namespace qx {

// Keeps `error` as the calling thread's last error.
void noteKernelError(int error) noexcept;
// Counts a read, write or seek that failed for `error`, for
// krnFailedTransfers: the system could not move the bytes asked for.
void noteTransferError(int error) noexcept;

}  // namespace qx
