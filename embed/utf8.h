// utf8.h - where text is well-formed UTF-8: the one reading that the tool's
// terminal escapes and the library's JSON strings share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qxembed {

// The length of the well-formed UTF-8 sequence of two to four bytes at
// `s[at]`, or 0 when the bytes there are not one: an ASCII byte, a stray
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF or
// a sequence cut short.
inline size_t utf8SequenceAt(const std::string& s, size_t at) {
    const auto byte = [&](size_t i) { return at + i < s.size() ? uint8_t(s[at + i]) : 0; };
    const auto follows = [&](size_t i, uint8_t low, uint8_t high) {
        return byte(i) >= low && byte(i) <= high;
    };
    const uint8_t lead = byte(0);
    if (lead >= 0xC2 && lead <= 0xDF) return follows(1, 0x80, 0xBF) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const uint8_t low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        return follows(1, low, high) && follows(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const uint8_t low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        return follows(1, low, high) && follows(2, 0x80, 0xBF) && follows(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// Whether every byte of `s` is ASCII or part of a well-formed sequence.
inline bool wellFormedUtf8(const std::string& s) {
    for (size_t at = 0; at < s.size();) {
        if (uint8_t(s[at]) < 0x80) {
            ++at;
            continue;
        }
        const size_t n = utf8SequenceAt(s, at);
        if (n == 0) return false;
        at += n;
    }
    return true;
}

}  // namespace qxembed
