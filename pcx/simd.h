// simd.h - the word and vector helpers of the codec's hot loops, and the
// run-time choice of instruction set, in one place.
//
// Three levels:
//   words     eight bytes in a 64-bit integer, on every target;
//   blocks    the build's baseline: SSE2 where the target has it (every
//             x86-64), else words; one mask bit per byte (bit i for byte i);
//   SSSE3     byte shuffles, compiled for that instruction set alone
//             (QX_TARGET_SSSE3) and run only where the processor reports
//             it; in WebAssembly built with its vectors, Emscripten's
//             intrinsics over them, always run. Declared only where it is
//             defined: on other targets a call is a compile error. The build
//             option QXPCX_BASELINE_ONLY (QX_BASELINE_ONLY) leaves it out
//             everywhere.
// A further instruction set goes the same way: its QX_..._PATH switch and
// target attribute here, its kernels in their own section of each coder,
// and its entry in the path table of pcx/paths.h.
#pragma once

#include <cstdint>
#include <cstring>

#include "pcx/format.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(QX_BASELINE_ONLY)
#define QX_SSSE3_PATH 1
#define QX_TARGET_SSSE3 __attribute__((target("ssse3")))
#include <tmmintrin.h>
// AVX2 goes with SSSE3 (every processor with the one has the other): 32-byte
// compares, blends and shuffles, with the population count that every
// processor with AVX2 has.
#define QX_AVX2_PATH 1
#define QX_TARGET_AVX2 __attribute__((target("avx2,popcnt")))
// AVX-512 with its byte instructions (BW) and byte compression (VBMI2):
// a window's 64 bytes in one register, its kept bytes packed by one
// instruction.
#define QX_AVX512_PATH 1
#define QX_TARGET_AVX512 \
    __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi2,popcnt")))
#include <immintrin.h>
#elif defined(__EMSCRIPTEN__) && defined(__wasm_simd128__) && defined(__SSSE3__) && \
    !defined(QX_BASELINE_ONLY)
// WebAssembly built with its 128-bit vectors and Emscripten's SSSE3
// intrinsics (-msimd128 -mssse3), which it maps onto them: the SSSE3 kernels,
// compiled with the whole program and always run, since an engine without
// the vectors refuses the program before it runs.
#define QX_SSSE3_PATH 1
#define QX_SSSE3_ALWAYS 1
#define QX_TARGET_SSSE3
#include <tmmintrin.h>
#define QX_AVX2_PATH 0
#define QX_AVX512_PATH 0
#else
#define QX_SSSE3_PATH 0
#define QX_AVX2_PATH 0
#define QX_AVX512_PATH 0
#endif

namespace qx {
namespace simd {

// ---- Words --------------------------------------------------------------------

constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHighs = 0x8080808080808080u;
constexpr uint64_t kLows = 0x7F7F7F7F7F7F7F7Fu;

// Eight bytes as a number whose lowest byte is p[0], on any byte order.
inline uint64_t load8(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// Stores a word so that its lowest byte lands at p[0], on any byte order.
inline void store8(uint8_t* p, uint64_t word) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    std::memcpy(p, &word, 8);
}

// Eight copies of a byte (the same on any byte order).
inline uint64_t repeated(uint8_t v) {
    return kOnes * v;
}

// Index of the lowest set bit of a 32-bit or 64-bit mask, which is not 0.
template <typename Mask>
inline uint32_t lowestBit(Mask mask) {
#if defined(__GNUC__) || defined(__clang__)
    return static_cast<uint32_t>(sizeof(Mask) > 4 ? __builtin_ctzll(mask)
                                                  : __builtin_ctz(static_cast<uint32_t>(mask)));
#else
    uint32_t i = 0;
    while (!(mask & 1)) {
        mask >>= 1;
        ++i;
    }
    return i;
#endif
}

// Index of the lowest non-zero byte of x, which is not 0.
inline uint32_t lowestByte(uint64_t x) {
    return lowestBit(x) >> 3;
}

// The high bit of each zero byte of x. Exact up to and including the lowest
// zero byte; bytes above it may be marked falsely, so only the lowest mark is
// used.
inline uint64_t zeroBytes(uint64_t x) {
    return (x - kOnes) & ~x & kHighs;
}

// Set bits of an 8-bit or 16-bit mask, from a table (no population-count
// instruction is baseline on x86-64).
struct BitCounts {
    uint8_t of[256];
    constexpr BitCounts() : of() {
        for (int i = 0; i < 256; ++i) of[i] = static_cast<uint8_t>((i & 1) + of[i >> 1]);
    }
};
constexpr BitCounts kBitCounts{};
inline uint32_t bitCount(uint32_t mask16) {
    return kBitCounts.of[mask16 & 0xFF] + kBitCounts.of[mask16 >> 8];
}

// ---- Blocks: the baseline -----------------------------------------------------

#if defined(__SSE2__)

constexpr uint32_t kBlockBytes = 16;
using Block = __m128i;

inline Block load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store(uint8_t* p, Block b) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), b);
}
inline Block splat(uint64_t repeatedByte) {
    return _mm_set1_epi64x(static_cast<long long>(repeatedByte));
}
// Bytes whose two top bits are set (0xC0 to 0xFF).
inline uint32_t countBytes(Block b) {
    const __m128i top = _mm_set1_epi8(static_cast<char>(0xC0));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(b, top), top)));
}
inline uint32_t equalBytes(Block a, Block b) {
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
}

