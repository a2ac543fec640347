// decoder.cpp - the run-length decoder: the scanline driver and refills
// shared by every path, then the token loops of the baseline, of SSSE3, of
// AVX2 and of AVX-512, each in its own section.
#include "pcx/decoder.h"

#include <cstddef>
#include <cstring>

namespace qx {

namespace {

// ---- Shared by every path -------------------------------------------------------

// Refills the read buffer. A refill asks for as many bytes as the last one
// delivered, not for the capacity: after a short read the buffer is only
// known to hold that many. Nothing delivered ends the data for good (Filled
// stays 0, so every later refill asks for 0 bytes).
bool refill(const StreamReader& source, RleDecodeState& s) noexcept {
    const int32_t got = source.read(source.context, s.ReadBuffer, s.Filled);
    // A kernel that reports more than it was asked for is held to the ask
    // (and a refill that asked for nothing delivers nothing).
    if (got <= 0 || s.Filled == 0) {
        s.Filled = 0;
        s.Usable = 0;
        return false;
    }
    if (static_cast<uint32_t>(got) < s.Filled) s.Filled = static_cast<uint32_t>(got);
    s.Position = 0;
    s.Usable = s.Filled < s.PageLeft ? s.Filled : s.PageLeft;
    if (s.PageLeft != kRleUnbounded) s.PageLeft -= s.Usable;
    return true;
}

using DecodeTokens = uint8_t* (*)(const uint8_t*&, const uint8_t*, uint8_t*, uint8_t*,
                                  uint8_t&) noexcept;

// The scanline decoder with a given token loop; see pcxDecodeScanline.
inline int32_t decodeScanline(uint8_t* destination, const StreamReader& source, int32_t count,
                              RleDecodeState& s, DecodeTokens tokens) noexcept {
    if (count <= 0) return 0;
    uint8_t* out = destination;
    uint8_t* const end = destination + count;

    // Where the page's own bytes ran out, once they have in this call: the
    // result then counts the bytes before it, as at the end of the file.
    uint8_t* ownEnd = nullptr;

    // A run left over from the last plane-row comes first.
    if (s.PendingCount != 0) {
        const uint32_t room = static_cast<uint32_t>(count);
        const uint32_t take = s.PendingCount < room ? s.PendingCount : room;
        if (s.PendingPastPage) ownEnd = out;
        std::memset(out, s.PendingValue, take);
        out += take;
        s.PendingCount -= take;
        if (s.PendingCount != 0) return static_cast<int32_t>((ownEnd ? ownEnd : end) - destination);
    }

    while (out < end) {
        if (s.Position < s.Usable) {
            const uint8_t* in = s.ReadBuffer + s.Position;
            out = tokens(in, s.ReadBuffer + s.Usable, out, end, s.PendingValue);
            s.Position = static_cast<uint32_t>(in - s.ReadBuffer);
            if (out == end) break;
        }
        // One token by the plain rules, where a refill, the row's end or the
        // page's end may come within it.
        if (s.Position >= s.Filled && !refill(source, s)) break;
        const bool own = s.Position < s.Usable;
        if (!own && !ownEnd) ownEnd = out;
        const uint8_t byte = s.ReadBuffer[s.Position++];
        if (byte < kRleCountFlag) {
            *out++ = own ? byte : 0;
            continue;
        }
        if (s.Position >= s.Filled && !refill(source, s)) break;  // no value byte: nothing written
        // A run whose value byte is past the page's end writes zeros.
        s.PendingPastPage = s.Position >= s.Usable;
        if (s.PendingPastPage && !ownEnd) ownEnd = out;
        s.PendingValue = s.PendingPastPage ? 0 : s.ReadBuffer[s.Position];
        ++s.Position;
        const uint32_t runCount = byte & kRleCountMask;
        const uint32_t room = static_cast<uint32_t>(end - out);
        const uint32_t take = runCount < room ? runCount : room;
        std::memset(out, s.PendingValue, take);
        out += take;
        s.PendingCount = runCount - take;  // what does not fit goes to the next plane-row
    }
    // Bytes the data did not reach are 0.
    if (out < end) std::memset(out, 0, static_cast<size_t>(end - out));
    return static_cast<int32_t>((ownEnd ? ownEnd : out) - destination);
}

// ---- Baseline: blocks of the build's own instruction set --------------------------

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

// The tokens of one window at p, whose byte 0 begins a token, into out (with
// more than kSlowOut bytes of room). Returns how far it took the input.
inline uint32_t decodeWindow(const uint8_t* p, uint8_t*& output, const uint8_t* end,
                             uint8_t& last) noexcept {
    constexpr uint32_t kStep = simd::kBlockBytes;
    uint8_t* out = output;
    uint64_t runs = simd::runStarts(simd::countBytes64(p));
    uint32_t at = 0;
    for (;;) {
        const uint32_t k = runs ? simd::lowestBit(runs) : kWindow;
        simd::store(out, simd::load(p + at));  // most spans fit one block, many are empty
        for (uint32_t lit = at + kStep; lit < k; lit += kStep)
            simd::store(out + (lit - at), simd::load(p + lit));
        out += k - at;
        // The window's end, a run whose value is past it, or a run too
        // near the row's end for its pattern.
        if (k + 1 >= kWindow || end - out < kMaxRunStore) {
            at = k;
            break;
        }
        const uint32_t runCount = p[k] & kRleCountMask;
        const uint8_t value = p[k + 1];
        const simd::Block wide = simd::splat(simd::repeated(value));
        for (uint32_t w = 0; w < kMaxRunStore; w += kStep) simd::store(out + w, wide);
        out += runCount;
        last = value;
        at = k + 2;
        runs &= runs - 1;
        if (end - out <= kSlowOut) break;
    }
    output = out;
    return at;
}

uint8_t* decodeTokens(const uint8_t*& in, const uint8_t* inEnd, uint8_t* out, uint8_t* end,
                      uint8_t& lastValue) noexcept {
    const uint8_t* p = in;
    uint8_t last = lastValue;  // a local: stores through `out` cannot touch it
    while (inEnd - p > kSlowIn && end - out > kSlowOut) p += decodeWindow(p, out, end, last);
    in = p;
    lastValue = last;
    return out;
}

// ---- SSSE3 -------------------------------------------------------------------------

#if QX_SSSE3_PATH

// Keeps the bytes that are not C1 counts.
constexpr simd::ShuffleTable kCompact{false};

// kCompact's rows for the high eight bytes of a 16-byte block: the same
// choice, each index moved up by 8, so the block needs no shift first.
struct alignas(16) HighShuffleTable {
    uint8_t shuffle[256][16];
    constexpr explicit HighShuffleTable(const simd::ShuffleTable& low) : shuffle() {
        for (uint32_t m = 0; m < 256; ++m)
            for (uint32_t i = 0; i < 16; ++i) {
                const uint8_t index = low.shuffle[m][i];
                shuffle[m][i] = index & 0x80 ? index : static_cast<uint8_t>(index + 8);
            }
    }
};
constexpr HighShuffleTable kCompactHigh{kCompact};

// The bytes of a 16-byte block that `kept` marks, in their order, from `out`:
// each group of eight compacted by a shuffle and stored as 8 bytes, the
// second after the kept bytes of the first. Stores reach 16 bytes past
// `out`; what lies past the kept bytes is left for the tokens after them.
// Returns how many bytes were kept.
QX_TARGET_SSSE3 inline uint32_t storeKept16(uint8_t* out, uint32_t kept, __m128i block) noexcept {
    const uint32_t first = simd::kBitCounts.of[kept & 0xFF];
    const uint32_t dropped = ~kept;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out),
                     _mm_shuffle_epi8(block, _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                 kCompact.shuffle[dropped & 0xFF]))));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + first),
                     _mm_shuffle_epi8(block, _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                 kCompactHigh.shuffle[dropped >> 8 & 0xFF]))));
    return first + simd::kBitCounts.of[kept >> 8 & 0xFF];
}

