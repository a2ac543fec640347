#include "pcx/decoder.h"

#include <cstring>

#include "kernel/kernel.h"
#include "pcx/blocks.h"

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

// Decodes whole tokens from [in, inEnd) into [out, end) for as long as every
// store of the next one stays inside both: a block of literals is stored at
// once and advanced by the literals before the first count byte; a run is
// stored as one 16-byte or 64-byte pattern and advanced by its count. Bytes
// stored past the token's end lie within the row and are overwritten by the
// tokens that follow. Stops, before a token, with at least kSlowOut bytes of
// the row or kSlowIn of the input left; the caller goes on one token at a time.
constexpr ptrdiff_t kMaxRunStore = 64;
constexpr ptrdiff_t kSlowOut = blocks::kBlockBytes + kMaxRunStore;
constexpr ptrdiff_t kSlowIn = blocks::kBlockBytes + 1;

uint8_t* decodeTokens(const uint8_t*& in, const uint8_t* inEnd, uint8_t* out, uint8_t* end,
                      uint8_t& lastValue) noexcept {
    const uint8_t* p = in;
    while (inEnd - p > kSlowIn && end - out > kSlowOut) {
        const blocks::Block literals = blocks::load(p);
        blocks::store(out, literals);
        const uint32_t counts = blocks::countBytes(literals);
        if (counts == 0) {
            p += blocks::kBlockBytes;
            out += blocks::kBlockBytes;
            continue;
        }
        const uint32_t k = blocks::lowestBit(counts);
        p += k;
        out += k;
        const uint32_t runCount = p[0] & kRleCountMask;
        const uint8_t value = p[1];
        p += 2;
        const uint64_t pattern = blocks::repeated(value);
        blocks::store8(out, pattern);
        blocks::store8(out + 8, pattern);
        if (runCount > 16) {
            const blocks::Block wide = blocks::splat(pattern);
            for (int at = 16; at < kMaxRunStore; at += int(blocks::kBlockBytes)) blocks::store(out + at, wide);
        }
        out += runCount;
        lastValue = value;
    }
    in = p;
    return out;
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
    uint8_t* out = destination;
    uint8_t* const end = destination + count;

    // A run left over from the last plane-row comes first.
    if (s.PendingCount != 0) {
        const uint32_t room = static_cast<uint32_t>(count);
        const uint32_t take = s.PendingCount < room ? s.PendingCount : room;
        std::memset(out, s.PendingValue, take);
        out += take;
        s.PendingCount -= take;
        if (s.PendingCount != 0) return count;
    }

    while (out < end) {
        if (s.Position < s.Filled) {
            const uint8_t* in = s.ReadBuffer + s.Position;
            out = decodeTokens(in, s.ReadBuffer + s.Filled, out, end, s.PendingValue);
            s.Position = static_cast<uint32_t>(in - s.ReadBuffer);
            if (out == end) break;
        }
        // One token by the plain rules, where a refill or the row's end may
        // come within it.
        if (s.Position >= s.Filled && !refill(file, s)) break;
        const uint8_t byte = s.ReadBuffer[s.Position++];
        if (byte < kRleCountFlag) {
            *out++ = byte;
            continue;
        }
        if (s.Position >= s.Filled && !refill(file, s)) break;  // no value byte: nothing written
        s.PendingValue = s.ReadBuffer[s.Position++];
        const uint32_t runCount = byte & kRleCountMask;
        const uint32_t room = static_cast<uint32_t>(end - out);
        const uint32_t take = runCount < room ? runCount : room;
        std::memset(out, s.PendingValue, take);
        out += take;
        s.PendingCount = runCount - take;  // what does not fit goes to the next plane-row
    }
    // Bytes the data did not reach are 0.
    if (out < end) std::memset(out, 0, static_cast<size_t>(end - out));
    return static_cast<int32_t>(out - destination);
}

}  // namespace qx
