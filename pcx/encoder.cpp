// encoder.cpp - run-length coding of plane-rows: the emitters shared by
// every path, then the loops of the baseline, SSSE3, AVX2 and AVX-512, each
// in its own section, and the 24-bit plane split of each path.
#include "pcx/encoder.h"

#include <cstddef>
#include <cstring>

#include "pcx/header.h"
#include "pcx/simd.h"

namespace qx {

namespace {

using simd::kHighs;
using simd::load8;
using simd::lowestByte;
using simd::zeroBytes;

// ---- Shared by every path -------------------------------------------------------

// One byte alone: a literal, or C1 and the value for 0xC0 and above. The
// count byte is stored either way and kept only where needed, so that mixed
// literals cost no branch.
inline uint8_t* emitSingle(uint8_t* out, uint8_t v) {
    const uint32_t flagged = (uint32_t{v} + 0x40u) >> 8;
    out[0] = kRleCountFlag | 1;
    out[flagged] = v;
    return out + 1 + flagged;
}

// n equal bytes v, n >= 1: pairs of 63 while more than 63 are left, then one
// last item.
inline uint8_t* emitRun(uint8_t* out, uint8_t v, size_t n) {
    for (; n > size_t(kPcxMaxRun); n -= kPcxMaxRun) {
        out[0] = kRleCountFlag | kPcxMaxRun;
        out[1] = v;
        out += 2;
    }
    if (n == 1) return emitSingle(out, v);
    out[0] = static_cast<uint8_t>(kRleCountFlag | n);
    out[1] = v;
    return out + 2;
}

// The first position after p whose byte differs from *p, or end.
inline const uint8_t* runEnd(const uint8_t* p, const uint8_t* end) {
    const uint8_t v = *p++;
    const simd::Block pattern = simd::splat(simd::repeated(v));
    for (; end - p >= 64; p += 64) {  // long runs: 64 bytes a step, then the block that differs
        uint32_t same = simd::kAllBytes;
        for (uint32_t at = 0; at < 64; at += simd::kBlockBytes)
            same &= simd::equalBytes(simd::load(p + at), pattern);
        if (same != simd::kAllBytes) break;
    }
    for (; end - p >= ptrdiff_t{simd::kBlockBytes}; p += simd::kBlockBytes) {
        const uint32_t same = simd::equalBytes(simd::load(p), pattern);
        if (same != simd::kAllBytes) return p + simd::lowestBit(~same & simd::kAllBytes);
    }
    while (p < end && *p == v) ++p;
    return p;
}

// Up to four singles p[0, n), n from 1 to 4, gathered in a word (a count byte
// before each of 0xC0 and above) and stored at once. Reads p[0, 4) and stores
// 8 bytes.
inline uint8_t* emitFourSingles(uint8_t* out, const uint8_t* p, uint32_t n) {
    uint64_t word = 0;
    uint32_t shift = 0, advance = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint64_t v = p[i];
        const uint32_t flagged = static_cast<uint32_t>((v + 0x40u) >> 8);
        word |= ((v << (8 * flagged)) | (uint64_t{kRleCountFlag | 1} * flagged)) << shift;
        shift += 8 + 8 * flagged;
        advance = i < n ? shift : advance;
    }
    simd::store8(out, word);
    return out + advance / 8;
}

// Singles p[0, n), each differing from the byte after it: copied a block at a
// time where none needs a count byte; else a few of them in a word, or 16 at
// a time, the pointer advanced only past the first n.
inline uint8_t* emitSingles(uint8_t* out, const uint8_t* p, uint32_t n, uint64_t high) {
    if (!high) {
        for (uint32_t at = 0; at < n; at += simd::kBlockBytes)
            simd::store(out + at, simd::load(p + at));
        return out + n;
    }
    if (n <= 4) return emitFourSingles(out, p, n);
    for (uint32_t at = 0; at < n; at += 16) {
        const uint32_t take = n - at < 16 ? n - at : 16;
        uint8_t* o = out;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 16
#endif
        for (uint32_t i = 0; i < 16; ++i) o = emitSingle(o, p[at + i]);
        out += take + simd::bitCount(static_cast<uint32_t>(high >> at) & ((1u << take) - 1));
    }
    return out;
}

// n >= 2 equal bytes v: 63 at a time (eight pairs a store while long), then
// the rest, which may be a single.
inline uint8_t* emitLongRun(uint8_t* out, uint8_t v, size_t n) {
    constexpr size_t kFull = size_t(kPcxMaxRun);
    if (n < kFull) {  // most runs: one pair
        out[0] = static_cast<uint8_t>(kRleCountFlag | n);
        out[1] = v;
        return out + 2;
    }
    const uint64_t pairs = 0x0001000100010001u * (uint64_t{v} << 8 | (kRleCountFlag | kPcxMaxRun));
    for (; n > 8 * kFull; n -= 8 * kFull, out += 16) {
        simd::store8(out, pairs);
        simd::store8(out + 8, pairs);
    }
    // The whole pairs left, up to eight, in one store; a run of 63 or more
    // has room for it.
    const size_t whole = n / kFull;
    simd::store8(out, pairs);
    simd::store8(out + 8, pairs);
    out += 2 * whole;
    n -= kFull * whole;
    return n == 0 ? out : emitRun(out, v, n);
}

// Codes [p, end) from an item's start with no window of its own: eight
// neighbour pairs compared at once; where all eight differ, the eight bytes
// are single items, copied in one go unless one of them needs a count byte;
// otherwise the singles up to the first equal pair are emitted and the run
// found from there. Returns the end of the output.
uint8_t* encodeRest(const uint8_t* p, const uint8_t* end, uint8_t* out) {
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
    return out;
}

}  // namespace

