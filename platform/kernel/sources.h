// sources.h - files the stand-in kernels read without opening a name of the
// system: a block of memory, or a reader that the host calls for each
// range. A service of the stand-in kernels for hosts, beside the ten the
// module uses; the module opens such a file with krnOpenFile as it opens any
// other, and reads and seeks it with the calls it always makes.
//
// A kernel file's name is a string the kernel allocates: it is that file by
// its address, not by its text, so no name a host passes (a path, whatever
// its bytes) is ever taken for one. Its text is empty, which no system opens,
// so a kernel file's name that outlives its file is no path either.
#pragma once

#include "kernel/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads up to Count bytes at Offset into Buffer. Returns the count read (0
 * at or past the end), or minus the system's error number (-EIO) when the
 * bytes cannot be had. Called from any thread that reads the file. */
typedef int32_t(QX_CALL* KrnReadAt)(void* Context, uint64_t Offset, void* Buffer, uint32_t Count);

/* A read-only file of Size bytes read through ReadAt with Context. Returns
 * its name, or null (the reason in krnLastError) when none can be made. Each
 * krnOpenFile of the name gives a handle of its own position; an open for
 * writing, creating or truncating fails with EROFS. */
QXKRN_API const char* QX_CALL krnCreateReaderFile(KrnReadAt ReadAt, void* Context, uint64_t Size);
/* A read-only file over Size bytes at Data, which the kernel borrows: they
 * stay unchanged until krnDestroyFile and the close of every handle. */
QXKRN_API const char* QX_CALL krnCreateMemoryFile(const void* Data, uint64_t Size);
/* Forgets the name: it opens nothing from now on. Handles opened through it
 * read on until they are closed. Names the kernel did not make are ignored. */
QXKRN_API void QX_CALL krnDestroyFile(const char* Name);

#ifdef __cplusplus
}
#endif
