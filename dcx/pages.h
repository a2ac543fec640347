// pages.h - what the codec knows about the pages of a file, asked through a
// reader: the queries that a host (the qxpcx tool, bindings) uses instead of
// re-deriving the format's rules. Every answer comes from the code the
// module's operations run:
//
//   page bounds     dcxLocatePage / dcxPageExtents (dcx/directory.h): a
//                   page starts at its listed offset and ends at the nearest
//                   listed offset above it inside the file, else the file's
//                   end; a file without the DCX magic is one page at 0.
//   header fields   PcxHeader::parse (pcx/header.h), as probe and loader
//                   read them (signed fields sign-extended); pcxPageLayout
//                   (pcx/layout.h) gives the depth and colour count a page
//                   loads at, and whether it is a layout of the format.
//   palette source  pcxPagePalette (pcx/palette.h), the loader's own rule:
//                   own trailer after the data / trailer at the page's end /
//                   grey ramp for 256 colours; header, generated or black and
//                   white for 2 and 16; none for 24 bits.
//   data extent     pcxPageDataEnd (pcx/palette.h): the offset just past the
//                   coded data, as the loader's trailer search scans it.
//
// dcxDescribePage below asks all four of one page at once. The codec keeps
// no state and allocates nothing: the caller lends the directory block and a
// scan buffer, and the reader (pcx/io.h: MemoryReader for bytes in memory,
// or the caller's own functions over a file).
#pragma once

#include <cstdint>

#include "dcx/directory.h"
#include "pcx/header.h"
#include "pcx/io.h"
#include "pcx/layout.h"
#include "pcx/page.h"
#include "pcx/palette.h"

namespace qx {

struct PageFacts {
    PageExtent extent;    // as the loader locates the page
    uint32_t pageCount;   // pages the file lists (1 for a PCX file)
    bool hasHeader;       // 128 header bytes were read at the page's start
    PcxHeader header;     // valid when hasHeader
    PcxLayout layout;     // pcxPageLayout of the header's planes and bits
    PagePalette palette;  // source and colours, as the loader takes them
    bool hasDataEnd;      // the coded data end before the page's end offset
    uint32_t dataEnd;     // just past the coded data, when hasDataEnd
};

// Describes page `page` (1-based; clamped as the locator clamps it) of the
// file behind `in`: `directory` holds DCX_DIRECTORY_SIZE bytes, `buffer`
// (`capacity` bytes, at least 1) is the scan buffer. False when the page has
// no 128-byte header or its manufacturer byte is wrong (hasHeader tells
// which), or when the seek to the page end's trailer fails; the facts found
// up to there are filled in. The reader's position is left anywhere.
bool dcxDescribePage(const StreamReader& in, uint8_t* directory, uint32_t page, uint8_t* buffer,
                     uint32_t capacity, PageFacts& out) noexcept;

}  // namespace qx