int32_t pcxPlaneRowLength(int32_t width, int32_t depth) noexcept {
    // Pages are saved as one plane of 1, 4 or 8 bits, or three planes of 8.
    if (depth != 1 && depth != 4 && depth != 8 && depth != 24) return 0;
    int64_t bytes = pcxPlaneRowBytes(width, depth == 24 ? 8 : depth);
    bytes += bytes & 1;
    return bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bytes);
}

uint32_t pcxEncodeBufferSize(int32_t width) noexcept {
    return 2u * static_cast<uint32_t>(width) + 4u;
}

// ---- Baseline: blocks of the build's own instruction set --------------------------

namespace {

// Masks of a 64-byte window at p: bit i of `equal` is set where p[i] equals
// p[i + 1], bit i of `high` where p[i] is 0xC0 or above. Reads p[0, 65).
inline void windowMasks(const uint8_t* p, uint64_t& equal, uint64_t& high) {
    equal = high = 0;
    for (uint32_t at = 0; at < 64; at += simd::kBlockBytes) {
        const simd::Block here = simd::load(p + at);
        equal |= uint64_t{simd::equalBytes(here, simd::load(p + at + 1))} << at;
        high |= uint64_t{simd::countBytes(here)} << at;
    }
}

// Codes whole items from p while at least a window and a block are left, so
// that every store (up to 32 bytes past the output, whose room is twice the
// input left) stays within the output. Returns where it stopped, at an item's
// start.
const uint8_t* encodeWindows(const uint8_t* p, const uint8_t* end, uint8_t*& output) {
    uint8_t* out = output;
    while (end - p > 64 + 16) {
        uint64_t equal, high;
        windowMasks(p, equal, high);
        uint32_t at = 0;  // the next item's start in the window
        for (;;) {
            if (!equal) {  // singles to the window's end
                if (at < 64) out = emitSingles(out, p + at, 64 - at, high >> at);
                at = 64;
                break;
            }
            const uint32_t first = simd::lowestBit(equal);  // a run starts here
            const uint64_t below = (uint64_t{1} << first) - 1;
            out = emitSingles(out, p + at, first - at, (high & below) >> at);
            const uint64_t stop = ~equal & ~below & ~(uint64_t{1} << first);
            if (!stop) {  // the run reaches past the window
                const uint8_t* next = runEnd(p + first, end);
                out = emitLongRun(out, p[first], size_t(next - (p + first)));
                at = uint32_t(next - p);
                break;
            }
            const uint32_t last = simd::lowestBit(stop);  // its last byte
            out = emitLongRun(out, p[first], last + 1 - first);
            at = last + 1;
            equal &= ~((uint64_t{2} << last) - 1);
        }
        p += at;
    }
    output = out;
    return p;
}

}  // namespace

int32_t pcxEncodeScanlineBaseline(const uint8_t* source, int32_t length, uint8_t* output) noexcept {
    const uint8_t* const end = source + (length > 0 ? length : 0);
    uint8_t* out = output;
    const uint8_t* p = encodeWindows(source, end, out);
    return static_cast<int32_t>(encodeRest(p, end, out) - output);
}

void pcxSplitPlaneBaseline(const uint8_t* row, int32_t plane, int32_t width,
                           uint8_t* out) noexcept {
    const uint8_t* samples = row + plane;
    int32_t x = 0;
    for (; x + 8 <= width; x += 8, samples += 24) {
        const uint64_t word = uint64_t{samples[0]} | uint64_t{samples[3]} << 8 |
                              uint64_t{samples[6]} << 16 | uint64_t{samples[9]} << 24 |
                              uint64_t{samples[12]} << 32 | uint64_t{samples[15]} << 40 |
                              uint64_t{samples[18]} << 48 | uint64_t{samples[21]} << 56;
        simd::store8(out + x, word);
    }
    for (; x < width; ++x, samples += 3) out[x] = *samples;
}

