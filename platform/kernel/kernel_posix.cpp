// kernel_posix.cpp - the file services of the stand-in kernel library
// QXKRN10N on POSIX systems; kernel_common.cpp has the others.

// File offsets are unsigned 32-bit values: seeks up to 4 GiB must work in
// 32-bit builds too, where off_t is otherwise 32 bits wide and signed.
#define _FILE_OFFSET_BITS 64
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kernel/kernel.h"
#include "platform/kernel/file_seek.h"
#include "platform/kernel/note_error.h"
#include "platform/kernel/source_table.h"

namespace {

// The kernel's open flags mapped to the system's. The append value is not
// passed on: writes must land at the current position, since a multi-page
// save rewrites its directory at offset 0 of a file opened for appending.
int systemFlags(int32_t flags) {
    int out = (flags & KRN_OPEN_READWRITE) ? O_RDWR : O_RDONLY;
    if (flags & KRN_OPEN_CREATE) out |= O_CREAT;
    if (flags & KRN_OPEN_TRUNCATE) out |= O_TRUNC;
    return out | O_CLOEXEC;
}

// Write permission means read and write: files stay readable by their owner.
mode_t systemMode(int32_t permission) {
    mode_t mode = 0;
    if (permission & KRN_PERM_READ) mode |= 0444;
    if (permission & KRN_PERM_WRITE) mode |= 0666;
    return mode;
}

}  // namespace

int32_t qx::reserveHandle() noexcept {
    int fd;
    do {
        fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void qx::releaseHandle(int32_t handle) noexcept {
    ::close(handle);
}

extern "C" {

int32_t QX_CALL krnOpenFile(const char* name, int32_t flags, int32_t permission) {
    if (!name) return -1;
    int32_t kernelFile;
    if (qx::openKernelFile(name, flags, kernelFile)) return kernelFile;
    int fd;
    do {
        fd = ::open(name, systemFlags(flags), systemMode(permission));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) qx::noteKernelError(errno);
    return fd;
}

int32_t QX_CALL krnCloseFile(int32_t file) {
    int32_t result;
    if (qx::closeKernelFile(file, result)) return result;
    if (::close(file) == 0) return 1;
    qx::noteKernelError(errno);
    return -1;
}

int32_t QX_CALL krnReadFile(int32_t file, void* buffer, uint32_t count) {
    int32_t result;
    if (qx::readKernelFile(file, buffer, count, result)) return result;
    if (count > INT32_MAX) count = INT32_MAX;
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = ::read(file, static_cast<char*>(buffer) + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            qx::noteKernelError(errno);
            qx::noteTransferError(errno);
            return done ? static_cast<int32_t>(done) : -1;
        }
        if (n == 0) break;
        done += static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(done);
}

// Write-through: every call goes to the system at once and its count is the
// system's. No buffering here, however small the writes (a save makes one per
// plane-row): krnCloseFile's result is not looked at by its callers, so a
// write deferred to the close could fail without anyone hearing of it.
int32_t QX_CALL krnWriteFile(int32_t file, const void* buffer, uint32_t count) {
    int32_t result;
    if (qx::writeKernelFile(file, result)) return result;
    if (count > INT32_MAX) count = INT32_MAX;
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = ::write(file, static_cast<const char*>(buffer) + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes nothing without an error has no room left.
            const int error = n < 0 ? errno : ENOSPC;
            qx::noteKernelError(error);
            qx::noteTransferError(error);
            return done ? static_cast<int32_t>(done) : -1;
        }
        done += static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(done);
}

int32_t QX_CALL krnSeekFile(int32_t file, uint32_t offset, int32_t origin) {
    int32_t result;
    if (qx::seekKernelFile(file, offset, origin, result)) return result;
    return qx::kernelSeek(offset, origin, [file](int64_t at, int whence) {
        return int64_t(::lseek(file, off_t(at), whence));
    });
}

}  // extern "C"
