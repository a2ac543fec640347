// note_error.h - how the stand-in kernels' file services record a failure
// for krnLastError (last_error.h).
#pragma once

namespace qx {

// Keeps `error` as the calling thread's last error.
void noteKernelError(int error) noexcept;

}  // namespace qx
