// load.cpp - fltLoad: one page of a PCX or DCX file, row by row to the host.
// The steps: the page and its header, the bitmap, the palette, the buffers,
// the rows.
#include <cstring>

#include "filter/internal.h"
#include "kernel/io.h"
#include "kernel/kernel.h"
#include "kernel/owners.h"
#include "pcx/decoder.h"
#include "pcx/header.h"
#include "pcx/layout.h"
#include "pcx/palette.h"
#include "pcx/paths.h"
#include "pcx/planes.h"

namespace qx {

namespace {

constexpr int32_t kLoadOpenFlags = KRN_OPEN_BINARY;
constexpr int32_t kLoadPermission = KRN_PERM_READ;
constexpr uint32_t kReadBufferStep = 1024;  // the read buffer shrinks by this under memory pressure
constexpr int32_t kMaxColours = 256;
constexpr int32_t kOrderDefault = 0;
constexpr int32_t kTopRowFirst = 0;  // ViewPerspective

bool acceptedDepth(int32_t bpp) {
    return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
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

// The page's extent and header; leaves the file at its image data.
int32_t readPage(int32_t file, uint32_t number, PageExtent& page, PcxHeader& header) {
    const int32_t located = locatePage(file, number, page);
    if (located != RESULT_SUCCESS) return located;
    // Unexamined: a seek that misses gives a short header or no manufacturer byte.
    seekUnexamined(file, page.StartOffset);
    uint8_t bytes[kPcxHeaderSize];
    if (krnReadFile(file, bytes, kPcxHeaderSize) != int32_t{kPcxHeaderSize})
        return RESULT_BAD_FORMAT;
    header = PcxHeader::parse(bytes);
    return header.Manufacturer == kPcxManufacturer ? RESULT_SUCCESS : RESULT_BAD_FORMAT;
}

// The bitmap: its storage (unless the host brought its own), resolution,
// row and colour order.
void setUpBitmap(BitmapHandle& bitmap, const PcxHeader& header, int32_t orderOnEntry,
                 BitmapStorage& storage) {
    if (!(bitmap.Flags & BITMAPFLAG_ALLOCATED))
        krnAllocBitmap(&bitmap, header.width(), header.height(),
                       pcxPageLayout(header).bitsPerPixel);
    storage.hold(&bitmap);
    bitmap.XResolution = header.HorizontalDpi;
    bitmap.YResolution = header.VerticalDpi;
    bitmap.ViewPerspective = kTopRowFirst;
    bitmap.Order = orderOnEntry == 0 || orderOnEntry == 1 ? orderOnEntry : kOrderDefault;
}

// The palette (see pcxPagePalette), handed to the kernel. A 256-colour page
// of a DCX file is scanned for its own trailer through a read buffer that is
// given back before the scanline buffers are taken, so that it never
// competes with them. False when the seek to the page end's trailer fails.
// Gives in `dataLimit` where the page's coded data stop: its end offset, or
// where the 256-colour trailer that the palette comes from begins.
bool setUpPalette(const FilterLoadRequest& request, int32_t file, const PageExtent& page,
                  const PcxHeader& header, BitmapHandle& bitmap, uint32_t& dataLimit) {
    const int32_t colours = pcxPageLayout(header).colours;
    KernelBlock scanBuffer;
    // Stored rows need no scan: their end follows from the header.
    if (colours == kMaxColours && page.InDirectory && !header.stored())
        scanBuffer = readBuffer(request.ReadBufferSize);
    PagePalette found;
    const bool sought = pcxPagePalette(kernelReader(file), page, header, scanBuffer.data(),
                                       scanBuffer.size(), found);
    scanBuffer.reset();
    if (!sought) return false;
    dataLimit = found.dataLimit;

    PaletteEntry palette[kMaxColours] = {};
    for (int32_t i = 0; i < found.colours; ++i)
        palette[i] = {found.rgb[3 * i + 2], found.rgb[3 * i + 1], found.rgb[3 * i], 0};
    bitmap.ColorCount = colours;
    if (colours > 0) bitmap.Palette = krnCreatePalette(palette, colours);
    return true;
}

// The scanline buffers, then the read buffer; freed in reverse.
struct RowBuffers {
    KernelBlock scan;    // the decode buffer (multi-plane) or the row buffer
    KernelBlock packed;  // the packed-row buffer (multi-plane only)
    KernelBlock read;
};

// False when a scanline buffer cannot be had; the file is then closed
// first, so that it goes before the buffers already taken.
bool takeBuffers(const FilterLoadRequest& request, const PcxHeader& header,
                 const BitmapHandle& bitmap, KernelFile& file, RowBuffers& buffers) {
    const ScanlineSizes sizes = pcxScanlineSizes(header, bitmap.BytesPerLine);
    buffers.scan = clearedBlock(sizes.decode);
    if (!buffers.scan) {
        file.close();
        return false;
    }
    if (header.PlaneCount > 1) {
        buffers.packed = clearedBlock(sizes.packed);
        if (!buffers.packed) {
            file.close();
            return false;
        }
    }
    buffers.read = readBuffer(request.ReadBufferSize);
    return true;
}

int32_t rowFlags(int32_t row, int32_t height) {
    return ROWFLAG_ALWAYS | (row == 0 ? ROWFLAG_FIRST : 0) | (row == height - 1 ? ROWFLAG_LAST : 0);
}

// Decodes every row and hands it to the host; the host's first failure ends
// the load with its result.
// The page's own coded bytes run from its image data to `dataLimit`; the
// bytes read past them decode as zeros.
int32_t deliverRows(FilterLoadRequest& request, int32_t file, const PageExtent& page,
                    const PcxHeader& header, uint32_t dataLimit, const RowBuffers& buffers,
                    const CodecPath& path) {
    BitmapHandle& bitmap = *request.Bitmap;
    const StreamReader in = kernelReader(file);
    RleDecodeState state;
    const uint64_t data = uint64_t{page.StartOffset} + kPcxHeaderSize;
    rleBeginPage(state, buffers.read.data(), buffers.read.size(),
                 dataLimit > data ? static_cast<uint32_t>(dataLimit - data) : 0);

    const bool planar = header.PlaneCount > 1;
    const int32_t planeBytes = header.PlaneBytesPerLine;
    const size_t planeStride = planeBytes > 0 ? static_cast<size_t>(planeBytes) : 0;
    const int32_t merge = pcxPageLayout(header).mergeProduct;
    uint8_t* const scan = buffers.scan.data();
    uint8_t* const packed = buffers.packed.data();
    const uint8_t* row = planar ? packed : scan;
    const auto decode = header.stored() ? pcxCopyScanline : path.decode;
    // 2-bit pixels are decoded after the room their widened row takes.
    const bool widen = header.twoBitPixels();
    uint8_t* const firstPlane = scan + (widen ? planeStride : 0);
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
            last = zeroRows ? pcxDecodeEndedScanline(in, planeBytes, state)
                            : decode(firstPlane + p * planeStride, in, planeBytes, state);
        if (planar) pcxAssemblePlanes(scan, planeBytes, last, merge, packed, path.interleave);
        if (widen && !zeroRows) pcxWidenTwoBitPixels(scan, planeBytes);
        zeroRows = ended;
        result = request.ReceiveRow(request.HostContext, &bitmap, row, rowFlags(r, bitmap.Height),
                                    r, 1, request.UserData);
        if (result != RESULT_SUCCESS) break;
    }
    return result;
}

}  // namespace

int32_t pcxLoad(FilterLoadRequest& request) noexcept {
    return pcxLoadBy(request, pcxChoosePath());
}

int32_t pcxLoadBy(FilterLoadRequest& request, const CodecPath& path) noexcept {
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
    PcxHeader header;
    const int32_t read =
        readPage(file.get(), static_cast<uint32_t>(request.PageNumber), page, header);
    if (read != RESULT_SUCCESS) return read;

    setUpBitmap(bitmap, header, orderOnEntry, storage);
    uint32_t dataLimit = page.EndOffset;
    if (!setUpPalette(request, file.get(), page, header, bitmap, dataLimit)) {
        file.close();
        return RESULT_SEEK_FAILED;
    }
    RowBuffers buffers;
    if (!takeBuffers(request, header, bitmap, file, buffers)) return RESULT_NO_MEMORY;
    storage.keep();
    return deliverRows(request, file.get(), page, header, dataLimit, buffers, path);
}

}  // namespace qx
