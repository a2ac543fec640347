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
    // A kernel that reports more than it was asked for is held to the ask
    // (and a refill that asked for nothing delivers nothing).
    if (got <= 0 || s.Filled == 0) {
        s.Filled = 0;
        return false;
    }
    if (static_cast<uint32_t>(got) < s.Filled) s.Filled = static_cast<uint32_t>(got);
    s.Position = 0;
    return true;
}

// Decodes whole tokens from [in, inEnd) into [out, end) for as long as every
// store of the next one stays inside both. The runs of a 64-byte window of
// input are found at once (runStarts); its tokens are then taken from that
// mask: the literals up to the next run are stored in blocks, a run as one
// 16-byte or 64-byte pattern. Bytes stored past a token's end lie
// within the row and are overwritten by the tokens that follow. Stops before
// a token with at most kSlowOut bytes of the row or kSlowIn of the input left;
// the caller goes on one token at a time.
constexpr uint32_t kWindow = 64;
constexpr ptrdiff_t kMaxRunStore = 64;
constexpr ptrdiff_t kSlowOut = kWindow + 16;
constexpr ptrdiff_t kSlowIn = kWindow + 16;

uint8_t* decodeTokens(const uint8_t*& in, const uint8_t* inEnd, uint8_t* out, uint8_t* end,
                      uint8_t& lastValue) noexcept {
    constexpr uint32_t kStep = blocks::kBlockBytes;
    const uint8_t* p = in;
    uint8_t last = lastValue;  // a local: stores through `out` cannot touch it
    while (inEnd - p > kSlowIn && end - out > kSlowOut) {
        uint64_t runs = blocks::runStarts(blocks::countBytes64(p));
        uint32_t at = 0;
        for (;;) {
            const uint32_t k = runs ? blocks::lowestBit(runs) : kWindow;
            blocks::store(out, blocks::load(p + at));  // most spans fit one block, many are empty
            for (uint32_t lit = at + kStep; lit < k; lit += kStep)
                blocks::store(out + (lit - at), blocks::load(p + lit));
            out += k - at;
            // The window's end, a run whose value is past it, or a run too
            // near the row's end for its pattern.
            if (k + 1 >= kWindow || end - out < kMaxRunStore) {
                at = k;
                break;
            }
            const uint32_t runCount = p[k] & kRleCountMask;
            const uint8_t value = p[k + 1];
            const blocks::Block wide = blocks::splat(blocks::repeated(value));
            for (uint32_t w = 0; w < kMaxRunStore; w += kStep) blocks::store(out + w, wide);
            out += runCount;
            last = value;
            at = k + 2;
            runs &= runs - 1;
            if (end - out <= kSlowOut) break;
        }
        p += at;
    }
    in = p;
    lastValue = last;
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

int32_t pcxDecodeEndedScanline(int32_t file, int32_t count, RleDecodeState& s) noexcept {
    if (count <= 0) return 0;
    refill(file, s);
    return 0;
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