// 16 bytes, each 0xFF where its bit of the 16-bit `mask` is set.
QX_TARGET_SSSE3 inline __m128i bytesOfMask16(uint32_t mask) {
    const __m128i bit = _mm_set1_epi64x(static_cast<long long>(0x8040201008040201u));
    const __m128i halves = _mm_set_epi64x(0x0101010101010101, 0);
    return _mm_cmpeq_epi8(
        _mm_and_si128(_mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(mask)), halves), bit),
        bit);
}

// Set bits of a 32-bit mask, from the table.
inline uint32_t bitCount32(uint32_t mask) {
    return simd::bitCount(mask & 0xFFFF) + simd::bitCount(mask >> 16);
}

// Adds the masks of a 16-byte block, moved up by `shift`: its bytes of 0xC0
// and above, its C1 counts and its C2 counts.
QX_TARGET_SSSE3 inline void addMasks16(__m128i block, uint32_t& high, uint32_t& c1, uint32_t& c2,
                                       int shift) noexcept {
    const __m128i top = _mm_set1_epi8(static_cast<char>(kRleCountFlag));
    const __m128i one = _mm_set1_epi8(static_cast<char>(kRleCountFlag | 1));
    const __m128i two = _mm_set1_epi8(static_cast<char>(kRleCountFlag | 2));
    high |= static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(block, top), top)))
            << shift;
    c1 |= static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, one))) << shift;
    c2 |= static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, two))) << shift;
}

