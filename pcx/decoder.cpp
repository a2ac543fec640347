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

// decodeTokens with SSSE3, a window of 64 bytes of input a step. In a photo
// most runs are C1 or C2 and a value (a single high value, or a pair): up to
// another run, every C2 is replaced by its value (the byte after it) and
// every C1 dropped, which shuffles do eight bytes at a time; the other run
// is then stored as a 64-byte pattern. A window with another run in its first
// 16 bytes, as in a document, goes by decodeWindow, and so does the end of
// the row; after kDocumentWindows such windows in a row, the rest of the call.
// The shuffles' stores reach 16 bytes past the window's output, so 80 past
// the output position.
constexpr uint32_t kDocumentWindows = 8;
QX_TARGET_SSSE3 uint8_t* decodeTokensSsse3(const uint8_t*& in, const uint8_t* inEnd, uint8_t* out,
                                           uint8_t* end, uint8_t& lastValue) noexcept {
    const uint8_t* p = in;
    uint8_t last = lastValue;
    const __m128i top = _mm_set1_epi8(static_cast<char>(kRleCountFlag));
    const __m128i one = _mm_set1_epi8(static_cast<char>(kRleCountFlag | 1));
    const __m128i two = _mm_set1_epi8(static_cast<char>(kRleCountFlag | 2));
    const __m128i bit = _mm_set1_epi64x(static_cast<long long>(0x8040201008040201u));
    const __m128i halves = _mm_set_epi64x(0x0101010101010101, 0);
    uint32_t byWindows = 0;  // windows in a row that went by decodeWindow
    while (inEnd - p > kSlowIn && end - out > kSlowOut + kMaxRunStore) {
        __m128i block[4];
        uint64_t high = 0, c1 = 0, c2 = 0;
        // The first block alone first: where another run begins in it, the
        // window goes by decodeWindow without the other three looked at.
        for (uint32_t k = 0; k < 4; ++k) {
            block[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            high |= uint64_t{static_cast<uint32_t>(
                        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(block[k], top), top)))}
                    << (16 * k);
            c1 |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block[k], one)))}
                  << (16 * k);
            c2 |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block[k], two)))}
                  << (16 * k);
            if (k == 0 && (simd::runStarts(high) & ~c1 & ~c2 & 0xFFFF)) break;
        }
        const uint64_t starts = simd::runStarts(high);
        const uint64_t ones = starts & c1, twos = starts & c2;
        const uint64_t others = starts & ~ones & ~twos;
        if (others & 0xFFFF) {  // runs and spans, as in a document
            if (++byWindows == kDocumentWindows) break;
            p += decodeWindow(p, out, end, last);
            continue;
        }
        byWindows = 0;
        // Taken: the bytes before another run, and before a run whose value
        // is past the window.
        const uint64_t stop = others | (starts & (uint64_t{1} << 63));
        const uint32_t n = stop ? simd::lowestBit(stop) : 64;
        const uint64_t taken = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
        const uint64_t dropped = ones & taken;
        for (uint32_t k = 0; k < 4; ++k) {
            const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k + 1));
            const int pairMask = static_cast<int>(static_cast<uint32_t>(twos >> (16 * k)) & 0xFFFF);
            const __m128i isTwo = _mm_cmpeq_epi8(
                _mm_and_si128(_mm_shuffle_epi8(_mm_cvtsi32_si128(pairMask), halves), bit), bit);
            const __m128i pairs =
                _mm_or_si128(_mm_andnot_si128(isTwo, block[k]), _mm_and_si128(isTwo, after));
            for (uint32_t h = 0; h < 2; ++h) {
                const uint32_t at = 16 * k + 8 * h;
                const uint32_t left = n > at ? n - at : 0;
                const uint32_t mask = static_cast<uint32_t>(dropped >> at) & 0xFF;
                const __m128i bytes = h ? _mm_srli_si128(pairs, 8) : pairs;
                _mm_storeu_si128(
                    reinterpret_cast<__m128i*>(out),
                    _mm_shuffle_epi8(bytes, _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                kCompact.shuffle[mask]))));
                out += (left < 8 ? left : 8) - simd::kBitCounts.of[mask];
            }
        }
        const uint64_t runs = starts & taken;
        if (runs) last = p[64 - __builtin_clzll(runs)];  // the last run's value
        p += n;
        if (n < 64 && (others >> n & 1)) {  // the other run, as a 64-byte pattern
            const uint8_t value = p[1];
            const __m128i wide = _mm_set1_epi8(static_cast<char>(value));
            for (uint32_t w = 0; w < kMaxRunStore; w += 16)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w), wide);
            out += p[0] & kRleCountMask;
            last = value;
            p += 2;
        }
    }
    in = p;
    lastValue = last;
    return decodeTokens(in, inEnd, out, end, lastValue);
}

#endif

// ---- AVX2 --------------------------------------------------------------------------

#if QX_AVX2_PATH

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

