// palette.h - the palette a page loads with, and where it comes from: the one
// rule the loader follows and the tool reports.
#pragma once

#include <cstdint>

#include "pcx/header.h"
#include "pcx/io.h"
#include "pcx/page.h"

namespace qx {

enum class PaletteSource : uint8_t {
    None,              // a 24-bit page
    BlackAndWhite,     // 2 colours, the header's first two triples equal
    HeaderTwoColours,  // 2 colours from the header, components of 1 made 255
    Generated,         // 8 colours from the entry number (3 planes, version 4)
    HeaderSixteen,     // 16 colours from the header
    OwnTrailer,        // 256: the trailer right after the page's coded data
    EndTrailer,        // 256: the trailer in the page's last 769 bytes
    GreyRamp,          // 256: no trailer found
};

// A short English name of a source ("256-colour trailer after the data", ...).
const char* pcxPaletteSourceName(PaletteSource source) noexcept;

struct PagePalette {
    PaletteSource source;
    int32_t colours;                      // 0, 2, 16 or 256 (pcxPageLayout)
    uint8_t rgb[kPaletteTrailerColours];  // red, green, blue of each colour; the rest 0
    // Where the page's coded data stop for the decoder: the offset of the
    // 256-colour trailer taken, else the page's end offset.
    uint32_t dataLimit;
};

// The palette of a page whose header `h` was just read from `in`, which
// stands at the page's image data. For a 256-colour page: the page's own
// trailer, right after its coded data, when the page is listed in a
// directory, its data are scanned through `buffer` (`capacity` bytes) to
// their end, and the 0x0C marker and 768 bytes are there before the end
// offset (pages replaced or deleted may follow a DCX page with their own
// trailer); else the trailer in the last 769 bytes before the end offset;
// else the grey ramp. The reader is then left at the image data again.
// False only when the seek to the end offset's trailer fails; `out` is then
// partly filled. Other pages read nothing.
bool pcxPagePalette(const StreamReader& in, const PageExtent& page, const PcxHeader& h,
                    uint8_t* buffer, uint32_t capacity, PagePalette& out) noexcept;

// Where the page's coded data end: the offset just past the tokens that
// decode to its Height x PlaneCount x PlaneBytesPerLine bytes, scanned from
// `in`'s position (the image data) through `buffer`, never at or past the end
// offset. False when the data end first or the header gives no data.
bool pcxPageDataEnd(const StreamReader& in, const PageExtent& page, const PcxHeader& h,
                    uint8_t* buffer, uint32_t capacity, uint32_t& end) noexcept;

}  // namespace qx
