// fltLoad on arbitrary file contents. Parameters (trailing 16 bytes):
//   0-3   PageNumber
//   4-7   ReadBufferSize (its low 17 bits)
//   8     bit 0: the host has allocated the bitmap (Flags bit 0)
//         bit 1: memory pressure: every allocation above 3000 bytes fails
//         (without it, those above 256 KB)
//   9     the bitmap's BitsPerPixel: below 0x80 one of the accepted depths,
//         else the byte as a signed value (mostly refused)
//   10-11 a host-allocated bitmap's Height (at most 511)
//   12-13 a host-allocated bitmap's BytesPerLine (signed)
//   14-15 a host-allocated bitmap's Width
// The host reads BytesPerLine bytes of every row it is given, as hosts do,
// and refuses rows past a budget, so that a page claiming 65535 rows of
// 4 MB each ends in bounded time.
#include <cstring>

#include "abi/qxpcx.h"
#include "fuzz/fuzz.h"

namespace {

constexpr int32_t kRowBudget = 64;
constexpr uint64_t kByteBudget = 2u << 20;
constexpr int32_t kRefused = -12345;

struct Budget {
    int32_t rows = 0;
    uint64_t bytes = 0;
    std::vector<uint8_t> copy;
};

int32_t QX_CALL receive(void* context, BitmapHandle* bitmap, const uint8_t* row, int32_t flags,
                        int32_t index, int32_t count, void* user) {
    Budget& budget = *static_cast<Budget*>(context);
    fuzz::require(user == &budget, "UserData passed through");
    fuzz::require(count == 1, "one row per call");
    fuzz::require(index == budget.rows, "rows in order", index);
    fuzz::require((flags & ROWFLAG_ALWAYS) == ROWFLAG_ALWAYS, "row flags", flags);
    const int32_t n = bitmap->BytesPerLine > 0 ? bitmap->BytesPerLine : 0;
    // Copied as a host copies it; the sanitizer checks the whole span.
    budget.copy.resize(size_t(n));
    if (n) std::memcpy(budget.copy.data(), row, size_t(n));
    ++budget.rows;
    budget.bytes += uint64_t(n);
    return budget.rows < kRowBudget && budget.bytes < kByteBudget ? RESULT_SUCCESS : kRefused;
}

int32_t depthOf(uint8_t b) {
    static constexpr int32_t accepted[] = {1, 4, 8, 16, 24, 32};
    return b < 0x80 ? accepted[b % 6] : int32_t(int8_t(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input input(data, size, 16);
    testkernel::Kernel& kernel = testkernel::Kernel::get();
    kernel.reset();
    kernel.limitBitmapBytes(16u << 20);
    kernel.putFile("in.pcx", input.file());
    const uint8_t flags = input.u8(8);
    // Blocks above 256 KB are refused, which bounds each run's memory and time;
    // under pressure every block above 3000 bytes is.
    const uint32_t limit = (flags & 2) ? 3000 : 256u << 10;
    kernel.failAllocIf([limit](uint32_t n) { return n > limit; });

    BitmapHandle bitmap{};
    bitmap.BitsPerPixel = depthOf(input.u8(9));
    bitmap.Order = int32_t(flags >> 4);
    if (flags & 1) {
        // The host's own storage (the module never touches it).
        bitmap.Flags = BITMAPFLAG_ALLOCATED;
        bitmap.Width = input.u16(14);
        bitmap.Height = input.u16(10) & 0x1FF;
        bitmap.BytesPerLine = int16_t(input.u16(12));
    }
    BitmapHandle before = bitmap;

    Budget budget;
    FilterLoadRequest request{};
    request.FileName = "in.pcx";
    request.Bitmap = &bitmap;
    request.ReceiveRow = receive;
    request.UserData = &budget;
    request.HostContext = &budget;
    request.PageNumber = int32_t(input.u32(0));
    request.ReadBufferSize = input.u32(4) & 0x1FFFF;
    const int32_t result = fltLoad(&request);

    fuzz::requireOneOf(result, {RESULT_SUCCESS, RESULT_BAD_BITS_PER_PIXEL, RESULT_NO_MEMORY,
                                RESULT_BAD_FORMAT, RESULT_SEEK_FAILED, kRefused});
    fuzz::require(request.PageNumber == int32_t(input.u32(0)), "request written");
    if (result == RESULT_BAD_BITS_PER_PIXEL || result == RESULT_BAD_FORMAT) {
        fuzz::require(std::memcmp(&bitmap, &before, sizeof bitmap) == 0,
                      "bitmap written on refusal");
        fuzz::require(budget.rows == 0, "rows after a refusal");
    }
    if (result == RESULT_SUCCESS)
        fuzz::require(budget.rows == (bitmap.Height > 0 ? bitmap.Height : 0), "rows delivered",
                      budget.rows);
    fuzz::require(bitmap.ViewPerspective == 0 || result == RESULT_BAD_BITS_PER_PIXEL ||
                      result == RESULT_BAD_FORMAT || result == RESULT_NO_MEMORY,
                  "ViewPerspective");
    // The host gives back the storage the load left it.
    krnFreeBitmap(&bitmap);
    fuzz::requireClean(kernel);
    return 0;
}