// The kept bytes of a window of one or two blocks, the second's after the
// first's.
template <ptrdiff_t kStride>
QX_TARGET_SSSE3 inline void storeKeptSsse3(uint8_t* out, uint32_t kept, __m128i first,
                                           __m128i second) noexcept {
    const uint32_t size = storeKept16(out, kept & 0xFFFF, first);
    if constexpr (kStride == 32) storeKept16(out + size, kept >> 16, second);
}

// The token loop's fixed stride with SSSE3, `kStride` (32 or 16) bytes of
// input a window in one or two registers, as decodeWindowsAvx2 takes them
// (see there): a count in a window's last byte hands its value byte to the
// next window (`valueFirst`, `dropFirst`), every other run is coded in its
// place, and the kept bytes are stored by storeKept16, the second block's
// after the first's. No store reaches past the row: a window starts with
// more than kStride bytes of it left, and before a run within 64 + kStride
// bytes of its end the loop stops at that run (with no carry).
template <ptrdiff_t kStride>
QX_TARGET_SSSE3 inline void decodeWindowsSsse3(const uint8_t*& in, const uint8_t* inEnd,
                                               uint8_t*& output, const uint8_t* end, uint8_t& last,
                                               uint32_t& valueFirst, uint32_t& dropFirst) noexcept {
    static_assert(kStride == 16 || kStride == 32, "one or two registers a window");
    constexpr ptrdiff_t kRunRoom =
        kMaxRunStore + kStride;  // a run's pattern and the bytes after it
    constexpr uint32_t kWindowBits = kStride == 32 ? ~0u : 0xFFFFu;
    const uint8_t* p = in;
    uint8_t* out = output;
    while (inEnd - p > kSlowIn && end - out > kStride) {
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        uint32_t high = 0, c1 = 0, c2 = 0;
        addMasks16(b0, high, c1, c2, 0);
        __m128i b1 = b0;
        if constexpr (kStride == 32) {
            b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
            addMasks16(b1, high, c1, c2, 16);
        }
        const uint32_t counts = static_cast<uint32_t>(simd::runStarts(high & ~valueFirst));
        const uint32_t ones = counts & c1, twos = counts & c2;
        const uint32_t others = counts & ~ones & ~twos;
        // Each C2 count replaced by its value, the byte after it.
        const __m128i isTwo0 = bytesOfMask16(twos & 0xFFFF);
        const __m128i pairs0 = _mm_or_si128(
            _mm_andnot_si128(isTwo0, b0),
            _mm_and_si128(isTwo0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1))));
        __m128i pairs1 = pairs0;
        if constexpr (kStride == 32) {
            const __m128i isTwo1 = bytesOfMask16(twos >> 16);
            pairs1 = _mm_or_si128(
                _mm_andnot_si128(isTwo1, b1),
                _mm_and_si128(isTwo1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 17))));
        }
        uint32_t rest = ~ones & ~others & ~(others << 1) & ~dropFirst & kWindowBits;
        uint8_t* o = out;
        storeKeptSsse3<kStride>(o, rest, pairs0, pairs1);
        uint32_t runs = others;
        for (; runs; runs &= runs - 1) {
            const uint32_t at = simd::lowestBit(runs);
            const uint32_t before = rest & ((1u << at) - 1);
            o += bitCount32(before);
            if (end - o < kRunRoom) break;
            rest &= ~before;
            const __m128i wide = _mm_set1_epi8(static_cast<char>(p[at + 1]));
            for (uint32_t w = 0; w < kMaxRunStore; w += 16)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + w), wide);
            o += p[at] & kRleCountMask;
            if (rest) storeKeptSsse3<kStride>(o, rest, pairs0, pairs1);
        }
        if (runs) {  // stopped at a run near the row's end, which sets the last value
            out = o;
            p += simd::lowestBit(runs);
            valueFirst = 0;
            break;
        }
        out = o + bitCount32(rest);
        if (counts) last = p[32 - __builtin_clz(counts)];  // the last run's value
        valueFirst = counts >> (kStride - 1);
        dropFirst = (others >> (kStride - 1)) & valueFirst;
        p += kStride;
    }
    in = p;
    output = out;
}

