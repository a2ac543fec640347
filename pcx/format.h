// format.h - the constants of the PCX format: the page header, the
// run-length coding and the 256-colour palette trailer.
#pragma once

#include <cstdint>

namespace qx {

constexpr uint32_t kPcxHeaderSize = 128;
constexpr uint8_t kPcxManufacturer = 0x0A;
constexpr uint8_t kPcxMaxVersion = 5;
// Encoding 0: the rows are stored as they stand; every other value is taken
// for run-length coding (1).
constexpr uint8_t kPcxStoredEncoding = 0;

constexpr uint32_t kPaletteTrailerSize = 769;  // marker byte and 256 RGB triples
constexpr uint8_t kPaletteTrailerMarker = 0x0C;
constexpr uint32_t kPaletteTrailerColours = 768;

constexpr uint8_t kRleCountFlag = 0xC0;  // both top bits set: a count byte
constexpr uint8_t kRleCountMask = 0x3F;  // its low six bits: the repeat count
constexpr int32_t kPcxMaxRun = 63;       // the longest run one count byte carries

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

}  // namespace qx