// ---- SSSE3 -------------------------------------------------------------------------

#if QX_SSSE3_PATH

namespace {

// The windows' tables, SSSE3's and AVX2's.

// The shuffles of one group of eight bytes, indexed by an 8-bit mask.
// gather: the bytes marked in the mask, in order, to the front of each half
// of a block (bytes 0 to 7 to the low half, 8 to 15 to the high half), zeros
// after them. place: eight items, item k's value in byte k and its count in
// byte 8 + k, coded in order: the count where the mask marks the item, then
// the value.
struct alignas(16) WindowShuffles {
    uint8_t gather[256][16];
    uint8_t place[256][16];
    constexpr WindowShuffles() : gather(), place() {
        for (uint32_t m = 0; m < 256; ++m) {
            uint32_t k = 0, at = 0;
            for (uint8_t j = 0; j < 8; ++j) {
                if (m >> j & 1) {
                    gather[m][k] = j;
                    gather[m][8 + k] = static_cast<uint8_t>(8 + j);
                    ++k;
                    place[m][at++] = static_cast<uint8_t>(8 + j);
                }
                place[m][at++] = j;
            }
            for (; k < 8; ++k) gather[m][k] = gather[m][8 + k] = 0x80;
            for (; at < 16; ++at) place[m][at] = 0x80;
        }
    }
};
constexpr WindowShuffles kWindow{};

// Per byte i of a window: 255 - i, and 256 - i modulo 256.
struct alignas(32) WindowLanes {
    uint8_t lastIndex[32];
    uint8_t lengthBase[32];
    constexpr WindowLanes() : lastIndex(), lengthBase() {
        for (uint32_t i = 0; i < 32; ++i) {
            lastIndex[i] = static_cast<uint8_t>(255 - i);
            lengthBase[i] = static_cast<uint8_t>(256 - i);
        }
    }
};
constexpr WindowLanes kLanes{};

// The byte offset in a table of 16-byte rows of the row for bits
// [at, at + 8) of a mask, by a shift and an and.
template <uint32_t at>
inline uint32_t rowOffset(uint32_t mask) {
    return (at >= 4 ? mask >> (at - 4) : mask << (4 - at)) & 0xFF0;
}

// Bytes of each group of eight items of a window and the counts they keep,
// summed before each group: byte g of the result is the output of groups 0
// to g. Bits counted a byte at a time by shifts and masks (SSSE3 has no
// population count), the two masks added and the running sum made by one
// multiply; no byte exceeds 64, so none carries into the next.
inline uint32_t groupEnds(uint32_t items, uint32_t counted) {
    auto perByte = [](uint32_t x) {
        x -= (x >> 1) & 0x55555555u;
        x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
        return (x + (x >> 4)) & 0x0F0F0F0Fu;
    };
    return (perByte(items) + perByte(counted)) * 0x01010101u;
}

// One group of eight bytes of a window, its values in bytes 0 to 7 and their
// counts in 8 to 15, coded: its items gathered, then each count placed before
// its value.
QX_TARGET_SSSE3 inline __m128i codeGroup(__m128i group, uint32_t items) {
    const __m128i gathered = _mm_shuffle_epi8(
        group, _mm_load_si128(reinterpret_cast<const __m128i*>(kWindow.gather[items & 0xFF])));
    const uint32_t counted = static_cast<uint32_t>(_mm_movemask_epi8(gathered)) >> 8;
    return _mm_shuffle_epi8(
        gathered, _mm_load_si128(reinterpret_cast<const __m128i*>(kWindow.place[counted])));
}

QX_TARGET_SSSE3 inline __m128i load(const uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// The AVX2 path's windows (encodeWindowsAvx2, below) with SSSE3: 32 bytes a
// step at a fixed stride, held in two 16-byte halves, with no branch per
// item. The running maximum that finds each run's end goes within each half,
// then the high half's first byte into the low half; each of the four groups
// is gathered and placed by two shuffles, and the groups' output offsets come
// from the window's masks by groupEnds. The stores and the room they need are
// the AVX2 loop's: four of 16 bytes, ending at most 64 bytes past the
// window's output, within twice the 33 or more bytes left.
QX_TARGET_SSSE3 const uint8_t* encodeWindowsSsse3(const uint8_t* p, const uint8_t* end,
                                                  uint8_t*& output) {
    uint8_t* out = output;
    const __m128i lastLow = load(kLanes.lastIndex), lastHigh = load(kLanes.lastIndex + 16);
    const __m128i baseLow = load(kLanes.lengthBase), baseHigh = load(kLanes.lengthBase + 16);
    const __m128i top = _mm_set1_epi8(static_cast<char>(0xC0));
    const __m128i zero = _mm_setzero_si128();
    uint32_t carried = 0;  // bytes before p of the run that p's byte is part of
    while (end - p > 32) {
        const __m128i here0 = load(p), here1 = load(p + 16);
        const __m128i same0 = _mm_cmpeq_epi8(here0, load(p + 1));
        const __m128i same1 = _mm_cmpeq_epi8(here1, load(p + 17));
        const uint32_t ends = ~(static_cast<uint32_t>(_mm_movemask_epi8(same0)) |
                                static_cast<uint32_t>(_mm_movemask_epi8(same1)) << 16);
        if (ends == 0) {  // one run through the whole window and on
            const uint8_t* next = runEnd(p, end);
            out = emitLongRun(out, *p, size_t(next - (p - carried)));
            p = next;
            carried = 0;
            continue;
        }
        const uint32_t starts = ends << 1 | 1;
        const uint32_t open = (ends >> 31) - 1;  // all ones where a run goes on
        const uint32_t highest = 31 - static_cast<uint32_t>(__builtin_clz(starts));
        const uint32_t items = starts ^ ((1u << highest) & open);
        __m128i last0 = _mm_andnot_si128(same0, lastLow), last1 = _mm_andnot_si128(same1, lastHigh);
        last0 = _mm_max_epu8(last0, _mm_srli_si128(last0, 1));
        last1 = _mm_max_epu8(last1, _mm_srli_si128(last1, 1));
        last0 = _mm_max_epu8(last0, _mm_srli_si128(last0, 2));
        last1 = _mm_max_epu8(last1, _mm_srli_si128(last1, 2));
        last0 = _mm_max_epu8(last0, _mm_srli_si128(last0, 4));
        last1 = _mm_max_epu8(last1, _mm_srli_si128(last1, 4));
        last0 = _mm_max_epu8(last0, _mm_srli_si128(last0, 8));
        last1 = _mm_max_epu8(last1, _mm_srli_si128(last1, 8));
        last0 = _mm_max_epu8(last0, _mm_shuffle_epi8(last1, zero));
        const __m128i carry = _mm_cvtsi32_si128(static_cast<int>(carried));
        const __m128i lengths0 = _mm_add_epi8(_mm_sub_epi8(baseLow, last0), carry);
        const __m128i lengths1 = _mm_sub_epi8(baseHigh, last1);
        const __m128i high0 = _mm_cmpeq_epi8(_mm_and_si128(here0, top), top);
        const __m128i high1 = _mm_cmpeq_epi8(_mm_and_si128(here1, top), top);
        const __m128i counts0 =
            _mm_and_si128(_mm_or_si128(_mm_or_si128(same0, high0), _mm_cmpgt_epi8(carry, zero)),
                          _mm_or_si128(lengths0, top));
        const __m128i counts1 =
            _mm_and_si128(_mm_or_si128(same1, high1), _mm_or_si128(lengths1, top));
        const __m128i coded0 = codeGroup(_mm_unpacklo_epi64(here0, counts0), items);
        const __m128i coded1 = codeGroup(_mm_unpackhi_epi64(here0, counts0), items >> 8);
        const __m128i coded2 = codeGroup(_mm_unpacklo_epi64(here1, counts1), items >> 16);
        const __m128i coded3 = codeGroup(_mm_unpackhi_epi64(here1, counts1), items >> 24);
        const uint32_t highs = static_cast<uint32_t>(_mm_movemask_epi8(high0)) |
                               static_cast<uint32_t>(_mm_movemask_epi8(high1)) << 16;
        const uint32_t counted = items & (~ends | highs | (carried != 0));
        const uint32_t sums = groupEnds(items, counted);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), coded0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (sums & 0xFF)), coded1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (sums >> 8 & 0xFF)), coded2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (sums >> 16 & 0xFF)), coded3);
        out += sums >> 24;
        carried = (32 - highest) & open;
        p += 32;
    }
    output = out;
    return p - carried;
}

