// source.h - what an open file reads: a file of the system, held open from
// the open on and read through its descriptor, or bytes in memory, or a
// caller's reader. Each is a kernel file (platform/kernel/sources.h) whose
// name the module's requests carry, so the module reads it with its usual
// kernel calls, and never reaches another file that the path names later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "embed/qxpcx_embed.h"

namespace qxembed {

// The largest size a source of memory or a reader may have: a file's size
// is an off_t, below 2^63, and the kernel's seeks from the end add a
// signed 32-bit offset to it in 64 bits. Anything larger is no file's.
constexpr uint64_t kLargestSize = (uint64_t(1) << 63) - (uint64_t(1) << 32) - 1;
// Whether no file has `size` bytes (a size_t of 32 bits always may).
inline bool noFileHasSize(uint64_t size) {
    return size > kLargestSize;
}

class Source {
  public:
    // The file `path` names, opened read-only; QXPCX_OPEN_FAILED (errno
    // set) or QXPCX_E_NO_FILE when it is not a regular file.
    static qxpcx_result ofPath(const char* path, std::unique_ptr<Source>& out);
    // `size` bytes at `data`, borrowed until the source goes.
    static qxpcx_result ofMemory(const void* data, size_t size, std::unique_ptr<Source>& out);
    // The caller's reader of `size` bytes.
    static qxpcx_result ofReader(qxpcx_read_fn read, void* user, uint64_t size,
                                 std::unique_ptr<Source>& out);
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // The kernel's name of it, for krnOpenFile and the module's requests.
    const char* name() const { return name_; }
    // The path it was opened by; empty for memory and readers, which have
    // no lock, journal or versions.
    const std::string& path() const { return path_; }
    // The path made absolute at the open (its links not followed), by which
    // the calls lock the file and find it again: a later change of the
    // working folder moves nothing.
    const std::string& lockPath() const { return absolute_; }
    bool isPath() const { return fd_ >= 0; }
    // The descriptor of a file of the system, -1 for others.
    int descriptor() const { return fd_; }
    // What messages call it: its path, or "memory".
    std::string shown() const { return fd_ >= 0 ? path_ : "memory"; }
    uint64_t size() const { return size_; }

    // QXPCX_OK while the path still names the file opened and the file is
    // as it was (size, modification and change times to the nanosecond);
    // QXPCX_E_CHANGED once an edit, a replacement or a removal moved them.
    qxpcx_result unchanged() const;

    // Up to `count` bytes from `offset`, fewer only at the end; QXPCX_E_IO
    // with the system's reason in `error` when they cannot be had.
    qxpcx_result readAt(uint64_t offset, void* buffer, size_t count, size_t& got, int& error) const;

    // A file as opened: device, inode, size, and the modification and change
    // times in nanoseconds.
    struct Identity {
        uint64_t device = 0, inode = 0, size = 0;
        int64_t modified = 0, changed = 0;
        bool operator==(const Identity& o) const {
            return device == o.device && inode == o.inode && size == o.size &&
                   modified == o.modified && changed == o.changed;
        }
    };

  private:
    Source() = default;
    static int32_t readAtFd(void* self, uint64_t offset, void* buffer, uint32_t count);
    static int32_t readAtUser(void* self, uint64_t offset, void* buffer, uint32_t count);
    static int32_t readAtMemory(void* self, uint64_t offset, void* buffer, uint32_t count);
    int32_t readMemory(uint64_t offset, void* buffer, uint32_t count) const;

    const char* name_ = nullptr;
    std::string path_, absolute_;
    int fd_ = -1;
    Identity opened_;
    uint64_t size_ = 0;
    const uint8_t* data_ = nullptr;
    qxpcx_read_fn read_ = nullptr;
    void* user_ = nullptr;
};

// While one stands, every read of `source` made on this thread (the
// module's, through the kernel) that did not fail shows itself to seen():
// `asked` bytes at `offset`, of which it gave `got` at `bytes` (0 at or
// past the end), right after the read. One watch a thread at a time: a
// second one stands in for the first until it goes.
class ReadWatch {
  public:
    explicit ReadWatch(const Source& source);
    virtual ~ReadWatch();
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;

    virtual void seen(uint64_t offset, uint32_t asked, const uint8_t* bytes,
                      uint32_t got) noexcept = 0;
    const Source* source() const { return source_; }

  private:
    const Source* source_;
    ReadWatch* before_;
};

}  // namespace qxembed
