// limits.cpp - the pixel budget as a person writes it, parsed once for every
// host: the library's callers, the qxpcx tool's --max-pixels and
// QXPCX_MAX_PIXELS, the Python package. A static library of its own
// (qxpcx_limits), so that the tool's picture readers, which the fuzzers
// build without the shared library, parse it the same way.
#include <cstdint>

#include "embed/qxpcx_embed.h"

extern "C" qxpcx_result qxpcx_parse_max_pixels(const char* text, uint64_t* pixels) {
    if (!text || !pixels || !*text) return QXPCX_E_ARGUMENT;
    uint64_t v = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return QXPCX_E_ARGUMENT;
        const uint64_t digit = uint64_t(*c - '0');
        if (v > (UINT64_MAX - digit) / 10) return QXPCX_E_ARGUMENT;
        v = v * 10 + digit;
    }
    *pixels = v;
    return QXPCX_OK;
}
