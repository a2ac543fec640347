// kernel_sources.cpp - kernel files (sources.h): a table of the names the
// kernel made and of the handles opened through them, which the system's
// file services of both stand-in kernels consult first.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>

#include "kernel/kernel.h"
#include "platform/kernel/note_error.h"
#include "platform/kernel/source_table.h"
#include "platform/kernel/sources.h"

namespace {

struct Source {
    KrnReadAt readAt = nullptr;
    void* context = nullptr;
    uint64_t size = 0;
    // For memory files: the bytes, read by readMemory.
    const uint8_t* data = nullptr;
};

struct OpenSource {
    std::shared_ptr<const Source> source;
    uint64_t position = 0;
    // One call on a handle at a time, as on a descriptor of the system.
    std::mutex lock;
};

// Handles by their number, in shards of their own lock: every read and
// seek looks its handle up, and the threads of a host each read handles of
// their own, so that they rarely wait on one another.
struct HandleShard {
    std::mutex lock;
    std::unordered_map<int32_t, std::shared_ptr<OpenSource>> handles;
};
constexpr uint32_t kHandleShards = 64;

struct Table {
    // Shared by the lookups of every open (of one name, from many threads);
    // held alone to add and remove names.
    std::shared_mutex lock;
    // By the address of the name's text, which the table owns.
    std::unordered_map<const char*, std::pair<std::unique_ptr<char[]>, std::shared_ptr<Source>>>
        names;
    HandleShard shards[kHandleShards];
    HandleShard& shardOf(int32_t handle) { return shards[uint32_t(handle) % kHandleShards]; }
};

Table& table() {
    static Table t;
    return t;
}

// Open handles and names: while there are none, the system's files go
// straight to the system without a look at the table.
std::atomic<uint32_t> entries{0};

int32_t QX_CALL readMemory(void* context, uint64_t offset, void* buffer, uint32_t count) {
    const Source& s = *static_cast<const Source*>(context);
    if (offset >= s.size) return 0;
    uint64_t n = s.size - offset;
    if (n > count) n = count;
    if (n > uint64_t(INT32_MAX)) n = INT32_MAX;
    std::memcpy(buffer, s.data + offset, size_t(n));
    return int32_t(n);
}

const char* makeName(std::shared_ptr<Source> source) noexcept {
    try {
        std::unique_ptr<char[]> text(new char[1]{'\0'});
        const char* name = text.get();
        Table& t = table();
        std::lock_guard<std::shared_mutex> guard(t.lock);
        t.names.emplace(name, std::make_pair(std::move(text), std::move(source)));
        entries.fetch_add(1);
        return name;
    } catch (...) {
        qx::noteKernelError(ENOMEM);
        return nullptr;
    }
}

std::shared_ptr<OpenSource> openOf(int32_t file) {
    if (entries.load() == 0) return nullptr;
    HandleShard& shard = table().shardOf(file);
    std::lock_guard<std::mutex> guard(shard.lock);
    const auto it = shard.handles.find(file);
    return it == shard.handles.end() ? nullptr : it->second;
}

}  // namespace