// For each plane, the shuffles that take its samples of 16 pixels out of the
// three blocks of 16 bytes that hold them.
struct alignas(16) SplitTable {
    uint8_t shuffle[3][3][16];
    constexpr SplitTable() : shuffle() {
        for (uint32_t plane = 0; plane < 3; ++plane)
            for (uint32_t block = 0; block < 3; ++block)
                for (uint32_t i = 0; i < 16; ++i) {
                    const uint32_t at = 3 * i + plane - 16 * block;
                    shuffle[plane][block][i] = at < 16 ? static_cast<uint8_t>(at) : 0x80;
                }
    }
};
constexpr SplitTable kSplit{};

}  // namespace

int32_t pcxEncodeScanlineSsse3(const uint8_t* source, int32_t length, uint8_t* output) noexcept {
    const uint8_t* const end = source + (length > 0 ? length : 0);
    uint8_t* out = output;
    const uint8_t* p = encodeWindowsSsse3(source, end, out);
    return static_cast<int32_t>(encodeRest(p, end, out) - output);
}
QX_TARGET_SSSE3 void pcxSplitPlaneSsse3(const uint8_t* row, int32_t plane, int32_t width,
                                        uint8_t* out) noexcept {
    const __m128i* const take = reinterpret_cast<const __m128i*>(kSplit.shuffle[plane]);
    const __m128i first = _mm_load_si128(take), second = _mm_load_si128(take + 1),
                  third = _mm_load_si128(take + 2);
    int32_t x = 0;
    for (; x + 16 <= width; x += 16) {  // the blocks of whole pixels, read from the row's start
        const uint8_t* at = row + 3 * static_cast<size_t>(x);
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)),
                      b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16)),
                      c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 32));
        const __m128i samples =
            _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, first), _mm_shuffle_epi8(b, second)),
                         _mm_shuffle_epi8(c, third));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), samples);
    }
    for (const uint8_t* samples = row + 3 * static_cast<size_t>(x) + plane; x < width;
         ++x, samples += 3)
        out[x] = *samples;
}
#endif

