// names.cpp - control characters escaped for the terminal.
#include "tools/names.h"

#include <cstdint>
#include <cstdio>

namespace qxtool {

namespace {

// The length of the well-formed UTF-8 sequence at `s[at]` (2 to 4), or 0
// when the bytes there are not one: an overlong form, a surrogate, a value
// past U+10FFFF or a sequence cut short.
size_t sequenceAt(const std::string& s, size_t at) {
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

}  // namespace

std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    char escape[8];
    for (size_t at = 0; at < text.size();) {
        const uint8_t c = uint8_t(text[at]);
        if (c >= 0x20 && c < 0x7F) {
            out += char(c);
            ++at;
            continue;
        }
        if (c == '\t' || c == '\n' || c == '\r') {
            out += c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r";
            ++at;
            continue;
        }
        const size_t n = c >= 0x80 ? sequenceAt(text, at) : 0;
        if (n == 0) {
            std::snprintf(escape, sizeof escape, "\\x%02X", unsigned(c));
            out += escape;
            ++at;
        } else if (n == 2 && c == 0xC2 && uint8_t(text[at + 1]) < 0xA0) {
            std::snprintf(escape, sizeof escape, "\\u%04X", unsigned(uint8_t(text[at + 1])));
            out += escape;
            at += 2;
        } else {
            out.append(text, at, n);
            at += n;
        }
    }
    return out;
}

}  // namespace qxtool
