// loader.cpp - fltLoad: one page of a PCX or DCX file, row by row to the host.
#include <algorithm>
#include <cstring>
#include <utility>

#include "dcx/directory.h"
#include "filter/internal.h"
#include "kernel/kernel.h"
#include "kernel/owners.h"
#include "pcx/decoder.h"
#include "pcx/header.h"
#include "pcx/planes.h"
#include "pcx/trailer.h"

namespace qx {

namespace {

constexpr int32_t kLoadOpenFlags = KRN_OPEN_BINARY;
constexpr int32_t kLoadPermission = KRN_PERM_READ;
constexpr uint32_t kReadBufferStep = 1024;  // the read buffer shrinks by this under memory pressure
constexpr int32_t kMaxColours = 256;
constexpr int32_t kOrderDefault = 0;
constexpr int32_t kTopRowFirst = 0;     // ViewPerspective
constexpr int64_t kDecodeSlack = 8;     // bytes beyond the plane-rows in the decode buffer
constexpr int64_t kRowSlack = 20;       // ... beyond the row in the packed-row and row buffers
constexpr uint8_t kOneBecomesFull = 1;  // a 2-colour component of 1 means 255

bool acceptedDepth(int32_t bpp) {
    return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
}

struct PageDepth {
    int32_t bitsPerPixel;
    int32_t colours;
};

PageDepth pageDepth(int32_t planeProduct) {
    switch (planeProduct) {
        case 1:
            return {1, 2};
        case 2:
        case 3:
        case 4:
            return {4, 16};
        case 8:
            return {8, 256};
        default:
            return {24, 0};
    }
}

// The merge a multi-plane page gets. Two 1-bit planes are bit-merged like
// four with planes 2 and 3 empty, which gives the 4-bit pixels 0 to 3 that
// the page's depth calls for; every other page gets the merge its plane
// product selects, planes that the page lacks reading as zero.
int32_t mergeProduct(const PcxHeader& h) {
    return h.PlaneCount == 2 && h.BitsPerPlane == 1 ? 4 : h.planeProduct();
}

// The scanline buffers' sizes, computed in 64 bits from the signed header
// fields and the bitmap's BytesPerLine. Each is at least the format's size
// for it and at least what its users touch: the decoder writes
// PlaneBytesPerLine bytes per plane-row, a merge reads and writes the planes
// and bytes of pcxMergedPlanes and pcxMergedBytesPerIndex, and the host
// reads BytesPerLine bytes of every row it is given.
struct ScanlineSizes {
    int64_t decode;  // decode buffer (multi-plane) or row buffer (single plane)
    int64_t packed;  // packed-row buffer (multi-plane only)
};

ScanlineSizes scanlineSizes(const PcxHeader& h, int32_t bytesPerLine) {
    const int64_t planes = h.PlaneCount;
    const int64_t planeBytes = h.PlaneBytesPerLine;
    const int64_t hostRow = std::max<int64_t>(bytesPerLine, 0);
    if (planes <= 1) {
        const int64_t formula =
            std::max(planes * bytesPerLine + kRowSlack, planes * planeBytes + kRowSlack);
        return {std::max({formula, planeBytes, hostRow, kRowSlack}), 0};
    }
    const int64_t rowBytes = std::max<int64_t>(planeBytes, 0);
    const int32_t merge = mergeProduct(h);
    const int64_t decoded = std::max<int64_t>(planes, pcxMergedPlanes(merge)) * rowBytes;
    const int64_t packed = planes * rowBytes + kRowSlack + (h.planeProduct() == 3 ? rowBytes : 0);
    return {decoded + kDecodeSlack,
            std::max({packed, pcxMergedBytesPerIndex(merge) * rowBytes, hostRow})};
}

// A block of `size` bytes, all 0, or none when it cannot be had. Cleared so
// that what no plane-row or merge writes reaches the host as zeros.
KernelBlock clearedBlock(int64_t size) {
    if (size < 0 || size > int64_t{UINT32_MAX}) return KernelBlock();
    KernelBlock block(static_cast<uint32_t>(size));
    if (block) std::memset(block.data(), 0, block.size());
    return block;
}

// The largest read buffer the kernel gives, from `wanted` down in steps of
// kReadBufferStep, a size of 0 tried last; none at all is a capacity of 0.
KernelBlock readBuffer(uint32_t wanted) {
    for (uint32_t size = wanted;; size = size > kReadBufferStep ? size - kReadBufferStep : 0) {
        KernelBlock block(size);
        if (block || size == 0) return block;
    }
}

PaletteEntry entry(uint8_t red, uint8_t green, uint8_t blue) {
    return {blue, green, red, 0};
}

// The 768 colour bytes of a trailer whose marker byte is at the file's
// position. False when the marker is not there or the bytes come up short.
bool readTrailer(int32_t file, uint8_t* rgb) {
    uint8_t marker = 0;
    return krnReadFile(file, &marker, 1) == 1 && marker == kPaletteTrailerMarker &&
           krnReadFile(file, rgb, kPaletteTrailerColours) == int32_t{kPaletteTrailerColours};
}

// A page of a DCX file may be followed, before its end offset, by the bytes
// of a page that was replaced or deleted, whose trailer then lies in the
// page's last 769 bytes. The page's own trailer is where its writer put it,
// right after its coded data; it is taken from there when the marker is
// there with its 768 bytes before the end offset. The data is scanned from
// the file's position, the start of the image data, through `buffer`. Gives
// in `at` the trailer's offset.
bool ownTrailer(int32_t file, const PageExtent& page, const PcxHeader& h, const KernelBlock& buffer,
                uint8_t* rgb, uint32_t& at) {
    const uint64_t data = uint64_t{page.StartOffset} + kPcxHeaderSize;
    if (!page.InDirectory || data > page.EndOffset) return false;
    if (h.height() <= 0 || h.PlaneCount <= 0 || h.PlaneBytesPerLine <= 0) return false;
    const uint64_t decoded =
        uint64_t(h.height()) * uint64_t(h.PlaneCount) * uint64_t(h.PlaneBytesPerLine);
    uint32_t end = 0;
    if (!pcxCodedDataEnd(file, static_cast<uint32_t>(data), page.EndOffset, decoded, buffer.data(),
                         buffer.size(), end) ||
        page.EndOffset - end < kPaletteTrailerSize)
        return false;
    krnSeekFile(file, end, KRN_SEEK_SET);
    at = end;
    return readTrailer(file, rgb);
}

// The 256-colour palette: the page's own trailer (see ownTrailer), else the
// trailer in the last 769 bytes before the page's end offset, else the grey
// ramp. False when the seek to the end offset's trailer fails. Leaves the
// file at the page's image data, and in `dataEnd` where the trailer taken
// begins: the page's coded data stops there.
bool trailerPalette(int32_t file, const PageExtent& page, const PcxHeader& h,
                    const KernelBlock& buffer, PaletteEntry* palette, uint32_t& dataEnd) {
    uint8_t rgb[kPaletteTrailerColours];
    uint32_t at = 0;
    bool found = ownTrailer(file, page, h, buffer, rgb, at);
    if (!found) {
        at = page.EndOffset - kPaletteTrailerSize;
        if (krnSeekFile(file, at, KRN_SEEK_SET) == -1) return false;
        found = readTrailer(file, rgb);
        if (!found || page.EndOffset < kPaletteTrailerSize) at = page.EndOffset;
    }
    for (int i = 0; i < kMaxColours; ++i) {
        const uint8_t grey = static_cast<uint8_t>(i);
        palette[i] =
            found ? entry(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]) : entry(grey, grey, grey);
    }
    dataEnd = at;
    krnSeekFile(file, page.StartOffset + kPcxHeaderSize, KRN_SEEK_SET);
    return true;
}

// Entries 0 to 7 from the bits of the entry number: bit 0 blue, bit 1
// green, bit 2 red. Entries 8 to 15 stay black.
void generatedPalette(PaletteEntry* palette) {
    for (int i = 0; i < 8; ++i)
        palette[i] = entry(i & 4 ? 255 : 0, i & 2 ? 255 : 0, i & 1 ? 255 : 0);
}

void colorMapPalette(const PcxHeader& h, PaletteEntry* palette, int count) {
    for (int i = 0; i < count; ++i)
        palette[i] = entry(h.ColorMap[3 * i], h.ColorMap[3 * i + 1], h.ColorMap[3 * i + 2]);
}

// Black and white when the first two ColorMap triples are equal; otherwise
// the two triples, with every component of exactly 1 made 255.
void twoColourPalette(const PcxHeader& h, PaletteEntry* palette) {
    if (std::memcmp(h.ColorMap, h.ColorMap + 3, 3) == 0) {
        palette[0] = entry(0, 0, 0);
        palette[1] = entry(255, 255, 255);
        return;
    }
    uint8_t c[6];
    for (int i = 0; i < 6; ++i) c[i] = h.ColorMap[i] == kOneBecomesFull ? 255 : h.ColorMap[i];
    palette[0] = entry(c[0], c[1], c[2]);
    palette[1] = entry(c[3], c[4], c[5]);
}

int32_t rowFlags(int32_t row, int32_t height) {
    return ROWFLAG_ALWAYS | (row == 0 ? ROWFLAG_FIRST : 0) | (row == height - 1 ? ROWFLAG_LAST : 0);
}

}  // namespace