// ---- AVX2 ----------------------------------------------------------------------------

#if QX_AVX2_PATH

namespace {

// runEnd by 32-byte compares, 64 bytes a step while long. The row's last part
// is read as its last 32 bytes, which lie at or after p (the caller leaves at
// least 32 bytes from p) and so hold nothing before the run: no byte past
// `end` is touched.
QX_TARGET_AVX2 inline uint32_t differingBytes(const uint8_t* at, __m256i pattern) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    return ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, pattern)));
}
QX_TARGET_AVX2 inline const uint8_t* runEndAvx2(const uint8_t* p, const uint8_t* end) {
    const __m256i pattern = _mm256_set1_epi8(static_cast<char>(*p));
    const uint8_t* const last = end - 32;
    ++p;
    for (; end - p >= 64; p += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        const __m256i same =
            _mm256_and_si256(_mm256_cmpeq_epi8(a, pattern), _mm256_cmpeq_epi8(b, pattern));
        if (static_cast<uint32_t>(_mm256_movemask_epi8(same)) != ~0u) break;
    }
    for (; end - p >= 32; p += 32)
        if (const uint32_t d = differingBytes(p, pattern)) return p + __builtin_ctz(d);
    if (p == end) return end;
    const uint32_t d = differingBytes(last, pattern);
    return d ? last + __builtin_ctz(d) : end;
}

// The shuffles of two groups, from rows at two byte offsets of a table, one
// for each half of a 32-byte register.
QX_TARGET_AVX2 inline __m256i twoShuffles(const uint8_t (*table)[16], uint32_t low, uint32_t high) {
    const uint8_t* const rows = table[0];
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(rows + low))),
        _mm_load_si128(reinterpret_cast<const __m128i*>(rows + high)), 1);
}

