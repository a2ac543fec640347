#include "pcx/integrity.h"

#include <algorithm>

#include "pcx/decoder.h"

namespace qx {

namespace {

constexpr int32_t kMaxPlaneRowBytes = INT16_MAX;  // PlaneBytesPerLine is a signed 16-bit field

// The run-length tokens from `from` that decode to `needed` bytes, taken as
// the decoder takes them, none at or past `limit`. A count byte whose value
// byte is at or past the limit writes nothing and ends the data.
struct TokenScan {
    uint64_t decoded = 0;  // bytes the tokens taken decode to (may pass `needed` by a run)
    uint64_t end = 0;      // offset just past the last token taken
    bool complete = false;
};

TokenScan scanTokens(const ByteReader& reader, uint64_t from, uint64_t limit, uint64_t needed,
                     uint8_t* buffer, uint32_t capacity) {
    TokenScan scan;
    uint64_t pos = from;
    uint64_t base = from;  // file offset of buffer[0]
    uint32_t filled = 0;
    while (scan.decoded < needed && pos < limit) {
        // Refilled from the next token, so that a count byte and its value
        // byte lie in the buffer together.
        const bool inBuffer = pos >= base && pos < base + filled;
        if (!inBuffer || (buffer[pos - base] >= kRleCountFlag && pos + 1 == base + filled)) {
            const uint64_t room = limit - pos;
            const uint32_t want = room < capacity ? static_cast<uint32_t>(room) : capacity;
            const int32_t got = reader.read(reader.context, pos, buffer, want);
            if (got <= 0) break;
            base = pos;
            filled = std::min(static_cast<uint32_t>(got), want);
            if (filled == 1 && buffer[0] >= kRleCountFlag) break;  // no value byte: nothing written
        }
        const uint8_t* p = buffer + (pos - base);
        const uint8_t* const e = buffer + filled;
        uint64_t decoded = scan.decoded;
        while (p < e && decoded < needed) {
            const uint8_t byte = *p;
            if (byte < kRleCountFlag) {
                ++decoded;
                ++p;
                continue;
            }
            if (p + 1 == e) break;  // its value byte is in the next block, if anywhere
            decoded += byte & kRleCountMask;
            p += 2;
        }
        scan.decoded = decoded;
        pos = base + static_cast<uint64_t>(p - buffer);
    }
    scan.end = pos;
    scan.complete = scan.decoded >= needed;
    return scan;
}

// The same for rows stored as they stand (Encoding 0): `needed` bytes, as
// many of them as the file holds before `limit`.
TokenScan scanStored(const ByteReader& reader, uint64_t from, uint64_t limit, uint64_t needed) {
    TokenScan scan;
    const uint64_t stop = std::min(limit, reader.size);
    scan.decoded = stop > from ? std::min(needed, stop - from) : 0;
    scan.end = from + scan.decoded;
    scan.complete = scan.decoded >= needed;
    return scan;
}

bool markerAt(const ByteReader& reader, uint64_t offset, uint64_t end) {
    if (offset + kPaletteTrailerSize > end) return false;
    uint8_t marker = 0;
    return reader.read(reader.context, offset, &marker, 1) == 1 &&
           marker == kPaletteTrailerMarker && offset + kPaletteTrailerSize <= reader.size;
}

}  // namespace

int64_t pcxPlaneRowBytes(int32_t width, int32_t bitsPerPlane) {
    if (width <= 0 || bitsPerPlane <= 0) return 0;
    return (int64_t{width} * bitsPerPlane + 7) / 8;
}

bool pcxKnownLayout(int32_t planes, int32_t bits) {
    switch (planes) {
        case 1:
            return bits == 1 || bits == 2 || bits == 4 || bits == 8;
        case 2:
        case 3:
        case 4:
            return bits == 1 || (bits == 8 && planes >= 3);
        default:
            return false;
    }
}

PageIntegrity pcxCheckPage(const ByteReader& reader, uint64_t start, uint64_t end, bool inDirectory,
                           uint8_t* buffer, uint32_t capacity) {
    PageIntegrity page;
    page.start = start;
    page.end = end;
    uint8_t bytes[kPcxHeaderSize];
    if (end < start + kPcxHeaderSize) page.faults |= kFaultHeaderCut;
    const int32_t got = reader.read(reader.context, start, bytes, kPcxHeaderSize);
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
    const bool layout = pcxKnownLayout(h.PlaneCount, h.BitsPerPlane);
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
    const uint64_t rowBytes = uint64_t(h.PlaneCount > 1 ? h.PlaneCount : 1) *
                              uint64_t(std::max<int32_t>(h.PlaneBytesPerLine, 0));
    const uint64_t rows = page.height > 0 ? uint64_t(page.height) : 0;
    const uint64_t needed = rowBytes * rows;
    const uint64_t data = start + kPcxHeaderSize;
    auto scanData = [&](uint64_t limit) {
        return h.stored() ? scanStored(reader, data, limit, needed)
                          : scanTokens(reader, data, limit, needed, buffer, capacity);
    };

    // The 256-colour trailer, where the loader looks for it: on a DCX page
    // right after the coded data when it fits before the page's end, else
    // in the page's last 769 bytes. The data must end before it.
    uint64_t limit = std::max(end, data);
    if (h.planeProduct() == 8) {
        page.trailer = TrailerPlace::Missing;
        if (inDirectory && data <= end && needed != 0 && h.PlaneCount > 0) {
            const TokenScan own = scanData(end);
            if (own.complete && markerAt(reader, own.end, end)) {
                page.trailer = TrailerPlace::AfterData;
                limit = own.end;
            }
        }
        if (page.trailer == TrailerPlace::Missing && end >= kPaletteTrailerSize &&
            markerAt(reader, end - kPaletteTrailerSize, end)) {
            page.trailer = TrailerPlace::AtPageEnd;
            limit = std::max(data, end - kPaletteTrailerSize);
        }
        if (page.trailer == TrailerPlace::Missing) page.faults |= kFaultTrailerMissing;
    }
    page.dataLimit = limit;

    const TokenScan scan = scanData(limit);
    page.dataEnd = scan.end;
    page.rowsComplete =
        rowBytes ? static_cast<int64_t>(std::min(scan.decoded / rowBytes, rows)) : 0;
    if (!scan.complete) page.faults |= kFaultDataEnds;
    if (page.trailer == TrailerPlace::AtPageEnd && scan.complete && scan.end == limit)
        page.trailer = TrailerPlace::AfterData;
    return page;
}

}  // namespace qx
