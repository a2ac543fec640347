// saver.cpp - fltSave: one page of the host's bitmap, converted by the host,
// written as a new PCX file or handed to the multi-page path.
#include <cstring>
#include <utility>

#include "filter/internal.h"
#include "filter/multipage.h"
#include "kernel/io.h"
#include "kernel/kernel.h"
#include "kernel/owners.h"
#include "pcx/bytes.h"
#include "pcx/encoder.h"
#include "pcx/format.h"
#include "pcx/paths.h"
#include "pcx/writer.h"

namespace qx {

namespace {

constexpr int32_t kOpenNewFile =
    KRN_OPEN_BINARY | KRN_OPEN_TRUNCATE | KRN_OPEN_CREATE | KRN_OPEN_READWRITE;  // 0x8302
constexpr int32_t kBottomUp = 2;  // ViewPerspective: row 0 is the bottom row
constexpr uint8_t kPcxVersion = 5;
constexpr uint8_t kRleEncoding = 1;
constexpr uint16_t kPaletteInfo = 1;
constexpr int kHeaderColours = 16;

// XMax (W - 1), YMax (H - 1) and PlaneBytesPerLine are signed 16-bit fields,
// read back sign-extended: the largest width and height they carry are 32768,
// and the largest plane-row length, which is even, 32766. A larger size would
// be written as its low 16 bits and load back as another picture.
constexpr int32_t kMaxExtent = 32768;
constexpr int32_t kMaxPlaneRowLength = 32766;

bool fitsHeader(int32_t width, int32_t height, int32_t planeLength) {
    return width >= 1 && width <= kMaxExtent && height >= 0 && height <= kMaxExtent &&
           planeLength <= kMaxPlaneRowLength;
}

bool multiPage(const FilterSaveRequest& r) {
    return r.PageNumber > 1 || (r.SaveFlags & SAVEFLAG_APPEND_PAGE) ||
           (r.PageFlags & (PAGEFLAG_REPLACE | PAGEFLAG_INSERT));
}

// The host's conversion of the bitmap: prepared on construction, released
// once on destruction, whether the preparation succeeded or not.
class Conversion {
  public:
    explicit Conversion(FilterSaveRequest& r) : request_(r) {
        result_ = r.PrepareConversion(r.Bitmap, &view, r.BitsPerPixel, &r.SaveFlags, &row, 1,
                                      r.ConversionOption1, r.ConversionOption2, &palette);
    }
    Conversion(const Conversion&) = delete;
    Conversion& operator=(const Conversion&) = delete;
    ~Conversion() {
        request_.ReleaseConversion(request_.Bitmap, &view, &request_.SaveFlags, &row, &palette);
    }
    int32_t result() const { return result_; }
    int32_t fetch(int32_t index) const {
        return request_.FetchRow(request_.Bitmap, view, row, index, 1, request_.SaveFlags,
                                 request_.ConversionOption1, request_.ConversionOption2, palette);
    }

    BitmapHandle* view = nullptr;
    uint8_t* row = nullptr;
    ConversionPalette* palette = nullptr;