// Codes from p, an item's start, a window of 32 bytes a step while 33 are
// left, with no branch per item. Windows follow each other at a fixed stride,
// so that no window's loads wait for the one before: a run that goes on past
// a window's end is left to the next, which counts the bytes carried into
// its first lane (fewer than 32, so the run's whole length stays within 63)
// as that item's own. Each byte learns where its run ends by a running
// maximum over the bytes after it, so the byte where a run starts holds its
// length, and beside it the count byte it needs (none for a single below
// 0xC0, marked by a clear top bit). Each group of eight bytes then has its
// item starts gathered by one shuffle, values and counts together, and is
// coded by a second shuffle that places each count before its value; the
// four groups are stored one after the other at offsets from population
// counts. A run through a whole window is coded on its own, its end found by
// runEndAvx2. Every store is of 16 bytes: the four of a window end at most 64
// bytes past its output, within the room of twice the 33 or more bytes left.
// Returns where it stopped, at an item's start.
QX_TARGET_AVX2 const uint8_t* encodeWindowsAvx2(const uint8_t* p, const uint8_t* end,
                                                uint8_t*& output) {
    uint8_t* out = output;
    const __m256i lastIndex = _mm256_load_si256(reinterpret_cast<const __m256i*>(kLanes.lastIndex));
    const __m256i lengthBase =
        _mm256_load_si256(reinterpret_cast<const __m256i*>(kLanes.lengthBase));
    const __m256i top = _mm256_set1_epi8(static_cast<char>(0xC0));
    const __m256i zero = _mm256_setzero_si256();
    uint32_t carried = 0;  // bytes before p of the run that p's byte is part of
    while (end - p > 32) {
        const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i same =
            _mm256_cmpeq_epi8(here, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1)));
        const uint32_t ends = ~static_cast<uint32_t>(_mm256_movemask_epi8(same));
        if (ends == 0) {  // one run through the whole window and on
            const uint8_t* next = runEndAvx2(p, end);
            out = emitLongRun(out, *p, size_t(next - (p - carried)));
            p = next;
            carried = 0;
            continue;
        }
        // Lane 0 starts the first item, carried or not. Unless the last
        // byte ends a run, the highest start is left to the next window, by
        // arithmetic, not a branch: which it is varies from window to window.
        const uint32_t starts = ends << 1 | 1;
        const uint32_t open = (ends >> 31) - 1;  // all ones where a run goes on
        const uint32_t highest = 31 - static_cast<uint32_t>(__builtin_clz(starts));
        const uint32_t items = starts ^ ((1u << highest) & open);
        // The first run end at or after each byte, as 255 minus its index:
        // a running maximum within each half, then the high half's first
        // into the low half.
        __m256i last = _mm256_andnot_si256(same, lastIndex);
        last = _mm256_max_epu8(last, _mm256_srli_si256(last, 1));
        last = _mm256_max_epu8(last, _mm256_srli_si256(last, 2));
        last = _mm256_max_epu8(last, _mm256_srli_si256(last, 4));
        last = _mm256_max_epu8(last, _mm256_srli_si256(last, 8));
        last = _mm256_max_epu8(
            last, _mm256_shuffle_epi8(_mm256_permute2x128_si256(last, last, 0x81), zero));
        // The carried bytes in lane 0: its item's length grows by them, and
        // is a run (with a count) even where it ends at once.
        const __m256i carry = _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(carried)));
        const __m256i lengths = _mm256_add_epi8(_mm256_sub_epi8(lengthBase, last), carry);
        // A count where the run is longer than one byte or the byte is 0xC0
        // or above; else 0.
        const __m256i high = _mm256_cmpeq_epi8(_mm256_and_si256(here, top), top);
        const __m256i counts = _mm256_and_si256(
            _mm256_or_si256(_mm256_or_si256(same, high), _mm256_cmpgt_epi8(carry, zero)),
            _mm256_or_si256(lengths, top));
        // Groups 0 and 2 (bytes 0-7, 16-23) and 1 and 3, each its values then
        // its counts.
        const __m256i even = _mm256_unpacklo_epi64(here, counts);
        const __m256i odd = _mm256_unpackhi_epi64(here, counts);
        const __m256i evenItems = _mm256_shuffle_epi8(
            even, twoShuffles(kWindow.gather, rowOffset<0>(items), rowOffset<16>(items)));
        const __m256i oddItems = _mm256_shuffle_epi8(
            odd, twoShuffles(kWindow.gather, rowOffset<8>(items), rowOffset<24>(items)));
        // Bits 8-15 and 24-31: the items that keep their count.
        const uint32_t evenCounted = static_cast<uint32_t>(_mm256_movemask_epi8(evenItems));
        const uint32_t oddCounted = static_cast<uint32_t>(_mm256_movemask_epi8(oddItems));
        const __m256i evenCoded = _mm256_shuffle_epi8(
            evenItems,
            twoShuffles(kWindow.place, rowOffset<8>(evenCounted), rowOffset<24>(evenCounted)));
        const __m256i oddCoded = _mm256_shuffle_epi8(
            oddItems,
            twoShuffles(kWindow.place, rowOffset<8>(oddCounted), rowOffset<24>(oddCounted)));
        // Each group's place: the items before it and the counts they keep,
        // from the window's masks (in a 64-bit word, each mask its half).
        const uint32_t counted =
            items & (~ends | static_cast<uint32_t>(_mm256_movemask_epi8(high)) | (carried != 0));
        const uint64_t coded = uint64_t{counted} << 32 | items;
        uint8_t* const out1 = out + __builtin_popcountll(coded & 0x000000FF000000FFu);
        uint8_t* const out2 = out + __builtin_popcountll(coded & 0x0000FFFF0000FFFFu);
        uint8_t* const out3 = out + __builtin_popcountll(coded & 0x00FFFFFF00FFFFFFu);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(evenCoded));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out1), _mm256_castsi256_si128(oddCoded));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out2), _mm256_extracti128_si256(evenCoded, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out3), _mm256_extracti128_si256(oddCoded, 1));
        out += __builtin_popcountll(coded);
        carried = (32 - highest) & open;
        p += 32;
    }
    output = out;
    return p - carried;
}

}  // namespace

int32_t pcxEncodeScanlineAvx2(const uint8_t* source, int32_t length, uint8_t* output) noexcept {
    const uint8_t* const end = source + (length > 0 ? length : 0);
    uint8_t* out = output;
    const uint8_t* p = encodeWindowsAvx2(source, end, out);
    return static_cast<int32_t>(encodeRest(p, end, out) - output);
}
#endif

// ---- AVX-512 -------------------------------------------------------------------------

#if QX_AVX512_PATH

