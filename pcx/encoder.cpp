// encoder.cpp - run-length coding of plane-rows, and scanline output.
#include "pcx/encoder.h"

#include <cstring>

#include "filter/qxpcx.h"
#include "kernel/kernel.h"

namespace qx {

namespace {

constexpr uint8_t kCountFlag = 0xC0;  // count bytes are 0xC0 + count
constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHighs = 0x8080808080808080u;

// Eight bytes as a number whose lowest byte is p[0], on any byte order.
inline uint64_t load8(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// Index of the lowest non-zero byte of x, which is not 0.
inline int lowestByte(uint64_t x) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_ctzll(x) >> 3;
#else
    int i = 0;
    while (!(x & 0xFF)) {
        x >>= 8;
        ++i;
    }
    return i;
#endif
}

// The high bit of each zero byte of x. Exact up to and including the lowest
// zero byte; bytes above it may be marked falsely, so only the lowest mark is
// used.
inline uint64_t zeroBytes(uint64_t x) {
    return (x - kOnes) & ~x & kHighs;
}

// One byte alone: a literal, or C1 and the value for 0xC0 and above. The
// count byte is stored either way and kept only where needed, so that mixed
// literals cost no branch.
inline uint8_t* emitSingle(uint8_t* out, uint8_t v) {
    out[0] = kCountFlag | 1;
    out += (uint32_t{v} + 0x40u) >> 8;
    *out++ = v;
    return out;
}

// n equal bytes v, n >= 1: pairs of 63 while more than 63 are left, then one
// last item.
inline uint8_t* emitRun(uint8_t* out, uint8_t v, size_t n) {
    for (; n > size_t(kPcxMaxRun); n -= kPcxMaxRun) {
        out[0] = kCountFlag | kPcxMaxRun;
        out[1] = v;
        out += 2;
    }
    if (n == 1) return emitSingle(out, v);
    out[0] = static_cast<uint8_t>(kCountFlag | n);
    out[1] = v;
    return out + 2;
}

// The first position after p whose byte differs from *p, or end.
inline const uint8_t* runEnd(const uint8_t* p, const uint8_t* end) {
    const uint8_t v = *p++;
    const uint64_t pattern = kOnes * v;
    for (; end - p >= 8; p += 8) {
        const uint64_t diff = load8(p) ^ pattern;
        if (diff) return p + lowestByte(diff);
    }
    while (p < end && *p == v) ++p;
    return p;
}

}  // namespace

int32_t pcxPlaneRowLength(int32_t width, int32_t depth) noexcept {
    if (width <= 0) return 0;
    const int64_t w = width;
    int64_t bytes;
    switch (depth) {
        case 1:
            bytes = (w + 7) / 8;
            break;
        case 4:
            bytes = (w + 1) / 2;
            break;
        case 8:
        case 24:
            bytes = w;
            break;
        default:
            return 0;
    }
    bytes += bytes & 1;
    return bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bytes);
}

uint32_t pcxEncodeBufferSize(int32_t width) noexcept {
    return 2u * static_cast<uint32_t>(width) + 4u;
}

// Every item starts where the byte before it differs. Eight neighbour pairs
// are compared at once: where all eight differ, the eight bytes are single
// items, copied in one go unless one of them needs a count byte; otherwise the
// singles up to the first equal pair are emitted and the run found from there.
int32_t pcxEncodeScanline(const uint8_t* source, int32_t length, uint8_t* output) noexcept {
    const uint8_t* p = source;
    const uint8_t* const end = source + (length > 0 ? length : 0);
    uint8_t* out = output;
    while (p < end) {
        if (end - p > 8) {
            const uint64_t here = load8(p);
            const uint64_t equal = zeroBytes(here ^ load8(p + 1));
            if (!equal) {
                if (here & (here << 1) & kHighs) {
                    for (int i = 0; i < 8; ++i) out = emitSingle(out, p[i]);
                } else {
                    std::memcpy(out, p, 8);
                    out += 8;
                }
                p += 8;
                continue;
            }
            for (const uint8_t* runStart = p + lowestByte(equal); p < runStart; ++p)
                out = emitSingle(out, *p);
        }
        const uint8_t* next = runEnd(p, end);
        out = emitRun(out, *p, static_cast<size_t>(next - p));
        p = next;
    }
    return static_cast<int32_t>(out - output);
}

int32_t pcxWriteRow(int32_t file, const uint8_t* row, int32_t depth, int32_t width,
                    int32_t planeLength, uint8_t* planeBuffer, uint8_t* encodeBuffer) noexcept {
    const int planes = depth == 24 ? 3 : 1;
    for (int plane = 0; plane < planes; ++plane) {
        const uint8_t* source = row;
        if (depth == 24) {
            const uint8_t* sample = row + plane;
            for (int32_t x = 0; x < width; ++x, sample += 3) planeBuffer[x] = *sample;
            source = planeBuffer;
        }
        const int32_t coded = pcxEncodeScanline(source, planeLength, encodeBuffer);
        if (krnWriteFile(file, encodeBuffer, static_cast<uint32_t>(coded)) != coded)
            return RESULT_WRITE_FAILED;
    }
    return RESULT_SUCCESS;
}

}  // namespace qx
