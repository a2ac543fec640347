// cpu.h - paths chosen at run time. On x86 (64-bit and 32-bit, any OS) the
// hot loops have a variant that uses SSSE3's byte shuffle, compiled for that
// instruction set alone and taken only when the processor reports it; the
// variant for the build's own baseline stays, for other processors and
// other targets.
#pragma once

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define QX_SSSE3_PATH 1
#define QX_TARGET_SSSE3 __attribute__((target("ssse3")))
#include <tmmintrin.h>

#include <cstdint>
#else
#define QX_SSSE3_PATH 0
#endif

namespace qx {

// True when the SSSE3 variants can run here. Asked per call: the module
// keeps no state of its own (the answer is the compiler runtime's, set up once).
inline bool cpuHasSsse3() noexcept {
#if QX_SSSE3_PATH
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
#else
    return false;
#endif
}

#if QX_SSSE3_PATH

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

}  // namespace qx
