#include "dcx/pages.h"

namespace qx {

bool dcxDescribePage(const StreamReader& in, uint8_t* directory, uint32_t page, uint8_t* buffer,
                     uint32_t capacity, PageFacts& out) noexcept {
    out = PageFacts{};
    DcxDirectory dir(directory);
    out.extent = dcxLocatePage(in, dir, page);
    out.pageCount = dir.isDcx() ? dir.pageCount() : 1;

    seekUnexamined(in, out.extent.StartOffset);
    uint8_t bytes[kPcxHeaderSize];
    if (in.read(in.context, bytes, kPcxHeaderSize) != int32_t{kPcxHeaderSize}) return false;
    out.hasHeader = true;
    out.header = PcxHeader::parse(bytes);
    if (out.header.Manufacturer != kPcxManufacturer) return false;
    out.layout = pcxPageLayout(out.header);

    const uint32_t data = out.extent.StartOffset + kPcxHeaderSize;
    seekUnexamined(in, data);
    out.hasDataEnd = pcxPageDataEnd(in, out.extent, out.header, buffer, capacity, out.dataEnd);
    // The palette as the loader finds it: from the image data, through the
    // loader's scan buffer (for a DCX page; for a PCX file none is needed).
    seekUnexamined(in, data);
    return pcxPagePalette(in, out.extent, out.header, buffer, capacity, out.palette);
}

}  // namespace qx
