// probe.cpp - fltInfo: is the requested page a PCX page, and what is it.
#include <cstring>

#include "filter/internal.h"
#include "kernel/io.h"
#include "pcx/header.h"
#include "pcx/layout.h"

namespace qx {

namespace {

// The page count is asked of the locator as the largest page number.
constexpr uint32_t kCountPagesRequest = 0xFFFF;

// ((width x bpp + 31) / 32) x 4 x height, in 32-bit wrap-around arithmetic.
uint32_t paddedImageSize(int32_t width, int32_t bitsPerPixel, int32_t height) {
    const uint32_t bits = static_cast<uint32_t>(width) * static_cast<uint32_t>(bitsPerPixel);
    return ((bits + 31u) / 32u) * 4u * static_cast<uint32_t>(height);
}

}  // namespace

int32_t pcxInfo(FilterInfoRequest& request) noexcept {
    const int32_t file = request.FileHandle;
    // Unexamined: the locator reads from 0 after a seek of its own.
    seekUnexamined(file, 0);

    uint32_t totalPages = 0;
    if (request.Options && (request.Options->OptionFlags & OPTFLAG_COUNT_PAGES)) {
        PageExtent all;
        if (locatePage(file, kCountPagesRequest, all) != RESULT_SUCCESS)
            return RESULT_NOT_RECOGNISED;
        totalPages = all.PageFound;
    }

    PageExtent page;
    if (locatePage(file, request.PageNumber, page) != RESULT_SUCCESS) return RESULT_NOT_RECOGNISED;

    // Unexamined: a seek that misses gives a short read or no manufacturer byte.
    seekUnexamined(file, page.StartOffset);
    uint8_t bytes[kPcxHeaderSize];
    if (krnReadFile(file, bytes, kPcxHeaderSize) != static_cast<int32_t>(kPcxHeaderSize))
        return RESULT_NOT_RECOGNISED;
    const PcxHeader header = PcxHeader::parse(bytes);
    if (header.Manufacturer != kPcxManufacturer || header.Version > kPcxMaxVersion)
        return RESULT_NOT_RECOGNISED;

    FileInfo& info = *request.Info;
    info.Format = 1;
    info.Width = header.width();
    info.Height = header.height();
    const PcxLayout layout = pcxPageLayout(header);
    const int32_t bpp = layout.probeBits;
    info.BitsPerPixel = bpp;
    if (!layout.probeAccepts) return RESULT_BAD_FORMAT;

    info.ImageSize = paddedImageSize(info.Width, bpp, info.Height);
    info.XResolution = header.HorizontalDpi;
    info.YResolution = header.VerticalDpi;
    info.Reserved3C = 0;
    info.Reserved40 = 0;
    static constexpr char kRunLength[] = "Run Length";
    static constexpr char kStored[] = "Uncompressed";
    static_assert(sizeof kRunLength == 11 && sizeof kStored <= sizeof info.Compression,
                  "the names and their terminators fit the field");
    if (header.stored())
        std::memcpy(info.Compression, kStored, sizeof kStored);
    else
        std::memcpy(info.Compression, kRunLength, sizeof kRunLength);
    info.PageNumber = page.PageFound;
    info.TotalPages = totalPages;
    return RESULT_SUCCESS;
}

}  // namespace qx
