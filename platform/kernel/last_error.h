// last_error.h - the operating system's reason for the last failed file
// service of the calling thread, a service of the stand-in kernels for hosts
// beside the ten the module uses. A host that gets a failure code from the
// module asks it why: a full disk, a read-only file system, a refused
// permission.
#pragma once

#include "kernel/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The system's error number (errno) of the calling thread's last file
 * service (open, close, read, write, seek) that failed, or 0 when none has
 * failed since the thread began or since krnClearLastError. A short read at
 * the end of a file is no failure. */
QXKRN_API int32_t QX_CALL krnLastError(void);
/* Forgets the calling thread's last error, before the calls to be examined. */
QXKRN_API void QX_CALL krnClearLastError(void);

#ifdef __cplusplus
}
#endif
