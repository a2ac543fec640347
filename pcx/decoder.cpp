#include "pcx/decoder.h"

#include <cstring>

#include "kernel/kernel.h"

namespace qx {

namespace {

// Refills the read buffer. A refill asks for as many bytes as the last one
// delivered, not for the capacity: after a short read the buffer is only
// known to hold that many. Nothing delivered ends the data for good (Filled
// stays 0, so every later refill asks for 0 bytes).
bool refill(int32_t file, RleDecodeState& s) noexcept {
    const int32_t got = krnReadFile(file, s.ReadBuffer, s.Filled);
    if (got <= 0) {
        s.Filled = 0;
        return false;
    }
    // A kernel that reports more than it was asked for is held to the ask.
    if (static_cast<uint32_t>(got) < s.Filled) s.Filled = static_cast<uint32_t>(got);
    s.Position = 0;
    return true;
}

}  // namespace

void rleBeginPage(RleDecodeState& state, uint8_t* readBuffer, uint32_t capacity) noexcept {
    if (capacity == UINT32_MAX) capacity = UINT32_MAX - 1;
    state.ReadBuffer = readBuffer;
    state.Filled = capacity;
    state.Position = capacity + 1;
    state.PendingValue = 0;
    state.PendingCount = 0;
}

int32_t pcxDecodeScanline(uint8_t* destination, int32_t file, int32_t count,
                          RleDecodeState& s) noexcept {
    if (count <= 0) return 0;
    const uint32_t n = static_cast<uint32_t>(count);
    uint32_t i = 0;

    // A run left over from the last plane-row comes first.
    if (s.PendingCount != 0) {
        const uint32_t take = s.PendingCount < n ? s.PendingCount : n;
        std::memset(destination, s.PendingValue, take);
        i = take;
        s.PendingCount -= take;
        if (s.PendingCount != 0) return count;
    }

    while (i < n) {
        if (s.Position >= s.Filled && !refill(file, s)) break;
        // A span of literals: find where it ends within the buffer and the
        // room left, then copy it at once.
        const uint8_t* p = s.ReadBuffer + s.Position;
        uint32_t limit = s.Filled - s.Position;
        if (limit > n - i) limit = n - i;
        uint32_t k = 0;
        while (k < limit && p[k] < kRleCountFlag) ++k;
        if (k != 0) {
            std::memcpy(destination + i, p, k);
            i += k;
            s.Position += k;
            continue;
        }
        // A count byte, then its value byte, whatever that holds.
        const uint32_t runCount = p[0] & kRleCountMask;
        ++s.Position;
        if (s.Position >= s.Filled && !refill(file, s)) break;  // no value byte: nothing written
        s.PendingValue = s.ReadBuffer[s.Position++];
        const uint32_t take = runCount < n - i ? runCount : n - i;
        std::memset(destination + i, s.PendingValue, take);
        i += take;
        s.PendingCount = runCount - take;  // what does not fit goes to the next plane-row
    }
    // Bytes the data did not reach are 0.
    if (i < n) std::memset(destination + i, 0, n - i);
    return static_cast<int32_t>(i);
}

}  // namespace qx
