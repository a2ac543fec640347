// pages.h - what the tool reports about the pages of a file: the module's
// probe, and the header fields it does not report (planes, palette kind).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/module.h"

namespace qxtool {

struct PageInfo {
    uint32_t page = 0;
    int32_t width = 0, height = 0, bitsPerPixel = 0;
    int32_t planes = 0, bitsPerPlane = 0;
    int32_t xDpi = 0, yDpi = 0;
    uint32_t imageSize = 0;
    std::string palette;      // "256-colour trailer", "16-colour header", …
    std::string compression;  // as the module names it
};

// The page count through fltInfo. Throws std::runtime_error naming the file
// and the module's result when the file is missing or not a PCX or DCX file;
// an empty file counts as no page when emptyIsNone is set.
uint32_t pageCount(Module& m, const std::string& file, bool emptyIsNone = false);

// Every page of the file.
std::vector<PageInfo> describePages(Module& m, const std::string& file);

// The file begins with the DCX magic number.
bool isDcxFile(const std::string& file);
// The file begins like a PCX page or a DCX file.
bool looksLikePcx(const std::string& file);

}  // namespace qxtool