// decodeTokens with SSSE3: windows of 32 bytes, two registers each, then
// windows of 16 near the row's end where a 32-byte one has no room, then the
// plain loop.
QX_TARGET_SSSE3 uint8_t* decodeTokensSsse3(const uint8_t*& in, const uint8_t* inEnd, uint8_t* out,
                                           uint8_t* end, uint8_t& lastValue) noexcept {
    const uint8_t* p = in;
    uint8_t last = lastValue;
    uint32_t valueFirst = 0;  // 1 where byte 0 is the value of the last window's last count
    uint32_t dropFirst = 0;   // ... and that count's run was coded whole
    decodeWindowsSsse3<32>(p, inEnd, out, end, last, valueFirst, dropFirst);
    decodeWindowsSsse3<16>(p, inEnd, out, end, last, valueFirst, dropFirst);
    // Ended after a window whose last byte is a count: its value byte is
    // taken here, kept after a C1 or C2, so that the plain loop starts on a
    // token.
    if (valueFirst) {
        if (!dropFirst) *out++ = *p;
        ++p;
    }
    in = p;
    lastValue = last;
    return decodeTokens(in, inEnd, out, end, lastValue);
}

#endif

// ---- AVX2 --------------------------------------------------------------------------

#if QX_AVX2_PATH

// The bytes of a 32-byte window that `kept` marks, in their order, from
// `out`: each group of eight is compacted by a shuffle and stored as 8 bytes
// at the sum of the kept bytes of the groups before it, all taken at once
// from one word. Stores reach 32 bytes past `out`; what lies past the kept
// bytes is left for the tokens after them.
QX_TARGET_AVX2 inline void storeKept32(uint8_t* out, uint32_t kept, __m128i low,
                                       __m128i high) noexcept {
    uint32_t sizes = kept - ((kept >> 1) & 0x55555555u);
    sizes = (sizes & 0x33333333u) + ((sizes >> 2) & 0x33333333u);
    sizes = (sizes + (sizes >> 4)) & 0x0F0F0F0Fu;
    const uint32_t before = (sizes * 0x01010101u) << 8;  // byte g: groups 0 to g - 1
    const uint32_t dropped = ~kept;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out),
                     _mm_shuffle_epi8(low, _mm_load_si128(reinterpret_cast<const __m128i*>(
                                               kCompact.shuffle[dropped & 0xFF]))));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (before >> 8 & 0xFF)),
                     _mm_shuffle_epi8(low, _mm_load_si128(reinterpret_cast<const __m128i*>(
                                               kCompactHigh.shuffle[dropped >> 8 & 0xFF]))));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (before >> 16 & 0xFF)),
                     _mm_shuffle_epi8(high, _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                kCompact.shuffle[dropped >> 16 & 0xFF]))));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (before >> 24)),
                     _mm_shuffle_epi8(high, _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                kCompactHigh.shuffle[dropped >> 24]))));
}

// The same for a 64-byte window, its four blocks in order. Stores reach 64
// bytes past `out`.
QX_TARGET_AVX2 inline void storeKept64(uint8_t* out, uint64_t kept,
                                       const __m128i (&blocks)[4]) noexcept {
    uint64_t sizes = kept - ((kept >> 1) & 0x5555555555555555u);
    sizes = (sizes & 0x3333333333333333u) + ((sizes >> 2) & 0x3333333333333333u);
    sizes = (sizes + (sizes >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    const uint64_t before = (sizes * simd::kOnes) << 8;  // byte g: groups 0 to g - 1
    const uint64_t dropped = ~kept;
#pragma GCC unroll 4
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t lowGroup = static_cast<uint32_t>(dropped >> (16 * k)) & 0xFF;
        const uint32_t highGroup = static_cast<uint32_t>(dropped >> (16 * k + 8)) & 0xFF;
        _mm_storel_epi64(
            reinterpret_cast<__m128i*>(out + (before >> (16 * k) & 0xFF)),
            _mm_shuffle_epi8(blocks[k], _mm_load_si128(reinterpret_cast<const __m128i*>(
                                            kCompact.shuffle[lowGroup]))));
        _mm_storel_epi64(
            reinterpret_cast<__m128i*>(out + (before >> (16 * k + 8) & 0xFF)),
            _mm_shuffle_epi8(blocks[k], _mm_load_si128(reinterpret_cast<const __m128i*>(
                                            kCompactHigh.shuffle[highGroup]))));
    }
}

// 32 bytes, each 0xFF where its bit of `mask` is set.
QX_TARGET_AVX2 inline __m256i bytesOfMask(uint32_t mask) {
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2,
                                            2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201u));
    const __m256i copies = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(mask)), spread);
    return _mm256_cmpeq_epi8(_mm256_and_si256(copies, bit), bit);
}

