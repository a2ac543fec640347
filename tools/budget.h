// budget.h - the pixel budget: how large a picture or page the tool will
// allocate for, and so how many bytes of input it will read.
#pragma once

#include <cstdint>
#include <string>

#include "embed/qxpcx_embed.h"

namespace qxtool {

// The most pixels a page or picture may declare before it is refused, before
// anything is allocated: --max-pixels, else QXPCX_MAX_PIXELS, else the
// library's default; 0 for no limit. Both are parsed by the library
// (qxpcx_parse_max_pixels), and the PCX and DCX files the tool opens are
// given the budget (qxpcx_set_max_pixels).
constexpr uint64_t kDefaultMaxPixels = QXPCX_DEFAULT_MAX_PIXELS;  // a 8192 x 8192 page
uint64_t pixelBudget();
void setPixelBudget(uint64_t pixels);

// The most bytes of one input the tool reads: what the budget's largest
// picture takes in any format it reads (16-bit samples of three channels,
// with room for a plain PNM file's spaces), plus 64 MiB; 0 for no limit.
uint64_t inputByteBudget();

// "12000 x 12000 is 144000000 pixels, above the budget of 67108864 (...)"
// when width x height exceeds the budget, else empty.
std::string overBudget(int64_t width, int64_t height);

}  // namespace qxtool