// 32 bytes, each 0xFF where its bit of `mask` is set.
QX_TARGET_AVX2 inline __m256i bytesOfMask(uint32_t mask) {
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2,
                                            2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201u));
    const __m256i copies = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(mask)), spread);
    return _mm256_cmpeq_epi8(_mm256_and_si256(copies, bit), bit);
}

// The byte masks of two 32-byte blocks as one 64-bit mask.
QX_TARGET_AVX2 inline uint64_t mask64(__m256i low, __m256i high) {
    return uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(low))} |
           uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(high))} << 32;
}

// decodeTokensSsse3's windows with AVX2: the count masks of the window from
// two 32-byte blocks, the C2 counts replaced by their values in two blends,
// and every byte the window keeps placed at once. A C1 count and every byte
// from the window's stop on count as dropped, so the bytes each group of
// eight keeps are its unmarked ones; their sums, made in one word, give every
// group's output offset without a chain of additions. Then each group is
// compacted by a shuffle and stored at its offset. Stores reach as far as the
// SSSE3 loop's, 80 bytes past the output position.
QX_TARGET_AVX2 uint8_t* decodeTokensAvx2(const uint8_t*& in, const uint8_t* inEnd, uint8_t* out,
                                         uint8_t* end, uint8_t& lastValue) noexcept {
    const uint8_t* p = in;
    uint8_t last = lastValue;
    const __m256i top = _mm256_set1_epi8(static_cast<char>(kRleCountFlag));
    const __m256i one = _mm256_set1_epi8(static_cast<char>(kRleCountFlag | 1));
    const __m256i two = _mm256_set1_epi8(static_cast<char>(kRleCountFlag | 2));
    uint32_t byWindows = 0;
    while (inEnd - p > kSlowIn && end - out > kSlowOut + kMaxRunStore) {
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i high32 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        const uint64_t high = mask64(_mm256_cmpeq_epi8(_mm256_and_si256(low, top), top),
                                     _mm256_cmpeq_epi8(_mm256_and_si256(high32, top), top));
        const uint64_t c1 = mask64(_mm256_cmpeq_epi8(low, one), _mm256_cmpeq_epi8(high32, one));
        const uint64_t c2 = mask64(_mm256_cmpeq_epi8(low, two), _mm256_cmpeq_epi8(high32, two));
        const uint64_t starts = simd::runStarts(high);
        const uint64_t ones = starts & c1, twos = starts & c2;
        const uint64_t others = starts & ~ones & ~twos;
        if (others & 0xFFFF) {  // runs and spans, as in a document
            if (++byWindows == kDocumentWindows) break;
            p += decodeWindow(p, out, end, last);
            continue;
        }
        byWindows = 0;
        const uint64_t stop = others | (starts & (uint64_t{1} << 63));
        const uint32_t n = stop ? simd::lowestBit(stop) : 64;
        const uint64_t taken = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
        const uint64_t dropped = (ones & taken) | ~taken;

        const __m256i pairsLow =
            _mm256_blendv_epi8(low, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1)),
                               bytesOfMask(static_cast<uint32_t>(twos)));
        const __m256i pairsHigh =
            _mm256_blendv_epi8(high32, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 33)),
                               bytesOfMask(static_cast<uint32_t>(twos >> 32)));

        // Bytes kept by each group of eight, then the sums before each group.
        uint64_t kept = ~dropped;
        kept -= (kept >> 1) & 0x5555555555555555u;
        kept = (kept & 0x3333333333333333u) + ((kept >> 2) & 0x3333333333333333u);
        kept = (kept + (kept >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
        const uint64_t sums = kept * simd::kOnes;  // byte g: groups 0 to g
        const uint64_t before = sums << 8;         // byte g: groups 0 to g - 1

        const __m128i blocks[4] = {
            _mm256_castsi256_si128(pairsLow), _mm256_extracti128_si256(pairsLow, 1),
            _mm256_castsi256_si128(pairsHigh), _mm256_extracti128_si256(pairsHigh, 1)};
#pragma GCC unroll 4
        for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t maskLow = static_cast<uint32_t>(dropped >> (16 * k)) & 0xFF;
            const uint32_t maskHigh = static_cast<uint32_t>(dropped >> (16 * k + 8)) & 0xFF;
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(out + (before >> (16 * k) & 0xFF)),
                _mm_shuffle_epi8(blocks[k], _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                kCompact.shuffle[maskLow]))));
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(out + (before >> (16 * k + 8) & 0xFF)),
                _mm_shuffle_epi8(blocks[k], _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                kCompactHigh.shuffle[maskHigh]))));
        }
        out += sums >> 56;

        const uint64_t runs = starts & taken;
        if (runs) last = p[64 - __builtin_clzll(runs)];  // the last run's value
        p += n;
        if (n < 64 && (others >> n & 1)) {  // the other run, as a 64-byte pattern
            const uint8_t value = p[1];
            const __m256i wide = _mm256_set1_epi8(static_cast<char>(value));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), wide);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), wide);
            out += p[0] & kRleCountMask;
            last = value;
            p += 2;
        }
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