// Masks of a 32-byte block: bytes of 0xC0 and above, C1 counts, C2 counts.
struct BlockMasks {
    uint64_t high, c1, c2;
};
QX_TARGET_AVX2 inline uint64_t maskOf(__m256i bytes) {
    return uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(bytes))};
}
QX_TARGET_AVX2 inline BlockMasks masksOf(__m256i block) {
    const __m256i top = _mm256_set1_epi8(static_cast<char>(kRleCountFlag));
    const __m256i one = _mm256_set1_epi8(static_cast<char>(kRleCountFlag | 1));
    const __m256i two = _mm256_set1_epi8(static_cast<char>(kRleCountFlag | 2));
    return {maskOf(_mm256_cmpeq_epi8(_mm256_and_si256(block, top), top)),
            maskOf(_mm256_cmpeq_epi8(block, one)), maskOf(_mm256_cmpeq_epi8(block, two))};
}

// The kept bytes of a window of kStride bytes by storeKept32 or storeKept64.
template <ptrdiff_t kStride>
QX_TARGET_AVX2 inline void storeKept(uint8_t* out, uint64_t kept, const __m128i (&blocks)[4]) {
    if constexpr (kStride == 64)
        storeKept64(out, kept, blocks);
    else
        storeKept32(out, static_cast<uint32_t>(kept), blocks[0], blocks[1]);
}

// What one fixed-stride window hands the next: 1 where the next window's
// byte 0 is the value of this window's last count, and whether that count's
// run was coded whole (so the value is dropped).
struct WindowCarry {
    uint64_t valueFirst = 0;
    uint64_t dropFirst = 0;
    bool dense = false;  // the windows stopped at a dense one; see kDenseRuns
};

// A window with this many longer runs (counts of 0 or 3 to 63) or more ends
// the fixed stride for the rest of the call, which decodeWindowAvx2 takes a
// token after another. Such a window stores its kept bytes again after each
// run, and its runs' stores wait on one another either way, so token order
// is faster there: a drawing's 64-byte windows hold 13 to 27 such runs, a
// document's mostly 9 to 13 or 32, a fax's mostly 2 to 8, a photo's 0 to 2
// (bench/README.md).
constexpr int kDenseRuns = 13;

