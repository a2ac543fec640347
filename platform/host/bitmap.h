// bitmap.h - the host's side of a loaded page: a bitmap record whose storage
// the kernel gives, and the row callback that fills it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "abi/qxpcx.h"

namespace host {

// A BitmapHandle owned by the host. Its storage comes from krnAllocBitmap,
// made either here (allocate) or by fltLoad; the destructor releases the
// storage and the palette. The record's address is what the kernel and the
// module know it by, so it neither copies nor moves.
class HostBitmap {
  public:
    // An empty record asking for `bitsPerPixel` (any depth fltLoad accepts).
    explicit HostBitmap(int32_t bitsPerPixel = 24);
    ~HostBitmap();
    HostBitmap(const HostBitmap&) = delete;
    HostBitmap& operator=(const HostBitmap&) = delete;

    BitmapHandle* handle() { return &bitmap_; }
    const BitmapHandle& record() const { return bitmap_; }

    // Gives the bitmap storage before a load and marks it allocated, so that
    // fltLoad keeps the host's size. True when storage was given.
    bool allocate(int32_t width, int32_t height, int32_t bitsPerPixel);
    bool hasStorage() const { return bitmap_.Storage != nullptr; }

    // Stored row `index` (row 0 is the top row, whatever ViewPerspective),
    // BytesPerLine bytes; null outside the storage.
    const uint8_t* row(int32_t index) const;
    // The palette the load handed to the kernel: ColorCount entries, empty
    // when there is none.
    std::vector<PaletteEntry> palette() const;

  private:
    BitmapHandle bitmap_{};
};

// Where row `index` (0 = top) lies in the bitmap's storage, or null when the
// bitmap has no storage or the row is outside it.
uint8_t* storedRow(const BitmapHandle& bitmap, int32_t index);

// A ReceiveRow callback: copies BytesPerLine bytes of the row into the
// bitmap's storage. Refuses, with RESULT_NO_MEMORY, a row that has no place
// to go: the bitmap has no storage (the kernel could not give a page that
// large) or the index lies outside it. The context and user data are unused.
int32_t QX_CALL hostReceiveRow(void* hostContext, BitmapHandle* bitmap, const uint8_t* row,
                               int32_t rowFlags, int32_t rowIndex, int32_t rowCount,
                               void* userData);

}  // namespace host
