// convert.h - the host's side of a save: the conversion callbacks that fltSave
// calls to see the host's bitmap at the output depth, and the file query of
// the multi-page path.
//
// The host bitmap holds 1, 4 or 8 bits per pixel with a palette (read back
// through krnPaletteEntries), or 24 bits per pixel stored red, green, blue,
// the way fltLoad delivers them. PrepareConversion converts the whole bitmap
// once; FetchRow then copies one converted row per call. At the bitmap's own
// depth nothing is converted: FetchRow copies the row from the bitmap, the
// bits and bytes past the width as 0.
//
// The conversion is exact wherever the picture fits the output depth: a
// bitmap whose colours number at most 2, 16 or 256 keeps them, its palette
// unchanged where its indices already fit, and a grey picture stays grey.
// Otherwise 4- and 8-bit output is quantized with libimagequant and
// dithered; 1-bit output is dithered to black and white by error diffusion,
// or cut at a threshold when the conversion's first option asks for it
// (HOST_THRESHOLD | level: a pixel of luminance below the level is black),
// which keeps text clean where diffusion speckles it.
#pragma once

#include <cstdint>

#include "abi/qxpcx.h"

namespace host {

// Failure values of the callbacks below. They are below 1, apart from the
// module's own result codes, and fltSave returns them as they come.
constexpr int32_t HOST_NO_MEMORY = -1001;        // the converted copy could not be had
constexpr int32_t HOST_BAD_BITMAP = -1002;       // no storage, or a depth not held by the host
constexpr int32_t HOST_QUANTIZE_FAILED = -1003;  // the palette quantizer refused the picture
constexpr int32_t HOST_BAD_ROW = -1004;          // a row index outside the converted bitmap
constexpr int32_t HOST_NO_QUANTIZER = -1005;     // this build has no palette quantizer

// The conversion's first option: 1-bit output cut at the level in its low
// byte, rather than diffused.
constexpr uint32_t HOST_THRESHOLD = 0x100;

// The meaning of one of the values above, or null for any other value.
const char* hostResultText(int32_t result);

// What a conversion did, for reports. Valid between PrepareConversion and
// ReleaseConversion, through the view pointer that PrepareConversion gave.
enum class ConversionKind { Exact, Quantized, Dithered, Thresholded };
ConversionKind hostConversionKind(const BitmapHandle* view);

extern "C" {
int32_t QX_CALL hostPrepareConversion(BitmapHandle* bitmap, BitmapHandle** view,
                                      int32_t bitsPerPixel, uint32_t* saveFlags,
                                      uint8_t** rowBuffer, int32_t rowsPerFetch, uint32_t option1,
                                      uint32_t option2, ConversionPalette** palette);
int32_t QX_CALL hostFetchRow(BitmapHandle* bitmap, BitmapHandle* view, uint8_t* rowBuffer,
                             int32_t rowIndex, int32_t rowsPerFetch, uint32_t saveFlags,
                             uint32_t option1, uint32_t option2, ConversionPalette* palette);
int32_t QX_CALL hostReleaseConversion(BitmapHandle* bitmap, BitmapHandle** view,
                                      uint32_t* saveFlags, uint8_t** rowBuffer,
                                      ConversionPalette** palette);
// 1, with FileExists 1 when FileName names a regular file and 0 otherwise;
// 0 when either pointer is null.
int32_t QX_CALL hostQueryFileExists(const char* fileName, int32_t* fileExists, int32_t reserved);
}

// Puts the four callbacks above into a save request.
void hostSetSaveCallbacks(FilterSaveRequest& request);

}  // namespace host