namespace {

// runEnd by 64-byte compares, the last part of the row read through a mask,
// so that no byte past `end` is touched. Called, not inlined: the long runs
// of documents and faxes are where it pays.
QX_TARGET_AVX512 __attribute__((noinline)) const uint8_t* runEndAvx512(const uint8_t* p,
                                                                       const uint8_t* end) {
    const __m512i pattern = _mm512_set1_epi8(static_cast<char>(*p));
    ++p;
    for (; end - p >= 64; p += 64) {
        const uint64_t differ = _mm512_cmpneq_epi8_mask(_mm512_loadu_si512(p), pattern);
        if (differ) return p + __builtin_ctzll(differ);
    }
    const ptrdiff_t left = end - p;
    if (left <= 0) return p;
    const __mmask64 inside = (uint64_t{1} << left) - 1;
    const uint64_t differ =
        _mm512_mask_cmpneq_epi8_mask(inside, _mm512_maskz_loadu_epi8(inside, p), pattern);
    return differ ? p + __builtin_ctzll(differ) : end;
}

// The store mask of 32 items: bit 2i set where item i keeps its count, bit
// 2i + 1 where item i is one of the window's (its value). Two 32-bit
// deposits where the target has no 64-bit one.
QX_TARGET_AVX512 inline uint64_t pairMask(uint32_t counted, uint32_t valid) {
#if defined(__x86_64__)
    return _pdep_u64(counted, 0x5555555555555555u) | _pdep_u64(valid, 0xAAAAAAAAAAAAAAAAu);
#else
    const uint32_t low =
        _pdep_u32(counted & 0xFFFF, 0x55555555u) | _pdep_u32(valid & 0xFFFF, 0xAAAAAAAAu);
    const uint32_t high =
        _pdep_u32(counted >> 16, 0x55555555u) | _pdep_u32(valid >> 16, 0xAAAAAAAAu);
    return uint64_t{high} << 32 | low;
#endif
}

// Codes from p, an item's start, a window of up to 64 bytes a step while
// 65 bytes are left, with no branch per item. The window ends where the run
// that holds its last byte starts, unless that run ends with the window; the
// bytes where a run starts and where it ends are gathered, so that the k-th
// item's value and length sit in lane k; each item becomes its count and its
// value, interleaved, and the counts that a single below 0xC0 does without
// are squeezed out. A run that covers the window (64 bytes or more) is coded
// on its own, its end found by runEndAvx512. Output is stored through masks,
// never past the item bytes written.
QX_TARGET_AVX512 const uint8_t* encodeWindowsAvx512(const uint8_t* p, const uint8_t* end,
                                                    uint8_t*& output) {
    uint8_t* out = output;
    alignas(64) uint8_t lanes[64], pairsLow[64], pairsHigh[64];
    for (uint32_t i = 0; i < 64; ++i) {
        lanes[i] = static_cast<uint8_t>(i + 1);
        pairsLow[i] = static_cast<uint8_t>((i & 1 ? 64 : 0) + i / 2);
        pairsHigh[i] = static_cast<uint8_t>((i & 1 ? 64 : 0) + 32 + i / 2);
    }
    const __m512i afterLane = _mm512_load_si512(lanes);
    const __m512i lowIndex = _mm512_load_si512(pairsLow), highIndex = _mm512_load_si512(pairsHigh);
    const __m512i countFlag = _mm512_set1_epi8(static_cast<char>(kRleCountFlag));
    const __m512i one = _mm512_set1_epi8(1), top = _mm512_set1_epi8(static_cast<char>(0xBF));
    while (end - p > 64) {
        const __m512i here = _mm512_loadu_si512(p);
        const uint64_t ends = _mm512_cmpneq_epi8_mask(here, _mm512_loadu_si512(p + 1));
        const uint64_t starts = ends << 1 | 1;
        if (starts == 1) {  // one run through the whole window
            const uint8_t* next = runEndAvx512(p, end);
            out = emitLongRun(out, *p, size_t(next - p));
            p = next;
            continue;
        }
        // Where the window stops: all 64 bytes if its last byte ends a run,
        // else the start of the run that goes on past it.
        const uint32_t width =
            ends >> 63 ? 64 : 63 - static_cast<uint32_t>(__builtin_clzll(starts));
        const uint64_t inside = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
        const uint64_t itemStarts = starts & inside, itemEnds = ends & inside;
        const uint32_t items = static_cast<uint32_t>(__builtin_popcountll(itemStarts));
        const __m512i values = _mm512_maskz_compress_epi8(itemStarts, here);
        const __m512i first =
            _mm512_maskz_compress_epi8(itemStarts, _mm512_sub_epi8(afterLane, one));
        const __m512i after = _mm512_maskz_compress_epi8(itemEnds, afterLane);
        const __m512i lengths = _mm512_sub_epi8(after, first);
        const uint64_t valid = items == 64 ? ~uint64_t{0} : (uint64_t{1} << items) - 1;
        const uint64_t counted =
            (_mm512_cmpgt_epu8_mask(lengths, one) | _mm512_cmpgt_epu8_mask(values, top)) & valid;
        const __m512i counts = _mm512_or_si512(lengths, countFlag);
        const uint64_t keepLow = pairMask(uint32_t(counted), uint32_t(valid));
        const uint64_t keepHigh = pairMask(uint32_t(counted >> 32), uint32_t(valid >> 32));
        const uint32_t lowBytes = static_cast<uint32_t>(__builtin_popcountll(keepLow));
        const uint32_t highBytes = static_cast<uint32_t>(__builtin_popcountll(keepHigh));
        const __m512i low =
            _mm512_maskz_compress_epi8(keepLow, _mm512_permutex2var_epi8(counts, lowIndex, values));
        const __m512i high = _mm512_maskz_compress_epi8(
            keepHigh, _mm512_permutex2var_epi8(counts, highIndex, values));
        _mm512_mask_storeu_epi8(out, lowBytes == 64 ? ~uint64_t{0} : (uint64_t{1} << lowBytes) - 1,
                                low);
        out += lowBytes;
        _mm512_mask_storeu_epi8(
            out, highBytes == 64 ? ~uint64_t{0} : (uint64_t{1} << highBytes) - 1, high);
        out += highBytes;
        p += width;
    }
    output = out;
    return p;
}

// For each plane, the permutes that take its 64 samples out of the 192
// bytes of 64 pixels: the first two blocks' by a two-block permute, the
// third block's under a mask.
struct alignas(64) SplitPermutes {
    uint8_t firstTwo[3][64];
    uint8_t third[3][64];
    uint64_t fromThird[3];
    constexpr SplitPermutes() : firstTwo(), third(), fromThird() {
        for (uint32_t plane = 0; plane < 3; ++plane)
            for (uint32_t t = 0; t < 64; ++t) {
                const uint32_t at = 3 * t + plane;
                firstTwo[plane][t] = static_cast<uint8_t>(at & 127);
                third[plane][t] = static_cast<uint8_t>(at & 63);
                if (at >= 128) fromThird[plane] |= uint64_t{1} << t;
            }
    }
};
constexpr SplitPermutes kSplitPermutes{};

}  // namespace

