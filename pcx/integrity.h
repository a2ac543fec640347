// integrity.h - whether a PCX page is whole: its header's plausibility,
// whether its coded data covers every row before the page ends, and where
// its 256-colour trailer stands. A scan of the coded bytes through a reader;
// nothing is decoded into rows.
#pragma once

#include <cstdint>

#include "pcx/header.h"
#include "pcx/io.h"
#include "pcx/layout.h"
#include "pcx/page.h"
#include "pcx/palette.h"
#include "pcx/trailer.h"

namespace qx {

// What makes a page damaged, one bit each.
enum PageFault : uint32_t {
    kFaultHeaderCut = 1u << 0,       // fewer than 128 bytes before the page's end
    kFaultNotPcx = 1u << 1,          // Manufacturer is not 0x0A
    kFaultVersion = 1u << 2,         // Version above 5: the probe does not recognise the page
    kFaultWidth = 1u << 3,           // XMax - XMin + 1 is 0 or less
    kFaultHeight = 1u << 4,          // YMax - YMin + 1 is 0 or less
    kFaultDepth = 1u << 5,           // no layout of planes and bits this format has
    kFaultPlaneRow = 1u << 6,        // PlaneBytesPerLine short of what the width needs
    kFaultDataEnds = 1u << 7,        // the coded data ends before the last row
    kFaultTrailerMissing = 1u << 8,  // a 256-colour page without its palette trailer
    // Set by the directory check of a DCX file.
    kFaultOffsetPastEnd = 1u << 9,       // the page's offset is at or past the end of the file
    kFaultOffsetInDirectory = 1u << 10,  // the page starts inside the directory
    kFaultOffsetRepeated = 1u << 11,     // an earlier page has the same offset
    kFaultNoPage = 1u << 12,             // the directory lists no page at all
};

struct PageIntegrity {
    uint32_t faults = 0;      // PageFault bits; 0 for a whole page
    uint64_t start = 0;       // the page's header offset
    uint64_t end = 0;         // the page's end offset (exclusive)
    bool headerRead = false;  // 128 header bytes were there to parse
    PcxHeader header{};       // parsed as the loader parses it
    PcxLayout layout{};       // what its planes and bits make of it (pcxPageLayout)
    int32_t width = 0, height = 0;
    int32_t planeBytesNeeded = 0;  // bytes one plane-row of the width takes
    int64_t rowsComplete = 0;      // rows the coded data covers in full
    uint64_t dataEnd = 0;          // offset just past the last token taken
    uint64_t dataLimit = 0;        // the decoder takes no byte at or past this
    // Where the loader takes the palette from (pcxPagePalette). A trailer in
    // the page's last 769 bytes that the data reach exactly reads as
    // OwnTrailer: it stands right after the data.
    PaletteSource palette = PaletteSource::None;

    bool whole() const { return faults == 0; }
};

// Reads the page `page` of the file behind `in`, `size` bytes long: its
// header, its palette by the loader's rule (a page of a DCX directory may
// have its trailer right after its coded data; a plain file's trailer is
// its last 769 bytes), and its coded data up to where the loader's decoder
// stops. `buffer` is the scan's working block of `capacity` bytes, at least
// 1. The cost is one pass over the page's bytes, whatever its header
// declares. The reader's position is left anywhere.
PageIntegrity pcxCheckPage(const StreamReader& in, uint32_t size, const PageExtent& page,
                           uint8_t* buffer, uint32_t capacity);

// The same reading in two steps, so that the scan of the coded data can be
// made over bytes that come from elsewhere (a load's own reads): the header
// and the palette first, which tell what the scan takes.
struct PageDataScan {
    bool wanted = false;    // the header was read and is a PCX header: the data are scanned
    bool stored = false;    // Encoding 0: the data's reach follows from their size
    uint32_t size = 0;      // the file's size
    uint32_t from = 0;      // the image data's offset
    uint32_t limit = 0;     // the decoder takes no byte at or past this
    uint64_t needed = 0;    // bytes the rows decode to
    uint64_t rowBytes = 0;  // of them, one row's
    uint64_t rows = 0;
};
// Everything pcxCheckPage finds but what the coded data reach, and what the
// scan of them takes.
PageIntegrity pcxCheckPageHead(const StreamReader& in, uint32_t size, const PageExtent& page,
                               uint8_t* buffer, uint32_t capacity, PageDataScan& scan);
// The scan itself, through `in` (stored rows read nothing).
CodedReach pcxScanPageData(const StreamReader& in, const PageDataScan& scan, uint8_t* buffer,
                           uint32_t capacity);
// What the scan found, added to the head's reading: then as pcxCheckPage.
void pcxFinishPage(PageIntegrity& page, const PageDataScan& scan, const CodedReach& reach);

}  // namespace qx