#else

constexpr uint32_t kBlockBytes = 8;
using Block = uint64_t;

// Byte i of p in bits 8i to 8i + 7, on any byte order.
inline Block load(const uint8_t* p) {
    return load8(p);
}
inline void store(uint8_t* p, Block b) {
    store8(p, b);
}
inline Block splat(uint64_t repeatedByte) {
    return repeatedByte;
}
// The top bit of every byte of `marks` (others clear) gathered into bits 0 to 7.
inline uint32_t gather(uint64_t marks) {
    return static_cast<uint32_t>(((marks >> 7) * 0x0102040810204080u) >> 56);
}
inline uint32_t countBytes(Block b) {
    return gather(b & (b << 1) & kHighs);
}
inline uint32_t equalBytes(Block a, Block b) {
    const uint64_t x = a ^ b;
    return gather(~(((x & kLows) + kLows) | x) & kHighs);
}

#endif

constexpr uint32_t kAllBytes = (1u << kBlockBytes) - 1;

// Bit i set where p[i], of the 64 bytes at p, is 0xC0 or above.
inline uint64_t countBytes64(const uint8_t* p) {
    uint64_t mask = 0;
    for (uint32_t at = 0; at < 64; at += kBlockBytes)
        mask |= uint64_t{countBytes(load(p + at))} << at;
    return mask;
}

// The count bytes that begin tokens, among the bytes marked in `high` (those
// of 0xC0 and above) of a window whose byte 0 begins a token. A marked byte is
// a run's value exactly when the byte before it begins a run; the byte before
// a stretch of marked bytes is unmarked, so within each stretch the bytes at
// even distances from its first one begin runs and the others are values.
// Adding the stretch starts that stand at even bits clears exactly the
// stretches that start at even bits.
inline uint64_t runStarts(uint64_t high) {
    constexpr uint64_t kEven = 0x5555555555555555u;
    const uint64_t firsts = high & ~(high << 1);
    const uint64_t startEven = high & ~(high + (firsts & kEven));
    return (startEven & kEven) | (high & ~startEven & ~kEven);
}

// The sum of the repeat counts (the low six bits) of the bytes of p[0, 64)
// marked in `marks`.
inline uint32_t countSum64(const uint8_t* p, uint64_t marks) {
#if defined(__SSE2__)
    // Each 16 bits of the mask made into a byte mask: byte i of a block
    // tests bit i % 8 of the mask byte copied into its half.
    const __m128i bit = _mm_set1_epi64x(static_cast<long long>(0x8040201008040201u));
    const __m128i low = _mm_set1_epi8(static_cast<char>(kRleCountMask));
    __m128i sum = _mm_setzero_si128();
    for (uint32_t at = 0; at < 64; at += 16) {
        const uint32_t m = static_cast<uint32_t>(marks >> at);
        const __m128i spread = _mm_set_epi64x(static_cast<long long>(repeated(uint8_t(m >> 8))),
                                              static_cast<long long>(repeated(uint8_t(m))));
        const __m128i selected = _mm_cmpeq_epi8(_mm_and_si128(spread, bit), bit);
        const __m128i counts = _mm_and_si128(_mm_and_si128(load(p + at), selected), low);
        sum = _mm_add_epi64(sum, _mm_sad_epu8(counts, _mm_setzero_si128()));
    }
    return static_cast<uint32_t>(_mm_cvtsi128_si32(sum) + _mm_extract_epi16(sum, 4));
#else
    uint32_t sum = 0;
    for (; marks; marks &= marks - 1) sum += p[lowestBit(marks)] & kRleCountMask;
    return sum;
#endif
}

// ---- SSSE3: chosen at run time --------------------------------------------------

#if QX_SSSE3_PATH

// True when the SSSE3 kernels can run here. The answer is the compiler
// runtime's, set up once; the module keeps no state of its own.
inline bool cpuHasSsse3() noexcept {
#if defined(QX_SSSE3_ALWAYS)
    return true;
#else
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
#endif
}

#if QX_AVX2_PATH

// True when the AVX2 kernels can run here: the processor has AVX2 (and the
// population count) and the system saves its registers (the runtime checks
// both).
inline bool cpuHasAvx2() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
}
#endif

#if QX_AVX512_PATH

// The same for the AVX-512 kernels (and the 64-bit registers' state).
inline bool cpuHasAvx512() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi") &&
           __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2") &&
           __builtin_cpu_supports("popcnt");
}
#endif

// Shuffles for eight source bytes (0 to 7) by a mask of 8 bits, one row of
// 16 indices per mask, in order: a marked byte is dropped, or, where
// `insert`, kept after source byte 8 (the caller's count byte); others are kept.
// The rest of a row gives zeros.
struct alignas(16) ShuffleTable {
    uint8_t shuffle[256][16];
    constexpr explicit ShuffleTable(bool insert) : shuffle() {
        for (uint32_t m = 0; m < 256; ++m) {
            uint32_t k = 0;
            for (uint8_t j = 0; j < 8; ++j) {
                const bool marked = m >> j & 1;
                if (marked && insert) shuffle[m][k++] = 8;
                if (!marked || insert) shuffle[m][k++] = j;
            }
            for (; k < 16; ++k) shuffle[m][k] = 0x80;
        }
    }
};

#endif

}  // namespace simd
}  // namespace qx
