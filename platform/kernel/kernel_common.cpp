// kernel_common.cpp - the stand-in kernel's services that do not depend on
// the system: heap memory, bitmap storage and a palette table. Both stand-in
// kernels (kernel_posix.cpp, kernel_win32.cpp) are built with this file.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kernel/kernel.h"
#include "platform/kernel/bitmap_size.h"
#include "platform/kernel/last_error.h"
#include "platform/kernel/note_error.h"
#include "platform/kernel/palettes.h"

namespace {

// Serves heap blocks, zeroed bitmap storage, palettes looked up by number, and each thread's
// record of failed file calls. Palettes sit in one process-wide table whose mutex guards both the
// map and the counter. The failure record is thread-local and so needs no lock: it is written
// through the two note functions and must be read or cleared on the thread that made the failing
// call.
struct PaletteTable {
    std::mutex lock;
    // Starts at 1 because krnCreatePalette returns 0 for refused input.
    uint32_t next = 1;
    std::unordered_map<uint32_t, std::vector<PaletteEntry>> palettes;
};

PaletteTable& paletteTable() {
    static PaletteTable table;
    return table;
}

thread_local int32_t lastError = 0;
thread_local uint32_t failedTransfers = 0;
thread_local int32_t firstTransferError = 0;

}  // namespace

void qx::noteKernelError(int error) noexcept {
    lastError = error;
}

void qx::noteTransferError(int error) noexcept {
    // Only the first failure after a clear stores its number: EIO, then ENOSPC, leaves a count of
    // 2 and EIO.
    if (failedTransfers++ == 0) firstTransferError = error;
}

extern "C" {

void* QX_CALL krnAllocMemory(uint32_t size) {
    // malloc(0) may return null, which would look like exhausted memory, so an empty request takes
    // one byte.
    return std::malloc(size ? size : 1);
}

void QX_CALL krnFreeMemory(void* block) {
    std::free(block);
}

int32_t QX_CALL krnAllocBitmap(BitmapHandle* bitmap, int32_t width, int32_t height, int32_t bpp) {
    if (!bitmap) return 0;
    // Storage must be null or a malloc-family block on entry, since a reused handle's old pixels
    // are freed here, even if the new geometry is then refused.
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
    // Nulling the pointer makes a second free, or a later krnAllocBitmap on this handle, harmless.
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
    // The full count is returned even when fewer are copied: 256 entries with maxCount 16 copy 16
    // and return 256.
    const int32_t count = static_cast<int32_t>(it->second.size());
    if (entries && maxCount > 0)
        std::memcpy(entries, it->second.data(),
                    sizeof(PaletteEntry) * size_t(std::min(count, maxCount)));
    return count;
}

int32_t QX_CALL krnLastError(void) {
    return lastError;
}

void QX_CALL krnClearLastError(void) {
    lastError = 0;
}

uint32_t QX_CALL krnFailedTransfers(int32_t* firstError) {
    if (firstError) *firstError = failedTransfers ? firstTransferError : 0;
    return failedTransfers;
}

void QX_CALL krnClearFailedTransfers(void) {
    failedTransfers = 0;
    firstTransferError = 0;
}

void QX_CALL krnDestroyPalette(uint32_t palette) {
    PaletteTable& table = paletteTable();
    std::lock_guard<std::mutex> guard(table.lock);
    // The counter is not wound back, so the next palette gets a new number.
    table.palettes.erase(palette);
}

}  // extern "C"