  private:
    FilterSaveRequest& request_;
    int32_t result_;
};

void putColour(uint8_t* rgb, const PaletteEntry& e) {
    rgb[0] = e.Red;
    rgb[1] = e.Green;
    rgb[2] = e.Blue;
}

bool isGrey(const PaletteEntry& e, uint8_t level) {
    return e.Red == level && e.Green == level && e.Blue == level;
}

// Fills the header's 16-colour map (zeroed by the caller) and tells whether
// the rows are to be complemented. A white, black pair is stored as black,
// white with every bit inverted, which shows the same picture; only 1-bit
// output can be inverted so, since complementing 4-bit or 8-bit indices or
// 24-bit samples would change the picture.
bool putHeaderPalette(uint8_t* map, int32_t depth, int32_t viewDepth,
                      const ConversionPalette& palette) {
    const PaletteEntry* e = palette.Entries;
    if (viewDepth == 1 || depth == 1) {
        if (depth == 1 && isGrey(e[0], 255) && isGrey(e[1], 0)) {
            putColour(map, e[1]);
            putColour(map + 3, e[0]);
            return true;
        }
        putColour(map, e[0]);
        putColour(map + 3, e[1]);
    } else if (depth == 4 && viewDepth == 8) {
        for (int i = 0; i < kHeaderColours; ++i) std::memset(map + 3 * i, 17 * i, 3);
    } else if (depth == 4) {
        for (int i = 0; i < kHeaderColours; ++i) putColour(map + 3 * i, e[i]);
    }
    return false;
}

void composeHeader(uint8_t* h, int32_t depth, const BitmapHandle& view, int32_t planeLength) {
    std::memset(h, 0, kPcxHeaderSize);
    h[pcxoff::kManufacturer] = kPcxManufacturer;
    h[pcxoff::kVersion] = kPcxVersion;
    h[pcxoff::kEncoding] = kRleEncoding;
    h[pcxoff::kBitsPerPlane] = static_cast<uint8_t>(depth == 24 ? 8 : depth);
    // XMin and YMin are 0.
    storeU16(h + pcxoff::kXMax, static_cast<uint32_t>(view.Width) - 1u);
    storeU16(h + pcxoff::kYMax, static_cast<uint32_t>(view.Height) - 1u);
    storeU16(h + pcxoff::kHorizontalDpi, static_cast<uint32_t>(view.XResolution));
    storeU16(h + pcxoff::kVerticalDpi, static_cast<uint32_t>(view.YResolution));
    h[pcxoff::kPlaneCount] = depth == 24 ? 3 : 1;
    storeU16(h + pcxoff::kPlaneBytesPerLine, static_cast<uint32_t>(planeLength));
    storeU16(h + pcxoff::kPaletteInfo, kPaletteInfo);
}

// The 256-colour trailer: the marker, then every entry as red, green, blue.
int32_t writeTrailer(int32_t file, const ConversionPalette& palette) {
    const uint8_t marker = kPaletteTrailerMarker;
    if (!writeAll(file, &marker, 1)) return RESULT_WRITE_FAILED;
    uint8_t colours[kPaletteTrailerColours];
    for (uint32_t i = 0; i < kPaletteTrailerColours / 3; ++i)
        putColour(colours + 3 * i, palette.Entries[i]);
    return writeAll(file, colours, sizeof colours) ? RESULT_SUCCESS : RESULT_WRITE_FAILED;
}

void complement(uint8_t* bytes, int32_t count) {
    for (int32_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(~bytes[i]);
}

}  // namespace

int32_t pcxSave(FilterSaveRequest& request) noexcept {
    return pcxSaveBy(request, pcxChoosePath());
}

int32_t pcxSaveBy(FilterSaveRequest& request, const CodecPath& path) noexcept {
    const int32_t depth = request.BitsPerPixel;
    if (depth != 1 && depth != 4 && depth != 8 && depth != 24) return RESULT_BAD_BITS_PER_PIXEL;

    // Declared so that they go in the required order: the file is closed,
    // then the conversion released, then the plane and the encode buffer freed.
    KernelBlock encodeBuffer;
    KernelBlock planeBuffer;
    Conversion conversion(request);
    if (conversion.result() < 1) return conversion.result();
    int32_t result = conversion.result();
    if (request.Bitmap->BitsPerPixel == 24 && depth == 24) request.SaveFlags |= SAVEFLAG_RGB_TO_RGB;

    const BitmapHandle& view = *conversion.view;
    const int32_t width = view.Width;
    const int32_t planeLength = pcxPlaneRowLength(width, depth);
    if (!fitsHeader(width, view.Height, planeLength)) return RESULT_BAD_FORMAT;

    encodeBuffer = KernelBlock(pcxEncodeBufferSize(width));
    if (!encodeBuffer) return RESULT_NO_MEMORY;
    if (depth == 24) {
        // At least one plane-row, whatever BytesPerLine the host gives.
        const int32_t size = view.BytesPerLine > planeLength ? view.BytesPerLine : planeLength;
        planeBuffer = KernelBlock(static_cast<uint32_t>(size));
        if (!planeBuffer) return RESULT_NO_MEMORY;
        std::memset(planeBuffer.data(), 0, planeBuffer.size());
    }

    KernelFile file;
    if (multiPage(request)) {
        PreparedPage prepared = prepareMultiPageSave(request);
        if (prepared.result != RESULT_SUCCESS) return prepared.result;
        file = std::move(prepared.file);
        result = RESULT_SUCCESS;
    } else {
        file = KernelFile::open(request.FileName, kOpenNewFile, KRN_PERM_WRITE);
        if (!file.valid()) return RESULT_CREATE_FAILED;
    }

    uint8_t header[kPcxHeaderSize];
    composeHeader(header, depth, view, planeLength);
    const bool invert =
        putHeaderPalette(header + pcxoff::kColorMap, depth, view.BitsPerPixel, *conversion.palette);
    if (!writeAll(file.get(), header, kPcxHeaderSize)) return RESULT_WRITE_FAILED;

    // The header carries the view's height, but the rows are counted by the
    // bitmap's: FetchRow numbers rows of the host's bitmap (bottom-up ones
    // from the bitmap's own last row), and a conversion gives its view the
    // bitmap's height. A host whose view had another height would still have
    // the bitmap's rows fetched; that count is kept as it always was.
    const int32_t height = request.Bitmap->Height;
    const bool bottomUp = request.Bitmap->ViewPerspective == kBottomUp;
    const StreamWriter out = kernelWriter(file.get());
    for (int32_t i = 0; i < height; ++i) {
        result = conversion.fetch(bottomUp ? height - 1 - i : i);
        if (result != RESULT_SUCCESS) return result;
        if (invert) complement(conversion.row, view.BytesPerLine);
        if (!pcxWriteRow(out, path, conversion.row, depth, width, planeLength, planeBuffer.data(),
                         encodeBuffer.data()))
            return RESULT_WRITE_FAILED;
    }
    if (depth == 8) result = writeTrailer(file.get(), *conversion.palette);
    return result;
}

}  // namespace qx
