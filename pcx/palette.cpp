#include "pcx/palette.h"

#include <cstring>

#include "pcx/layout.h"
#include "pcx/trailer.h"

namespace qx {

namespace {

constexpr uint8_t kOneBecomesFull = 1;  // a 2-colour component of 1 means 255

// The 768 colour bytes of a trailer whose marker byte is at the reader's
// position. False when the marker is not there or the bytes come up short.
bool readTrailer(const StreamReader& in, uint8_t* rgb) noexcept {
    uint8_t marker = 0;
    return in.read(in.context, &marker, 1) == 1 && marker == kPaletteTrailerMarker &&
           in.read(in.context, rgb, kPaletteTrailerColours) == int32_t{kPaletteTrailerColours};
}

bool ownTrailer(const StreamReader& in, const PageExtent& page, const PcxHeader& h, uint8_t* buffer,
                uint32_t capacity, uint8_t* rgb, uint32_t& end) noexcept {
    if (!page.InDirectory) return false;
    if (!pcxPageDataEnd(in, page, h, buffer, capacity, end) ||
        page.EndOffset - end < kPaletteTrailerSize)
        return false;
    // Unexamined: a seek that misses leaves the marker unread or wrong.
    seekUnexamined(in, end);
    return readTrailer(in, rgb);
}

// The trailer's source, and in `at` where the trailer taken begins (the
// page's coded data stop there), the end offset when none is.
PaletteSource trailerPalette(const StreamReader& in, const PageExtent& page, const PcxHeader& h,
                             uint8_t* buffer, uint32_t capacity, uint8_t* rgb,
                             uint32_t& at) noexcept {
    uint32_t end = 0;
    if (ownTrailer(in, page, h, buffer, capacity, rgb, end)) {
        at = end;
        return PaletteSource::OwnTrailer;
    }
    at = page.EndOffset - kPaletteTrailerSize;
    if (in.seek(in.context, at, kSeekFromStart) == -1) return PaletteSource::None;
    const bool found = readTrailer(in, rgb);
    if (!found || page.EndOffset < kPaletteTrailerSize) at = page.EndOffset;
    if (found) return PaletteSource::EndTrailer;
    for (uint32_t i = 0; i < kPaletteTrailerColours; ++i) rgb[i] = static_cast<uint8_t>(i / 3);
    return PaletteSource::GreyRamp;
}

void putRgb(uint8_t* rgb, uint8_t red, uint8_t green, uint8_t blue) noexcept {
    rgb[0] = red;
    rgb[1] = green;
    rgb[2] = blue;
}

}  // namespace

bool pcxPageDataEnd(const StreamReader& in, const PageExtent& page, const PcxHeader& h,
                    uint8_t* buffer, uint32_t capacity, uint32_t& end) noexcept {
    const uint64_t data = uint64_t{page.StartOffset} + kPcxHeaderSize;
    if (data > page.EndOffset) return false;
    if (h.height() <= 0 || h.PlaneCount <= 0 || h.PlaneBytesPerLine <= 0) return false;
    const uint64_t decoded =
        uint64_t(h.height()) * uint64_t(h.PlaneCount) * uint64_t(h.PlaneBytesPerLine);
    if (h.stored()) {
        // Stored rows take exactly their decoded size; nothing is read.
        if (decoded > page.EndOffset - data) return false;
        end = static_cast<uint32_t>(data + decoded);
        return true;
    }
    return pcxCodedDataEnd(in, static_cast<uint32_t>(data), page.EndOffset, decoded, buffer,
                           capacity, end);
}

bool pcxPagePalette(const StreamReader& in, const PageExtent& page, const PcxHeader& h,
                    uint8_t* buffer, uint32_t capacity, PagePalette& out) noexcept {
    std::memset(out.rgb, 0, sizeof out.rgb);
    const PcxLayout layout = pcxPageLayout(h);
    out.colours = layout.colours;
    out.dataLimit = page.EndOffset;
    switch (out.colours) {
        case 256:
            out.source = trailerPalette(in, page, h, buffer, capacity, out.rgb, out.dataLimit);
            if (out.source == PaletteSource::None) return false;
            // Unexamined: a seek that misses shows as data that end early.
            seekUnexamined(in, page.StartOffset + kPcxHeaderSize);
            return true;
        case 16:
            if (layout.eightColours && h.Version == 4) {
                // Entries 0 to 7 from the bits of the entry number: bit 0
                // blue, bit 1 green, bit 2 red. Entries 8 to 15 stay black.
                out.source = PaletteSource::Generated;
                for (int i = 0; i < 8; ++i)
                    putRgb(out.rgb + 3 * i, i & 4 ? 255 : 0, i & 2 ? 255 : 0, i & 1 ? 255 : 0);
            } else {
                out.source = PaletteSource::HeaderSixteen;
                std::memcpy(out.rgb, h.ColorMap, 48);
            }
            return true;
        case 2:
            if (std::memcmp(h.ColorMap, h.ColorMap + 3, 3) == 0) {
                out.source = PaletteSource::BlackAndWhite;
                putRgb(out.rgb + 3, 255, 255, 255);
            } else {
                out.source = PaletteSource::HeaderTwoColours;
                for (int i = 0; i < 6; ++i)
                    out.rgb[i] = h.ColorMap[i] == kOneBecomesFull ? 255 : h.ColorMap[i];
            }
            return true;
        default:
            out.source = PaletteSource::None;
            return true;
    }
}

const char* pcxPaletteSourceName(PaletteSource source) noexcept {
    switch (source) {
        case PaletteSource::BlackAndWhite:
            return "black and white";
        case PaletteSource::HeaderTwoColours:
            return "2-colour header";
        case PaletteSource::Generated:
            return "generated 8-colour";
        case PaletteSource::HeaderSixteen:
            return "16-colour header";
        case PaletteSource::OwnTrailer:
            return "256-colour trailer after the data";
        case PaletteSource::EndTrailer:
            return "256-colour trailer at the page's end";
        case PaletteSource::GreyRamp:
            return "grey ramp (no trailer)";
        case PaletteSource::None:
            break;
    }
    return "none";
}

}  // namespace qx
