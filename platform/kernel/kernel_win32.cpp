// kernel_win32.cpp - the file services of the stand-in kernel library
// QXKRN10N.dll on Windows, through the C runtime's descriptors;
// kernel_common.cpp has the others. The kernel's open flags and permission
// bits are the runtime's own _O_* and _S_* values and go through unchanged,
// but for the append bit.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "kernel/kernel.h"
#include "platform/kernel/file_seek.h"
#include "platform/kernel/note_error.h"
#include "platform/kernel/source_table.h"

static_assert(KRN_OPEN_READWRITE == _O_RDWR && KRN_OPEN_APPEND == _O_APPEND &&
                  KRN_OPEN_CREATE == _O_CREAT && KRN_OPEN_TRUNCATE == _O_TRUNC &&
                  KRN_OPEN_BINARY == _O_BINARY,
              "open flags are the runtime's");
static_assert(KRN_PERM_READ == _S_IREAD && KRN_PERM_WRITE == _S_IWRITE,
              "permission bits are the runtime's");

namespace {

// The runtime's _O_APPEND moves every write to the end of the file. The
// kernel's append value does not: writes land at the current position, since
// a multi-page save rewrites its directory at offset 0 of a file opened with
// it. Handles are not inherited by child processes.
int runtimeFlags(int32_t flags) {
    return (flags & ~KRN_OPEN_APPEND) | _O_NOINHERIT;
}

// Counts beyond what one runtime call takes are cut down; callers compare
// the count done with the count asked for.
unsigned runtimeCount(uint32_t count) {
    return count > INT32_MAX ? INT32_MAX : count;
}

}  // namespace

int32_t qx::reserveHandle() noexcept {
    return ::_open("NUL", _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

void qx::releaseHandle(int32_t handle) noexcept {
    ::_close(handle);
}

extern "C" {

int32_t QX_CALL krnOpenFile(const char* name, int32_t flags, int32_t permission) {
    if (!name) return -1;
    int32_t kernelFile;
    if (qx::openKernelFile(name, flags, kernelFile)) return kernelFile;
    const int fd = ::_open(name, runtimeFlags(flags), permission);
    if (fd < 0) qx::noteKernelError(errno);
    return fd;
}

int32_t QX_CALL krnCloseFile(int32_t file) {
    int32_t result;
    if (qx::closeKernelFile(file, result)) return result;
    if (::_close(file) == 0) return 1;
    qx::noteKernelError(errno);
    return -1;
}

int32_t QX_CALL krnReadFile(int32_t file, void* buffer, uint32_t count) {
    int32_t result;
    if (qx::readKernelFile(file, buffer, count, result)) return result;
    const int n = ::_read(file, buffer, runtimeCount(count));
    if (n < 0) {
        qx::noteKernelError(errno);
        qx::noteTransferError(errno);
    }
    return n;
}

// Write-through, as on POSIX (kernel_posix.cpp says why a close must not be
// left to carry a write).
int32_t QX_CALL krnWriteFile(int32_t file, const void* buffer, uint32_t count) {
    int32_t result;
    if (qx::writeKernelFile(file, result)) return result;
    const unsigned asked = runtimeCount(count);
    const int n = ::_write(file, buffer, asked);
    // The runtime reports a full disk as a short count, errno left as it was.
    const int error = n < 0 ? errno : unsigned(n) < asked ? ENOSPC : 0;
    if (error) {
        qx::noteKernelError(error);
        qx::noteTransferError(error);
    }
    return n;
}

int32_t QX_CALL krnSeekFile(int32_t file, uint32_t offset, int32_t origin) {
    int32_t result;
    if (qx::seekKernelFile(file, offset, origin, result)) return result;
    return qx::kernelSeek(offset, origin, [file](int64_t at, int whence) {
        return int64_t(::_lseeki64(file, at, whence));
    });
}

}  // extern "C"
