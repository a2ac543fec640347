#include "pcx/integrity.h"

#include <algorithm>

#include "pcx/layout.h"
#include "pcx/trailer.h"

namespace qx {

namespace {

constexpr int32_t kMaxPlaneRowBytes = INT16_MAX;  // PlaneBytesPerLine is a signed 16-bit field

}  // namespace

// What the page's data decode to before the limit, scanned as the decoder
// takes them (pcxCodedDataReach); stored rows (Encoding 0) are as many of
// the bytes as the file holds there.
CodedReach pcxScanPageData(const StreamReader& in, const PageDataScan& scan, uint8_t* buffer,
                           uint32_t capacity) {
    const uint32_t from = scan.from, limit = scan.limit;
    if (scan.stored) {
        const uint32_t stop = std::min(limit, scan.size);
        const uint64_t made = stop > from ? std::min<uint64_t>(scan.needed, stop - from) : 0;
        return {made >= scan.needed, made, static_cast<uint32_t>(from + made)};
    }
    if (!seekExactly(in, from)) return {scan.needed == 0, 0, from};
    return pcxCodedDataReach(in, from, limit, scan.needed, buffer, capacity);
}

PageIntegrity pcxCheckPageHead(const StreamReader& in, uint32_t size, const PageExtent& extent,
                               uint8_t* buffer, uint32_t capacity, PageDataScan& scan) {
    scan = PageDataScan{};
    PageIntegrity page;
    const uint32_t start = extent.StartOffset, end = extent.EndOffset;
    page.start = start;
    page.end = end;
    uint8_t bytes[kPcxHeaderSize];
    if (uint64_t{end} < uint64_t{start} + kPcxHeaderSize) page.faults |= kFaultHeaderCut;
    const int32_t got = seekExactly(in, start) ? in.read(in.context, bytes, kPcxHeaderSize) : 0;
    if (got != int32_t{kPcxHeaderSize}) {
        // What there is of a header that is no PCX header says so first.
        page.faults |= got > 0 && bytes[0] != kPcxManufacturer ? kFaultNotPcx : kFaultHeaderCut;
        page.header.Manufacturer = got > 0 ? bytes[0] : 0;
        return page;
    }
    page.headerRead = true;
    const PcxHeader& h = page.header = PcxHeader::parse(bytes);
    if (h.Manufacturer != kPcxManufacturer) {
        page.faults |= kFaultNotPcx;
        return page;
    }
    if (h.Version > kPcxMaxVersion) page.faults |= kFaultVersion;
    page.width = h.width();
    page.height = h.height();
    if (page.width <= 0) page.faults |= kFaultWidth;
    if (page.height <= 0) page.faults |= kFaultHeight;
    page.layout = pcxPageLayout(h);
    const bool layout = page.layout.known;
    if (!layout) page.faults |= kFaultDepth;
    if (layout && page.width > 0) {
        const int64_t needed = pcxPlaneRowBytes(page.width, h.BitsPerPlane);
        page.planeBytesNeeded =
            static_cast<int32_t>(std::min<int64_t>(needed, kMaxPlaneRowBytes + int64_t{1}));
        if (h.PlaneBytesPerLine < needed) page.faults |= kFaultPlaneRow;
    } else if (h.PlaneBytesPerLine <= 0) {
        page.faults |= kFaultPlaneRow;
    }

    // What the loader decodes: PlaneBytesPerLine bytes per plane-row, one
    // plane-row a row on a page of one plane or fewer.
    scan.wanted = true;
    scan.stored = h.stored();
    scan.size = size;
    scan.rowBytes = uint64_t(h.PlaneCount > 1 ? h.PlaneCount : 1) *
                    uint64_t(std::max<int32_t>(h.PlaneBytesPerLine, 0));
    scan.rows = page.height > 0 ? uint64_t(page.height) : 0;
    scan.needed = scan.rowBytes * scan.rows;
    const uint32_t data = start + kPcxHeaderSize;
    scan.from = data;

    // The palette and where the decoder stops, as the loader finds them: a
    // 256-colour trailer taken ends the data.
    uint32_t limit = std::max(end, data);
    PagePalette palette;
    if (seekExactly(in, data) && pcxPagePalette(in, extent, h, buffer, capacity, palette)) {
        page.palette = palette.source;
        limit = std::max(palette.dataLimit, data);
    } else {
        page.palette = PaletteSource::GreyRamp;
    }
    if (page.palette == PaletteSource::GreyRamp) page.faults |= kFaultTrailerMissing;
    page.dataLimit = limit;
    scan.limit = limit;
    return page;
}

void pcxFinishPage(PageIntegrity& page, const PageDataScan& scan, const CodedReach& reach) {
    page.dataEnd = reach.end;
    page.rowsComplete =
        scan.rowBytes ? static_cast<int64_t>(std::min(reach.made / scan.rowBytes, scan.rows)) : 0;
    if (!reach.complete) page.faults |= kFaultDataEnds;
    // A trailer in the page's last bytes that the data reach exactly stands
    // right after them.
    if (page.palette == PaletteSource::EndTrailer && reach.complete && reach.end == scan.limit)
        page.palette = PaletteSource::OwnTrailer;
}

PageIntegrity pcxCheckPage(const StreamReader& in, uint32_t size, const PageExtent& extent,
                           uint8_t* buffer, uint32_t capacity) {
    PageDataScan scan;
    PageIntegrity page = pcxCheckPageHead(in, size, extent, buffer, capacity, scan);
    if (scan.wanted) pcxFinishPage(page, scan, pcxScanPageData(in, scan, buffer, capacity));
    return page;
}

}  // namespace qx
