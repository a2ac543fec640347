// page.h - where a page's bytes lie in its file.
#pragma once

#include <cstdint>

namespace qx {

struct PageExtent {
    uint32_t StartOffset;
    uint32_t EndOffset;        // exclusive
    uint32_t PageFound;        // 0 for a DCX file that lists no page
    bool InDirectory = false;  // the file is a DCX file, whose directory lists the page
};

}  // namespace qx