// The fixed-stride windows of decodeTokensAvx512 with AVX2, `kStride` (64
// or 32) bytes of input a window, for as long as both the input and the row
// have room: no window's loads wait for the one before. A count in a
// window's last byte is coded there, its value read past the window, and the
// next window starts on that value byte (WindowCarry), which is then no
// token's start, kept as a C1's or C2's value and dropped after another run.
// The window's count masks come from three compares a register, the C2
// counts are replaced by their values in one blend, the C1 counts dropped,
// and the bytes it keeps stored by storeKept32 or storeKept64. Every other
// run of the window is coded in its place: the kept bytes before it are
// already stored, then the run goes as a 64-byte pattern, then the kept
// bytes after it are stored again past the run. No store reaches past the
// row: a window starts with more than kStride bytes of it left, and before a
// run within 64 + kStride bytes of its end the loop stops at that run (with
// no carry), which a narrower window or the plain loop then takes.
template <ptrdiff_t kStride>
QX_TARGET_AVX2 inline void decodeWindowsAvx2(const uint8_t*& in, const uint8_t* inEnd,
                                             uint8_t*& output, const uint8_t* end, uint8_t& last,
                                             WindowCarry& carry) noexcept {
    static_assert(kStride == 32 || kStride == 64, "one or two registers a window");
    constexpr ptrdiff_t kRunRoom =
        kMaxRunStore + kStride;  // a run's pattern and the bytes after it
    constexpr uint64_t kWindowBits = kStride == 64 ? ~uint64_t{0} : (uint64_t{1} << kStride) - 1;
    const uint8_t* p = in;
    uint8_t* out = output;
    uint64_t valueFirst = carry.valueFirst, dropFirst = carry.dropFirst;
    while (inEnd - p > kSlowIn && end - out > kStride) {
        const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i pairs0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
        BlockMasks m = masksOf(w0);
        __m256i w1 = w0, pairs1 = pairs0;
        if constexpr (kStride == 64) {
            w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
            pairs1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 33));
            const BlockMasks m1 = masksOf(w1);
            m = {m.high | m1.high << 32, m.c1 | m1.c1 << 32, m.c2 | m1.c2 << 32};
        }
        const uint64_t counts = simd::runStarts(m.high & ~valueFirst);
        const uint64_t ones = counts & m.c1, twos = counts & m.c2;
        const uint64_t others = counts & ~ones & ~twos;
        if (__builtin_popcountll(others) >= kDenseRuns && end - out > kSlowOut + 1) {
            // The carried value byte taken here, so that p starts on a token.
            if (valueFirst) {
                if (!dropFirst) *out++ = *p;
                ++p;
            }
            valueFirst = dropFirst = 0;
            carry.dense = true;
            break;
        }
        // Each C2 count replaced by its value, the byte after it.
        __m128i blocks[4];
        pairs0 = _mm256_blendv_epi8(w0, pairs0, bytesOfMask(static_cast<uint32_t>(twos)));
        blocks[0] = _mm256_castsi256_si128(pairs0);
        blocks[1] = _mm256_extracti128_si256(pairs0, 1);
        if constexpr (kStride == 64) {
            pairs1 = _mm256_blendv_epi8(w1, pairs1, bytesOfMask(static_cast<uint32_t>(twos >> 32)));
            blocks[2] = _mm256_castsi256_si128(pairs1);
            blocks[3] = _mm256_extracti128_si256(pairs1, 1);
        }
        uint64_t rest = ~ones & ~others & ~(others << 1) & ~dropFirst & kWindowBits;
        uint8_t* o = out;
        storeKept<kStride>(o, rest, blocks);
        uint64_t runs = others;
        for (; runs; runs &= runs - 1) {
            const uint32_t at = simd::lowestBit(runs);
            const uint64_t before = rest & ((uint64_t{1} << at) - 1);
            o += __builtin_popcountll(before);
            if (end - o < kRunRoom) break;
            rest &= ~before;
            const __m256i wide = _mm256_set1_epi8(static_cast<char>(p[at + 1]));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), wide);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32), wide);
            o += p[at] & kRleCountMask;
            if (rest) storeKept<kStride>(o, rest, blocks);
        }
        if (runs) {  // stopped at a run near the row's end, which sets the last value
            out = o;
            p += simd::lowestBit(runs);
            valueFirst = 0;
            break;
        }
        out = o + __builtin_popcountll(rest);
        if (counts) last = p[64 - __builtin_clzll(counts)];  // the last run's value
        valueFirst = counts >> (kStride - 1);
        dropFirst = (others >> (kStride - 1)) & valueFirst;
        p += kStride;
    }
    in = p;
    output = out;
    carry.valueFirst = valueFirst;
    carry.dropFirst = dropFirst;
}

// decodeWindow with AVX2, for the windows after a dense one: the window's
// count bytes from two compares, each run's pattern in two 32-byte stores.
// Stores reach as far as decodeWindow's.
QX_TARGET_AVX2 inline uint32_t decodeWindowAvx2(const uint8_t* p, uint8_t*& output,
                                                const uint8_t* end, uint8_t& last) noexcept {
    const __m256i top = _mm256_set1_epi8(static_cast<char>(kRleCountFlag));
    const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    uint64_t runs =
        simd::runStarts(maskOf(_mm256_cmpeq_epi8(_mm256_and_si256(w0, top), top)) |
                        maskOf(_mm256_cmpeq_epi8(_mm256_and_si256(w1, top), top)) << 32);
    uint8_t* out = output;
    uint32_t at = 0;
    for (;;) {
        const uint32_t k = runs ? simd::lowestBit(runs) : kWindow;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)));
        for (uint32_t lit = at + 16; lit < k; lit += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (lit - at)),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + lit)));
        out += k - at;
        if (k + 1 >= kWindow || end - out < kMaxRunStore) {
            at = k;
            break;
        }
        const uint8_t value = p[k + 1];
        const __m256i wide = _mm256_set1_epi8(static_cast<char>(value));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), wide);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), wide);
        out += p[k] & kRleCountMask;
        last = value;
        at = k + 2;
        runs &= runs - 1;
        if (end - out <= kSlowOut) break;
    }
    output = out;
    return at;
}

