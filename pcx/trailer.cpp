#include "pcx/trailer.h"

#include "pcx/format.h"
#include "pcx/simd.h"

namespace qx {

namespace {

// The most bytes the tokens of one 64-byte window decode to: 32 runs of 63
// (with their value bytes) and one more byte, rounded up.
constexpr uint64_t kWindowMost = 64 * 64;

// Takes tokens from [p, e) while bytes are left to decode. Sets `valueNext`
// when the buffer's last byte is a count byte, whose value byte is then the
// first of the next block, and leaves its count in `pending`, taken off
// `left` once the value byte is there. While far from both ends it takes the
// tokens of 64 bytes at once: the runs among them found from the mask of
// count bytes (as the decoder finds them), the window decodes to its
// literals, 64 less two for each run, plus the runs' counts; a run begun at
// the window's last byte takes one byte more.
const uint8_t* takeTokens(const uint8_t* p, const uint8_t* e, uint64_t& left, bool& valueNext,
                          uint32_t& pending) noexcept {
    while (left > kWindowMost && e - p > 64) {
        const uint64_t runs = simd::runStarts(simd::countBytes64(p));
        const uint32_t last = static_cast<uint32_t>(runs >> 63);
        uint32_t runCount = 0;
        for (uint32_t at = 0; at < 64; at += 16)
            runCount += simd::bitCount(static_cast<uint32_t>(runs >> at) & 0xFFFF);
        left -= 64 + last - 2 * runCount + simd::countSum64(p, runs);
        p += 64 + last;
    }
    while (left != 0 && p < e) {
        const uint8_t byte = *p++;
        if (byte < kRleCountFlag) {
            --left;
            continue;
        }
        const uint32_t count = byte & kRleCountMask;
        if (p == e) {
            valueNext = true;
            pending = count;
            break;
        }
        left = left > count ? left - count : 0;
        ++p;
    }
    return p;
}

}  // namespace

uint32_t CodedScan::take(const uint8_t* p, uint32_t count) noexcept {
    uint32_t at = 0;
    while (at < count && (left != 0 || valueNext)) {
        if (valueNext) {
            valueNext = false;
            left = left > pending ? left - pending : 0;
            ++at;
            continue;
        }
        at = static_cast<uint32_t>(takeTokens(p + at, p + count, left, valueNext, pending) - p);
    }
    return at;
}

CodedReach pcxCodedDataReach(const StreamReader& source, uint32_t from, uint32_t limit,
                             uint64_t decoded, uint8_t* buffer, uint32_t capacity) noexcept {
    if (limit < from) return {false, 0, from};
    CodedScan scan(decoded);
    uint32_t base = from;  // file offset of buffer[0]
    uint32_t filled = 0, at = 0;
    // A count byte still waiting for its value byte is not taken.
    auto ended = [&] {
        return CodedReach{false, decoded - scan.left, base + at - (scan.valueNext ? 1 : 0)};
    };
    while (!scan.done()) {
        if (at == filled) {
            base += filled;
            at = 0;
            filled = 0;
            const uint32_t room = limit - base;
            const uint32_t want = room < capacity ? room : capacity;
            if (want == 0) return ended();
            const int32_t got = source.read(source.context, buffer, want);
            if (got <= 0) return ended();
            filled = static_cast<uint32_t>(got) < want ? static_cast<uint32_t>(got) : want;
        }
        at += scan.take(buffer + at, filled - at);
    }
    return {true, decoded - scan.left, base + at};
}

bool pcxCodedDataEnd(const StreamReader& source, uint32_t from, uint32_t limit, uint64_t decoded,
                     uint8_t* buffer, uint32_t capacity, uint32_t& end) noexcept {
    const CodedReach reach = pcxCodedDataReach(source, from, limit, decoded, buffer, capacity);
    if (reach.complete) end = reach.end;
    return reach.complete;
}

}  // namespace qx
