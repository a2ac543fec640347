// names.cpp - control characters escaped for the terminal.
#include "tools/names.h"

#include <cstdint>
#include <cstdio>

#include "embed/utf8.h"

namespace qxtool {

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
        const size_t n = c >= 0x80 ? qxembed::utf8SequenceAt(text, at) : 0;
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
