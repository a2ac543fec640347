#include "pcx/trailer.h"

#include "kernel/kernel.h"
#include "pcx/decoder.h"

namespace qx {

namespace {

// Takes tokens from [p, e) while bytes are left to decode. Sets `valueNext`
// when the buffer's last byte is a count byte, whose value byte is then the
// first of the next block.
const uint8_t* takeTokens(const uint8_t* p, const uint8_t* e, uint64_t& left,
                          bool& valueNext) noexcept {
    while (left != 0 && p < e) {
        const uint8_t byte = *p++;
        if (byte < kRleCountFlag) {
            --left;
            continue;
        }
        const uint32_t count = byte & kRleCountMask;
        left = left > count ? left - count : 0;
        if (p == e) {
            valueNext = true;
            break;
        }
        ++p;
    }
    return p;
}

}  // namespace

bool pcxCodedDataEnd(int32_t file, uint32_t from, uint32_t limit, uint64_t decoded, uint8_t* buffer,
                     uint32_t capacity, uint32_t& end) noexcept {
    if (limit < from) return false;
    uint64_t left = decoded;
    uint32_t base = from;  // file offset of buffer[0]
    uint32_t filled = 0, at = 0;
    bool valueNext = false;
    while (left != 0 || valueNext) {
        if (at == filled) {
            base += filled;
            const uint32_t room = limit - base;
            const uint32_t want = room < capacity ? room : capacity;
            if (want == 0) return false;
            const int32_t got = krnReadFile(file, buffer, want);
            if (got <= 0) return false;
            filled = static_cast<uint32_t>(got) < want ? static_cast<uint32_t>(got) : want;
            at = 0;
        }
        if (valueNext) {
            valueNext = false;
            ++at;
            continue;
        }
        at = static_cast<uint32_t>(takeTokens(buffer + at, buffer + filled, left, valueNext) -
                                   buffer);
    }
    end = base + at;
    return true;
}

}  // namespace qx
