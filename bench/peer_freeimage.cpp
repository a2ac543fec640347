// peer_freeimage.cpp - FreeImage's PCX reader as a peer.
#include <FreeImage.h>

#include "bench/peer.h"

namespace bench {

namespace {
// Holds the one cast from void* back to FreeImage's own type.
FIBITMAP* held(void* bitmap) {
    return static_cast<FIBITMAP*>(bitmap);
}
}  // namespace

FreeImageDecoder::FreeImageDecoder() {
    FreeImage_Initialise(FALSE);
}

FreeImageDecoder::~FreeImageDecoder() {
    // The bitmap must go before the library that allocated it shuts down.
    if (bitmap_) FreeImage_Unload(held(bitmap_));
    FreeImage_DeInitialise();
}

bool FreeImageDecoder::decode(const uint8_t* file, size_t size) {
    // Frees the previous result; bitmap_ is then overwritten even on failure, with null, so
    // nothing is unloaded twice.
    if (bitmap_) FreeImage_Unload(held(bitmap_));
    FIMEMORY* memory = FreeImage_OpenMemory(const_cast<BYTE*>(file), static_cast<DWORD>(size));
    bitmap_ = memory ? FreeImage_LoadFromMemory(FIF_PCX, memory, 0) : nullptr;
    // The loaded bitmap has its own pixels, so the stream can close before row() reads them.
    if (memory) FreeImage_CloseMemory(memory);
    return bitmap_ != nullptr;
}

bool FreeImageDecoder::decodeFile(const char* path) {
    if (bitmap_) FreeImage_Unload(held(bitmap_));
    bitmap_ = FreeImage_Load(FIF_PCX, path, 0);
    return bitmap_ != nullptr;
}

// FreeImage keeps its rows bottom-up.
const uint8_t* FreeImageDecoder::row(int32_t y) const {
    return FreeImage_GetScanLine(held(bitmap_),
                                 static_cast<int>(FreeImage_GetHeight(held(bitmap_))) - 1 - y);
}

int32_t FreeImageDecoder::depth() const {
    return static_cast<int32_t>(FreeImage_GetBPP(held(bitmap_)));
}

}  // namespace bench