int32_t pcxLoad(FilterLoadRequest& request) noexcept {
    PaletteEntry palette[kMaxColours] = {};
    BitmapHandle& bitmap = *request.Bitmap;
    const int32_t orderOnEntry = bitmap.Order;
    if (!acceptedDepth(bitmap.BitsPerPixel)) return RESULT_BAD_BITS_PER_PIXEL;
    if (!request.FileName) return RESULT_NO_FILE_NAME;

    // Declared first, so that on the failures that give the storage back it
    // goes after the file is closed and the buffers are freed.
    BitmapStorage storage;
    KernelFile file = KernelFile::open(request.FileName, kLoadOpenFlags, kLoadPermission);
    if (!file.valid()) return RESULT_OPEN_FAILED;

    PageExtent page;
    const int32_t located =
        dcxLocatePage(file.get(), static_cast<uint32_t>(request.PageNumber), page);
    if (located != RESULT_SUCCESS) return located;
    krnSeekFile(file.get(), page.StartOffset, KRN_SEEK_SET);
    uint8_t bytes[kPcxHeaderSize];
    if (krnReadFile(file.get(), bytes, kPcxHeaderSize) != int32_t{kPcxHeaderSize})
        return RESULT_BAD_FORMAT;
    const PcxHeader header = PcxHeader::parse(bytes);
    if (header.Manufacturer != kPcxManufacturer) return RESULT_BAD_FORMAT;

    // The bitmap: its storage, resolution, row and colour order.
    const int32_t product = header.planeProduct();
    const PageDepth depth = pageDepth(product);
    if (!(bitmap.Flags & BITMAPFLAG_ALLOCATED))
        krnAllocBitmap(&bitmap, header.width(), header.height(), depth.bitsPerPixel);
    storage.hold(&bitmap);
    bitmap.XResolution = header.HorizontalDpi;
    bitmap.YResolution = header.VerticalDpi;
    bitmap.ViewPerspective = kTopRowFirst;
    bitmap.Order = orderOnEntry == 0 || orderOnEntry == 1 ? orderOnEntry : kOrderDefault;

    // The page's coded data ends at its end offset, or where the 256-colour
    // trailer that the palette comes from begins.
    uint32_t dataEnd = page.EndOffset;
    switch (depth.colours) {
        case 256: {
            // A 256-colour page of a DCX file is scanned for its own trailer
            // through a read buffer that is given back before the scanline
            // buffers are taken, so that it never competes with them.
            KernelBlock scanBuffer;
            if (page.InDirectory) scanBuffer = readBuffer(request.ReadBufferSize);
            const bool sought =
                trailerPalette(file.get(), page, header, scanBuffer, palette, dataEnd);
            scanBuffer.reset();
            if (!sought) {
                file.close();
                return RESULT_SEEK_FAILED;
            }
            break;
        }
        case 16:
            if (product == 3 && header.Version == 4)
                generatedPalette(palette);
            else
                colorMapPalette(header, palette, 16);
            break;
        case 2:
            twoColourPalette(header, palette);
            break;
        default:
            break;
    }
    bitmap.ColorCount = depth.colours;
    if (depth.colours > 0) bitmap.Palette = krnCreatePalette(palette, depth.colours);

    // The scanline buffers, then the read buffer. Destroyed in reverse: the
    // read buffer, the packed-row buffer, the decode or row buffer.
    const bool planar = header.PlaneCount > 1;
    const ScanlineSizes sizes = scanlineSizes(header, bitmap.BytesPerLine);
    KernelBlock scan = clearedBlock(sizes.decode);
    if (!scan) {
        file.close();
        return RESULT_NO_MEMORY;
    }
    KernelBlock packed;
    if (planar) {
        packed = clearedBlock(sizes.packed);
        if (!packed) {
            file.close();
            return RESULT_NO_MEMORY;
        }
    }
    const KernelBlock read = readBuffer(request.ReadBufferSize);
    RleDecodeState state;
    const uint64_t data = uint64_t{page.StartOffset} + kPcxHeaderSize;
    rleBeginPage(state, read.data(), read.size(),
                 dataEnd > data ? static_cast<uint32_t>(dataEnd - data) : 0);
    storage.keep();

    const int32_t planeBytes = header.PlaneBytesPerLine;
    const size_t planeStride = planeBytes > 0 ? static_cast<size_t>(planeBytes) : 0;
    const int32_t merge = mergeProduct(header);
    const uint8_t* row = planar ? packed.data() : scan.data();
    // Once a whole row has been decoded after the end of the data, its
    // plane-rows are all zero and every later row decodes the same: the
    // decoder then only makes its empty refills, without clearing the rows
    // again. (A short hostile page can ask for 127 planes of 32767 bytes
    // in each of 65535 rows.)
    bool zeroRows = false;
    const int32_t planes = planar ? header.PlaneCount : 1;
    int32_t result = RESULT_SUCCESS;
    for (int32_t r = 0; r < bitmap.Height; ++r) {
        const bool ended = rleDataEnded(state);
        int32_t last = 0;
        for (int32_t p = 0; p < planes; ++p)
            last = zeroRows ? pcxDecodeEndedScanline(file.get(), planeBytes, state)
                            : pcxDecodeScanline(scan.data() + p * planeStride, file.get(),
                                                planeBytes, state);
        if (planar) pcxAssemblePlanes(scan.data(), planeBytes, last, merge, packed.data());
        zeroRows = ended;
        result = request.ReceiveRow(request.HostContext, &bitmap, row, rowFlags(r, bitmap.Height),
                                    r, 1, request.UserData);
        if (result != RESULT_SUCCESS) break;
    }
    return result;
}

}  // namespace qx
