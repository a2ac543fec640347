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

/* The count of the calling thread's reads, writes and seeks that failed
 * since the thread began or since krnClearFailedTransfers, and in FirstError
 * (when not null) the system's error number of the first of them (EIO). A
 * seek to a position before the start or past what the 32-bit offsets name
 * is refused, not failed, and is not counted; neither is a short read at the
 * end. A host calls it after a module call that read or wrote: the module
 * may take a failed read for the end of the file. */
QXKRN_API uint32_t QX_CALL krnFailedTransfers(int32_t* FirstError);
QXKRN_API void QX_CALL krnClearFailedTransfers(void);

#ifdef __cplusplus
}
#endif
