// kernel_posix.cpp - the stand-in kernel library QXKRN10N on POSIX systems:
// real files, heap memory, bitmap storage and a palette table.

// File offsets are unsigned 32-bit values: seeks up to 4 GiB must work in
// 32-bit builds too, where off_t is otherwise 32 bits wide and signed.
#define _FILE_OFFSET_BITS 64
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kernel/kernel.h"
#include "platform/kernel/bitmap_size.h"
#include "platform/kernel/palettes.h"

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

struct PaletteTable {
    std::mutex lock;
    uint32_t next = 1;
    std::unordered_map<uint32_t, std::vector<PaletteEntry>> palettes;
};

PaletteTable& paletteTable() {
    static PaletteTable table;
    return table;
}

}  // namespace

extern "C" {

int32_t QX_CALL krnOpenFile(const char* name, int32_t flags, int32_t permission) {
    if (!name) return -1;
    int fd;
    do {
        fd = ::open(name, systemFlags(flags), systemMode(permission));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int32_t QX_CALL krnCloseFile(int32_t file) { return ::close(file) == 0 ? 1 : -1; }

int32_t QX_CALL krnReadFile(int32_t file, void* buffer, uint32_t count) {
    if (count > INT32_MAX) count = INT32_MAX;
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = ::read(file, static_cast<char*>(buffer) + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done ? static_cast<int32_t>(done) : -1;
        if (n == 0) break;
        done += static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(done);
}

int32_t QX_CALL krnWriteFile(int32_t file, const void* buffer, uint32_t count) {
    if (count > INT32_MAX) count = INT32_MAX;
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = ::write(file, static_cast<const char*>(buffer) + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done ? static_cast<int32_t>(done) : -1;
        done += static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(done);
}

int32_t QX_CALL krnSeekFile(int32_t file, uint32_t offset, int32_t origin) {
    const int whence = origin == KRN_SEEK_END ? SEEK_END : SEEK_SET;
    const off_t at = origin == KRN_SEEK_END ? off_t(int32_t(offset)) : off_t(offset);
    const off_t pos = ::lseek(file, at, whence);
    if (pos < 0 || static_cast<uint64_t>(pos) > UINT32_MAX) return -1;
    return static_cast<int32_t>(static_cast<uint32_t>(pos));
}

void* QX_CALL krnAllocMemory(uint32_t size) { return std::malloc(size ? size : 1); }

void QX_CALL krnFreeMemory(void* block) { std::free(block); }

int32_t QX_CALL krnAllocBitmap(BitmapHandle* bitmap, int32_t width, int32_t height, int32_t bpp) {
    if (!bitmap) return 0;
    std::free(bitmap->Storage);
    bitmap->Storage = nullptr;
    const uint64_t total = qx::setBitmapGeometry(bitmap, width, height, bpp);
    if (total == 0) return 0;
    bitmap->Storage = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(total)));
    return bitmap->Storage ? 1 : 0;
}

void QX_CALL krnFreeBitmap(BitmapHandle* bitmap) {
    if (!bitmap) return;
    std::free(bitmap->Storage);
    bitmap->Storage = nullptr;
}

uint32_t QX_CALL krnCreatePalette(const PaletteEntry* entries, int32_t count) {
    if (!entries || count <= 0 || count > 256) return 0;
    PaletteTable& table = paletteTable();
    std::lock_guard<std::mutex> guard(table.lock);
    const uint32_t handle = table.next++;
    table.palettes[handle].assign(entries, entries + count);
    return handle;
}

int32_t QX_CALL krnPaletteEntries(uint32_t palette, PaletteEntry* entries, int32_t maxCount) {
    PaletteTable& table = paletteTable();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.palettes.find(palette);
    if (it == table.palettes.end()) return -1;
    const int32_t count = static_cast<int32_t>(it->second.size());
    if (entries && maxCount > 0)
        std::memcpy(entries, it->second.data(), sizeof(PaletteEntry) * size_t(std::min(count, maxCount)));
    return count;
}

void QX_CALL krnDestroyPalette(uint32_t palette) {
    PaletteTable& table = paletteTable();
    std::lock_guard<std::mutex> guard(table.lock);
    table.palettes.erase(palette);
}

}  // extern "C"
