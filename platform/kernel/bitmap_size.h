// bitmap_size.h - the storage geometry both stand-in kernels give a bitmap.
#pragma once

#include <cstdint>

#include "abi/qxpcx.h"

namespace qx {

// Rows are padded to 4 bytes. Bitmaps beyond this many bytes are refused, so
// that every size the host computes from the fields fits in 32 bits.
constexpr uint64_t kMaxBitmapBytes = uint64_t{1} << 30;

inline bool validBitmapDepth(int32_t bpp) {
    return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
}

// Bytes of one stored row, or 0 when the width or depth cannot be stored.
inline uint64_t bitmapRowBytes(int32_t width, int32_t bpp) {
    if (width <= 0 || !validBitmapDepth(bpp)) return 0;
    return ((uint64_t(width) * uint64_t(bpp) + 31) / 32) * 4;
}

// Fills the bitmap's size fields as krnAllocBitmap does, and returns the
// storage size in bytes, or 0 when no storage can be given.
inline uint64_t setBitmapGeometry(BitmapHandle* bitmap, int32_t width, int32_t height,
                                  int32_t bpp) {
    const uint64_t rowBytes = bitmapRowBytes(width, bpp);
    bitmap->Width = width;
    bitmap->Height = height;
    bitmap->BitsPerPixel = bpp;
    bitmap->BytesPerLine = rowBytes <= INT32_MAX ? static_cast<int32_t>(rowBytes) : 0;
    if (rowBytes == 0 || height <= 0) return 0;
    const uint64_t total = rowBytes * uint64_t(height);
    return total <= kMaxBitmapBytes ? total : 0;
}

}  // namespace qx