namespace qx {

bool openKernelFile(const char* name, int32_t flags, int32_t& handle) noexcept {
    if (entries.load() == 0) return false;
    std::shared_ptr<Source> source;
    {
        Table& t = table();
        std::shared_lock<std::shared_mutex> guard(t.lock);
        const auto it = t.names.find(name);
        if (it == t.names.end()) return false;
        source = it->second.second;
    }
    handle = -1;
    if (flags & (KRN_OPEN_READWRITE | KRN_OPEN_CREATE | KRN_OPEN_TRUNCATE)) {
        noteKernelError(EROFS);
        return true;
    }
    try {
        auto open = std::make_shared<OpenSource>();
        open->source = std::move(source);
        const int32_t reserved = reserveHandle();
        if (reserved < 0) {
            noteKernelError(errno);
            return true;
        }
        try {
            HandleShard& shard = table().shardOf(reserved);
            std::lock_guard<std::mutex> guard(shard.lock);
            shard.handles.emplace(reserved, std::move(open));
            entries.fetch_add(1);
        } catch (...) {
            releaseHandle(reserved);
            throw;
        }
        handle = reserved;
    } catch (...) {
        noteKernelError(ENOMEM);
    }
    return true;
}

bool closeKernelFile(int32_t file, int32_t& result) noexcept {
    if (entries.load() == 0) return false;
    std::shared_ptr<OpenSource> open;
    {
        HandleShard& shard = table().shardOf(file);
        std::lock_guard<std::mutex> guard(shard.lock);
        const auto it = shard.handles.find(file);
        if (it == shard.handles.end()) return false;
        open = std::move(it->second);
        shard.handles.erase(it);
        entries.fetch_sub(1);
    }
    // The number goes back to the system only once the table lets it go,
    // so that a file the system opens with it is never taken for this one.
    releaseHandle(file);
    result = 1;
    return true;
}

bool readKernelFile(int32_t file, void* buffer, uint32_t count, int32_t& result) noexcept {
    const std::shared_ptr<OpenSource> open = openOf(file);
    if (!open) return false;
    if (count > INT32_MAX) count = INT32_MAX;
    std::lock_guard<std::mutex> guard(open->lock);
    const Source& s = *open->source;
    uint32_t done = 0;
    // Reads to the count asked or the end, as the system's files are read.
    while (done < count) {
        const int32_t n =
            s.readAt(s.context, open->position, static_cast<char*>(buffer) + done, count - done);
        if (n < 0) {
            noteKernelError(-n);
            noteTransferError(-n);
            result = done ? int32_t(done) : -1;
            return true;
        }
        if (n == 0) break;
        done += uint32_t(n);
        open->position += uint32_t(n);
    }
    result = int32_t(done);
    return true;
}

bool writeKernelFile(int32_t file, int32_t& result) noexcept {
    if (!openOf(file)) return false;
    noteKernelError(EBADF);
    noteTransferError(EBADF);
    result = -1;
    return true;
}

bool seekKernelFile(int32_t file, uint32_t offset, int32_t origin, int32_t& result) noexcept {
    const std::shared_ptr<OpenSource> open = openOf(file);
    if (!open) return false;
    std::lock_guard<std::mutex> guard(open->lock);
    // As kernelSeek (file_seek.h) over the system's seek.
    const bool fromEnd = origin == KRN_SEEK_END;
    const int64_t at =
        fromEnd ? int64_t(int32_t(offset)) + int64_t(open->source->size) : int64_t(offset);
    result = -1;
    if (at < 0)
        noteKernelError(EINVAL);
    else if (at > int64_t(UINT32_MAX))
        noteKernelError(EOVERFLOW);
    else {
        open->position = uint64_t(at);
        result = int32_t(uint32_t(at));
    }
    return true;
}

}  // namespace qx

extern "C" {

const char* QX_CALL krnCreateReaderFile(KrnReadAt readAt, void* context, uint64_t size) {
    if (!readAt) {
        qx::noteKernelError(EINVAL);
        return nullptr;
    }
    try {
        auto s = std::make_shared<Source>();
        s->readAt = readAt;
        s->context = context;
        s->size = size;
        return makeName(std::move(s));
    } catch (...) {
        qx::noteKernelError(ENOMEM);
        return nullptr;
    }
}

const char* QX_CALL krnCreateMemoryFile(const void* data, uint64_t size) {
    if (!data && size) {
        qx::noteKernelError(EINVAL);
        return nullptr;
    }
    try {
        auto s = std::make_shared<Source>();
        s->data = static_cast<const uint8_t*>(data);
        s->size = size;
        s->readAt = readMemory;
        s->context = s.get();
        return makeName(std::move(s));
    } catch (...) {
        qx::noteKernelError(ENOMEM);
        return nullptr;
    }
}

void QX_CALL krnDestroyFile(const char* name) {
    if (!name || entries.load() == 0) return;
    std::unique_ptr<char[]> text;  // freed once the table lets go of it
    Table& t = table();
    std::lock_guard<std::shared_mutex> guard(t.lock);
    const auto it = t.names.find(name);
    if (it == t.names.end()) return;
    text = std::move(it->second.first);
    t.names.erase(it);
    entries.fetch_sub(1);
}

}  // extern "C"