// decodeTokens with AVX2: windows of 64 bytes, two registers each, then
// windows of 32 for the stretch near the row's end where a 64-byte one has
// no room, or from a dense 64-byte window on (kDenseRuns) decodeWindowAvx2's,
// then the plain loop (which also takes the rest after a dense 32-byte
// window: taking that by decodeWindowAvx2 too made the drawing decode 0.78x
// as fast, bench/README.md). Two registers a window, rather than one,
// halve the mask work a byte (the photo decodes 1.15x as fast as by 32-byte
// windows alone; bench/README.md).
QX_TARGET_AVX2 uint8_t* decodeTokensAvx2(const uint8_t*& in, const uint8_t* inEnd, uint8_t* out,
                                         uint8_t* end, uint8_t& lastValue) noexcept {
    const uint8_t* p = in;
    uint8_t last = lastValue;
    WindowCarry carry;
    decodeWindowsAvx2<64>(p, inEnd, out, end, last, carry);
    if (!carry.dense)
        decodeWindowsAvx2<32>(p, inEnd, out, end, last, carry);
    else
        while (inEnd - p > kSlowIn && end - out > kSlowOut)
            p += decodeWindowAvx2(p, out, end, last);
    // Ended after a window whose last byte is a count: its value byte is
    // taken here, kept after a C1 or C2, so that the plain loop starts on a
    // token.
    if (carry.valueFirst) {
        if (!carry.dropFirst) *out++ = *p;
        ++p;
    }
    in = p;
    lastValue = last;
    // The upper halves cleared before the plain loop, whose SSE code would
    // otherwise wait on them (the compiler leaves them as they are on a tail call).
    _mm256_zeroupper();
    return decodeTokens(in, inEnd, out, end, lastValue);
}

#endif

// ---- AVX-512 -----------------------------------------------------------------------

#if QX_AVX512_PATH

// decodeTokensAvx2's windows with AVX-512, at a fixed stride of 64 bytes, so
// that no window's loads wait for the one before: a count in a window's last
// byte is coded there, with its value read past the window, and the next
// window starts on that value byte (`valueFirst`), which is then no token's
// start, kept as a C1's or C2's value and dropped after another run. The
// window is one register, its count masks come from three compares, the C2
// counts are replaced by their values in one masked blend and the C1 counts
// dropped, and the bytes it keeps are packed by one compression and stored at
// once. Every other run of the window (a count of 0 or of 3 to 63) is coded
// in its place rather than ending the window: the kept bytes before it are
// stored, then the run as a 64-byte pattern, then the kept bytes after it,
// packed by one more compression, over what the first store put beyond the
// run. Each store is of 64 bytes, and none reaches past the row: a window
// starts with more than 64 bytes of it left, and before a run within 128
// bytes of its end the loop stops at that run, which the plain loop then
// takes.
QX_TARGET_AVX512 uint8_t* decodeTokensAvx512(const uint8_t*& in, const uint8_t* inEnd, uint8_t* out,
                                             uint8_t* end, uint8_t& lastValue) noexcept {
    const uint8_t* p = in;
    uint8_t last = lastValue;
    const __m512i top = _mm512_set1_epi8(static_cast<char>(kRleCountFlag));
    const __m512i one = _mm512_set1_epi8(static_cast<char>(kRleCountFlag | 1));
    const __m512i two = _mm512_set1_epi8(static_cast<char>(kRleCountFlag | 2));
    constexpr ptrdiff_t kRunRoom = 2 * kMaxRunStore;  // a run's pattern and the bytes after it
    uint64_t valueFirst = 0;  // 1 where byte 0 is the value of the last window's last count
    uint64_t dropFirst = 0;   // ... and that count's run was coded whole
    // A window's literals take at most 64 bytes of the row, and one more is
    // left for the value byte that the loop's end may have to take; each run
    // checks its own room.
    while (inEnd - p > kSlowIn && end - out > kMaxRunStore) {
        const __m512i window = _mm512_loadu_si512(p);
        const uint64_t high = _mm512_cmpge_epu8_mask(window, top);
        const uint64_t counts = simd::runStarts(high & ~valueFirst);
        const uint64_t ones = counts & _mm512_cmpeq_epi8_mask(window, one);
        const uint64_t twos = counts & _mm512_cmpeq_epi8_mask(window, two);
        const uint64_t others = counts & ~ones & ~twos;
        const __m512i pairs = _mm512_mask_blend_epi8(twos, window, _mm512_loadu_si512(p + 1));
        uint64_t rest = ~ones & ~others & ~(others << 1) & ~dropFirst;
        uint8_t* o = out;
        _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(rest, pairs));
        uint64_t runs = others;
        for (; runs; runs &= runs - 1) {
            const uint32_t at = simd::lowestBit(runs);
            const uint64_t before = rest & ((uint64_t{1} << at) - 1);
            o += __builtin_popcountll(before);
            if (end - o < kRunRoom) break;
            rest &= ~before;
            _mm512_storeu_si512(o, _mm512_set1_epi8(static_cast<char>(p[at + 1])));
            o += p[at] & kRleCountMask;
            _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(rest, pairs));
        }
        if (runs) {  // stopped at a run near the row's end
            const uint32_t at = simd::lowestBit(runs);
            const uint64_t done = counts & ((uint64_t{1} << at) - 1);
            if (done) last = p[64 - __builtin_clzll(done)];
            out = o;
            p += at;
            valueFirst = 0;
            break;
        }
        out = o + __builtin_popcountll(rest);
        if (counts) last = p[64 - __builtin_clzll(counts)];  // the last run's value
        valueFirst = counts >> 63;
        dropFirst = (others >> 63) & valueFirst;
        p += 64;
    }
    // Ended after a window whose last byte is a count: its value byte is
    // taken here, kept after a C1 or C2, so that the plain loop starts on a
    // token.
    if (valueFirst) {
        if (!dropFirst) *out++ = *p;
        ++p;
    }
    in = p;
    lastValue = last;
    _mm256_zeroupper();  // as in the AVX2 loop
    return decodeTokens(in, inEnd, out, end, lastValue);
}

