// source.cpp - the sources of open files: descriptors held from the open,
// memory and readers, as kernel files.
// Offsets of 64 bits in 32-bit builds too (pread past 2 GiB).
#define _FILE_OFFSET_BITS 64
#include "embed/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "embed/calls.h"
#include "kernel/kernel.h"
#include "platform/kernel/sources.h"

namespace qxembed {

thread_local int ioError = 0;
thread_local int callDepth = 0;

namespace {

// The innermost watch of this thread, the head of a chain linked through before_; null when none
// stands.
thread_local ReadWatch* watching = nullptr;

// Shows a read of `source` that did not fail, `asked` bytes at `offset` of
// which it gave `got`, to the thread's watch of it.
int32_t tell(const Source& source, uint64_t offset, uint32_t asked, const void* buffer,
             int32_t got) noexcept {
    // A failed read, or one of another source, is not shown. The count passes through unchanged,
    // so a reader can return the result of tell directly.
    ReadWatch* w = watching;
    if (w && got >= 0 && w->source() == &source)
        w->seen(offset, asked, static_cast<const uint8_t*>(buffer), uint32_t(got));
    return got;
}

// For example, 2 seconds and 5 nanoseconds give 2000000005.
int64_t nanoseconds(const struct timespec& t) {
    return int64_t(t.tv_sec) * 1000000000 + int64_t(t.tv_nsec);
}

// A kernel error number of a reader's failure: its own when it gave one.
int32_t failureOf(int64_t n) {
    // Only -4095 to -1 pass as error numbers; -5000 becomes -EIO, so the narrowing to 32 bits
    // never changes a value.
    return n < 0 && n > -4096 ? int32_t(n) : -EIO;
}

// The access time is left out: reading the file may move it, and unchanged() would then report a
// change.
Source::Identity identityOf(const struct stat& st) {
    Source::Identity id;
    id.device = uint64_t(st.st_dev);
    id.inode = uint64_t(st.st_ino);
    id.size = uint64_t(st.st_size);
    id.modified = nanoseconds(st.st_mtim);
    id.changed = nanoseconds(st.st_ctim);
    return id;
}

}  // namespace

ReadWatch::ReadWatch(const Source& source) : source_(&source), before_(watching) {
    watching = this;
}

// Watches must end in the reverse order of their making, on the thread that made them, or watching
// is left pointing at the wrong one.
ReadWatch::~ReadWatch() {
    watching = before_;
}

// Sets out only on success. On an earlier return the half-built source is destroyed, which closes
// its descriptor if one was opened.
qxpcx_result Source::ofPath(const char* path, std::unique_ptr<Source>& out) {
    std::unique_ptr<Source> s(new Source);
    s->path_ = s->absolute_ = path;
    if (path[0] != '/') {
        std::string folder(256, '\0');
        // getcwd reports ERANGE when the buffer is too short, so it doubles: 256, 512, 1024 and so
        // on.
        while (!::getcwd(&folder[0], folder.size())) {
            if (errno != ERANGE) return QXPCX_OPEN_FAILED;
            folder.resize(folder.size() * 2);
        }
        folder.resize(std::strlen(folder.c_str()));
        // The root already ends in a slash: "/" and "a.pcx" give "/a.pcx", while "/tmp" gives
        // "/tmp/a.pcx".
        s->absolute_ = folder + (folder == "/" ? "" : "/") + path;
    }
    do {
        // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so that the S_ISREG test
        // below can refuse it.
        s->fd_ = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (s->fd_ < 0 && errno == EINTR);
    if (s->fd_ < 0) return errno == ENOENT ? QXPCX_E_NO_FILE : QXPCX_OPEN_FAILED;
    struct stat st;
    if (::fstat(s->fd_, &st) != 0) return QXPCX_OPEN_FAILED;
    if (!S_ISREG(st.st_mode)) return QXPCX_E_NO_FILE;
    s->opened_ = identityOf(st);
    s->size_ = s->opened_.size;
    // The callback gets the object's own address, which moving the unique_ptr into out does not
    // change.
    s->name_ = krnCreateReaderFile(readAtFd, s.get(), s->size_);
    if (!s->name_) return QXPCX_NO_MEMORY;
    out = std::move(s);
    return QXPCX_OK;
}

qxpcx_result Source::ofMemory(const void* data, size_t size, std::unique_ptr<Source>& out) {
    std::unique_ptr<Source> s(new Source);
    s->size_ = size;
    s->data_ = static_cast<const uint8_t*>(data);
    // Read through the library, as the other sources are, so that a
    // ReadWatch sees the reads.
    s->name_ = krnCreateReaderFile(readAtMemory, s.get(), size);
    if (!s->name_) return QXPCX_NO_MEMORY;
    out = std::move(s);
    return QXPCX_OK;
}

qxpcx_result Source::ofReader(qxpcx_read_fn read, void* user, uint64_t size,
                              std::unique_ptr<Source>& out) {
    std::unique_ptr<Source> s(new Source);
    s->size_ = size;
    s->read_ = read;
    s->user_ = user;
    s->name_ = krnCreateReaderFile(readAtUser, s.get(), size);
    if (!s->name_) return QXPCX_NO_MEMORY;
    out = std::move(s);
    return QXPCX_OK;
}

Source::~Source() {
    // The kernel file goes first, since its reads use the descriptor.
    if (name_) krnDestroyFile(name_);
    if (fd_ >= 0) ::close(fd_);
}

qxpcx_result Source::unchanged() const {
    if (fd_ < 0) return QXPCX_OK;
    struct stat st;
    // The descriptor shows edits made in place; only the stat of the path below can show that the
    // name now leads elsewhere.
    if (::fstat(fd_, &st) != 0 || !(identityOf(st) == opened_)) return QXPCX_E_CHANGED;
    // Another file put in its place, or the name removed.
    if (::stat(absolute_.c_str(), &st) != 0 || !(identityOf(st) == opened_)) return QXPCX_E_CHANGED;
    return QXPCX_OK;
}

qxpcx_result Source::readAt(uint64_t offset, void* buffer, size_t count, size_t& got,
                            int& error) const {
    got = 0;
    while (got < count) {
        // The readers return a signed 32-bit count, so a longer request is split: 3000000000 bytes
        // go as 2147483647 and then 852516353.
        const size_t step = count - got < size_t(INT32_MAX) ? count - got : size_t(INT32_MAX);
        void* self = const_cast<Source*>(this);
        char* at = static_cast<char*>(buffer) + got;
        const int32_t n = fd_ >= 0 ? readAtFd(self, offset + got, at, uint32_t(step))
                          : read_  ? readAtUser(self, offset + got, at, uint32_t(step))
                                   : readMemory(offset + got, at, uint32_t(step));
        // got keeps the bytes read before the failure, and error becomes a positive errno value.
        if (n < 0) {
            error = -n;
            return QXPCX_E_IO;
        }
        // 0 means the end, so a short read still gives QXPCX_OK and callers must look at got.
        if (n == 0) break;
        got += size_t(n);
    }
    return QXPCX_OK;
}

int32_t Source::readMemory(uint64_t offset, void* buffer, uint32_t count) const {
    if (offset >= size_) return 0;
    // The test above keeps the subtraction from wrapping. With a size of 100, 50 bytes asked at 90
    // become 10.
    if (count > size_ - offset) count = uint32_t(size_ - offset);
    std::memcpy(buffer, data_ + offset, count);
    return int32_t(count);
}

int32_t Source::readAtMemory(void* self, uint64_t offset, void* buffer, uint32_t count) {
    const Source& s = *static_cast<const Source*>(self);
    return tell(s, offset, count, buffer, s.readMemory(offset, buffer, count));
}

int32_t Source::readAtFd(void* self, uint64_t offset, void* buffer, uint32_t count) {
    const Source& s = *static_cast<const Source*>(self);
    // Kept from before the clamp, so that a watch can see that a read ran past the end.
    const uint32_t asked = count;
    if (offset >= s.size_) return tell(s, offset, asked, buffer, 0);
    // What lies past the size seen at the open is another version's.
    if (count > s.size_ - offset) count = uint32_t(s.size_ - offset);
    for (;;) {
        // pread takes its own offset and leaves the descriptor's position alone, so reads do not
        // depend on their order.
        const ssize_t n = ::pread(s.fd_, buffer, count, off_t(offset));
        if (n >= 0) return tell(s, offset, asked, buffer, int32_t(n));
        if (errno != EINTR) return -errno;
    }
}

int32_t Source::readAtUser(void* self, uint64_t offset, void* buffer, uint32_t count) {
    const Source& s = *static_cast<const Source*>(self);
    const uint32_t asked = count;
    if (offset >= s.size_) return tell(s, offset, asked, buffer, 0);
    if (count > s.size_ - offset) count = uint32_t(s.size_ - offset);
    int64_t n;
    try {
        n = s.read_(s.user_, offset, buffer, count);
    } catch (...) {
        // An exception of the caller's function must not unwind through the kernel code that
        // called this reader.
        return -EIO;
    }
    if (n < 0) return failureOf(n);
    // A reader that claims more than it was asked for is cut back: 150 for a count of 100 is taken
    // as 100.
    return tell(s, offset, asked, buffer, int32_t(n > int64_t(count) ? count : n));
}

}  // namespace qxembed
