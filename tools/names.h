// names.h - text for a terminal: file names, and the lines that hold them,
// with their control characters escaped.
#pragma once

#include <string>

namespace qxtool {

// The text with every control character escaped: C0 (\t, \n and \r as such,
// the others as \xHH), DEL (\x7F) and the C1 controls (U+0080 to U+009F, as
// \u0080 ... \u009F); and every byte that is not part of well-formed UTF-8 as
// \xHH. A name so shown can neither move the cursor, clear the terminal nor
// forge a line of its own; other text, UTF-8 included, is unchanged. Every
// command's text output (its lines on standard output and standard error)
// goes through it; JSON output has its own escapes.
std::string printable(const std::string& text);

}  // namespace qxtool
