// header.h - the 128-byte PCX page header and the 256-colour palette trailer.
#pragma once

#include <cstdint>

namespace qx {

constexpr uint32_t kPcxHeaderSize = 128;
constexpr uint8_t kPcxManufacturer = 0x0A;
constexpr uint8_t kPcxMaxVersion = 5;
constexpr uint32_t kPaletteTrailerSize = 769;  // marker byte and 256 RGB triples
constexpr uint8_t kPaletteTrailerMarker = 0x0C;
constexpr uint32_t kPaletteTrailerColours = 768;

// Byte offsets of the header's fields.
namespace pcxoff {
constexpr int kManufacturer = 0;
constexpr int kVersion = 1;
constexpr int kEncoding = 2;
constexpr int kBitsPerPlane = 3;
constexpr int kXMin = 4;
constexpr int kYMin = 6;
constexpr int kXMax = 8;
constexpr int kYMax = 10;
constexpr int kHorizontalDpi = 12;
constexpr int kVerticalDpi = 14;
constexpr int kColorMap = 16;  // 16 entries of red, green, blue
constexpr int kReserved = 64;
constexpr int kPlaneCount = 65;
constexpr int kPlaneBytesPerLine = 66;
constexpr int kPaletteInfo = 68;
}  // namespace pcxoff

// The header's fields as the probe and the loader read them: 8-bit and 16-bit
// fields sign-extended, where the format makes them signed.
struct PcxHeader {
    uint8_t Manufacturer;
    uint8_t Version;
    uint8_t Encoding;
    int8_t BitsPerPlane;
    int16_t XMin, YMin, XMax, YMax;
    int16_t HorizontalDpi, VerticalDpi;
    uint8_t ColorMap[48];
    int8_t PlaneCount;
    int16_t PlaneBytesPerLine;

    static PcxHeader parse(const uint8_t* bytes);

    // XMax - XMin + 1 and YMax - YMin + 1; cannot overflow 32 bits.
    int32_t width() const { return int32_t{XMax} - XMin + 1; }
    int32_t height() const { return int32_t{YMax} - YMin + 1; }
    // PlaneCount x BitsPerPlane as signed integers.
    int32_t planeProduct() const { return int32_t{PlaneCount} * BitsPerPlane; }
};

}  // namespace qx