#endif

}  // namespace

void rleBeginPage(RleDecodeState& state, uint8_t* readBuffer, uint32_t capacity,
                  uint32_t pageBytes) noexcept {
    if (capacity == UINT32_MAX) capacity = UINT32_MAX - 1;
    state.ReadBuffer = readBuffer;
    state.Filled = capacity;
    state.Position = capacity + 1;
    state.PendingValue = 0;
    state.PendingCount = 0;
    state.Usable = 0;
    state.PageLeft = pageBytes;
    state.PendingPastPage = false;
}

int32_t pcxCopyScanline(uint8_t* destination, const StreamReader& source, int32_t count,
                        RleDecodeState& s) noexcept {
    if (count <= 0) return 0;
    uint8_t* out = destination;
    uint8_t* const end = destination + count;
    uint8_t* ownEnd = nullptr;  // where the page's own bytes ran out in this call
    while (out < end) {
        if (s.Position >= s.Filled && !refill(source, s)) break;
        const uint32_t room = static_cast<uint32_t>(end - out);
        const uint32_t left = s.Filled - s.Position;
        const uint32_t take = left < room ? left : room;
        const uint32_t usable = s.Position < s.Usable ? s.Usable - s.Position : 0;
        const uint32_t own = usable < take ? usable : take;
        std::memcpy(out, s.ReadBuffer + s.Position, own);
        if (own < take) {
            if (!ownEnd) ownEnd = out + own;
            std::memset(out + own, 0, take - own);
        }
        out += take;
        s.Position += take;
    }
    if (out < end) std::memset(out, 0, static_cast<size_t>(end - out));
    return static_cast<int32_t>((ownEnd ? ownEnd : out) - destination);
}

int32_t pcxDecodeEndedScanline(const StreamReader& source, int32_t count,
                               RleDecodeState& s) noexcept {
    if (count <= 0) return 0;
    refill(source, s);
    return 0;
}

int32_t pcxDecodeScanlineBaseline(uint8_t* destination, const StreamReader& source, int32_t count,
                                  RleDecodeState& state) noexcept {
    return decodeScanline(destination, source, count, state, decodeTokens);
}

#if QX_SSSE3_PATH
int32_t pcxDecodeScanlineSsse3(uint8_t* destination, const StreamReader& source, int32_t count,
                               RleDecodeState& state) noexcept {
    return decodeScanline(destination, source, count, state, decodeTokensSsse3);
}
#endif

#if QX_AVX2_PATH
int32_t pcxDecodeScanlineAvx2(uint8_t* destination, const StreamReader& source, int32_t count,
                              RleDecodeState& state) noexcept {
    return decodeScanline(destination, source, count, state, decodeTokensAvx2);
}
#endif

#if QX_AVX512_PATH
int32_t pcxDecodeScanlineAvx512(uint8_t* destination, const StreamReader& source, int32_t count,
                                RleDecodeState& state) noexcept {
    return decodeScanline(destination, source, count, state, decodeTokensAvx512);
}
#endif

}  // namespace qx
