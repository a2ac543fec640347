/*
 * Owns a bitmap record whose storage and palette come from the kernel, and fills that storage one
 * row at a time during a load. The receiving callback and the row accessor both find their place
 * through storedRow, so writing and reading agree on which row is the top.
 */
#include "platform/host/bitmap.h"

#include <cstring>

#include "kernel/kernel.h"
#include "platform/kernel/palettes.h"

namespace host {

namespace {
constexpr int32_t kBottomUp = 2;  // ViewPerspective: storage row 0 is the bottom row
}

HostBitmap::HostBitmap(int32_t bitsPerPixel) {
    bitmap_.BitsPerPixel = bitsPerPixel;
}

HostBitmap::~HostBitmap() {
    if (bitmap_.Storage) krnFreeBitmap(&bitmap_);
    if (bitmap_.ColorCount > 0 && bitmap_.Palette != 0) krnDestroyPalette(bitmap_.Palette);
}

bool HostBitmap::allocate(int32_t width, int32_t height, int32_t bitsPerPixel) {
    krnAllocBitmap(&bitmap_, width, height, bitsPerPixel);
    bitmap_.Flags |= BITMAPFLAG_ALLOCATED;
    return hasStorage();
}

const uint8_t* HostBitmap::row(int32_t index) const {
    return storedRow(bitmap_, index);
}

std::vector<PaletteEntry> HostBitmap::palette() const {
    if (bitmap_.ColorCount <= 0 || bitmap_.Palette == 0) return {};
    std::vector<PaletteEntry> entries(256);
    // The vector is cut to the count returned: 16 leaves 16 entries, zero or a negative result
    // leaves none.
    const int32_t n = krnPaletteEntries(bitmap_.Palette, entries.data(), 256);
    entries.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return entries;
}

uint8_t* storedRow(const BitmapHandle& bitmap, int32_t index) {
    if (!bitmap.Storage || bitmap.BytesPerLine <= 0 || index < 0 || index >= bitmap.Height)
        return nullptr;
    // In a bottom-up bitmap of height 10, row 0 lies at stored row 9 and row 9 at stored row 0.
    const int32_t at = bitmap.ViewPerspective == kBottomUp ? bitmap.Height - 1 - index : index;
    return bitmap.Storage + static_cast<size_t>(at) * static_cast<size_t>(bitmap.BytesPerLine);
}

int32_t QX_CALL hostReceiveRow(void* /*hostContext*/, BitmapHandle* bitmap, const uint8_t* row,
                               int32_t /*rowFlags*/, int32_t rowIndex, int32_t /*rowCount*/,
                               void* /*userData*/) {
    uint8_t* to = bitmap && row ? storedRow(*bitmap, rowIndex) : nullptr;
    if (!to) return RESULT_NO_MEMORY;
    // The row must hold BytesPerLine readable bytes, padding included.
    std::memcpy(to, row, static_cast<size_t>(bitmap->BytesPerLine));
    return RESULT_SUCCESS;
}

}  // namespace host