// 64 samples a step from three 64-byte blocks; the last part the same
// through masked loads and a masked store, so that nothing past the row's
// 3 x width bytes is read and nothing past `width` written.
QX_TARGET_AVX512 void pcxSplitPlaneAvx512(const uint8_t* row, int32_t plane, int32_t width,
                                          uint8_t* out) noexcept {
    const __m512i firstTwo = _mm512_load_si512(kSplitPermutes.firstTwo[plane]);
    const __m512i third = _mm512_load_si512(kSplitPermutes.third[plane]);
    const __mmask64 fromThird = kSplitPermutes.fromThird[plane];
    const uint32_t n = width > 0 ? static_cast<uint32_t>(width) : 0;
    uint32_t x = 0;
    for (; x + 64 <= n; x += 64) {
        const uint8_t* at = row + 3 * static_cast<size_t>(x);
        const __m512i a = _mm512_loadu_si512(at), b = _mm512_loadu_si512(at + 64),
                      c = _mm512_loadu_si512(at + 128);
        _mm512_storeu_si512(out + x,
                            _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(a, firstTwo, b),
                                                         fromThird, third, c));
    }
    const uint32_t left = n - x;  // 0 to 63 pixels
    if (left == 0) return;
    const uint8_t* at = row + 3 * static_cast<size_t>(x);
    uint64_t masks[3];
    for (uint32_t block = 0, bytes = 3 * left; block < 3; ++block) {
        const uint32_t here = bytes < 64 ? bytes : 64;
        masks[block] = here == 64 ? ~uint64_t{0} : (uint64_t{1} << here) - 1;
        bytes -= here;
    }
    const __m512i a = _mm512_maskz_loadu_epi8(masks[0], at),
                  b = _mm512_maskz_loadu_epi8(masks[1], at + 64),
                  c = _mm512_maskz_loadu_epi8(masks[2], at + 128);
    _mm512_mask_storeu_epi8(out + x, (uint64_t{1} << left) - 1,
                            _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(a, firstTwo, b),
                                                         fromThird, third, c));
}

int32_t pcxEncodeScanlineAvx512(const uint8_t* source, int32_t length, uint8_t* output) noexcept {
    const uint8_t* const end = source + (length > 0 ? length : 0);
    uint8_t* out = output;
    const uint8_t* p = encodeWindowsAvx512(source, end, out);
    return static_cast<int32_t>(encodeRest(p, end, out) - output);
}
#endif

}  // namespace qx
