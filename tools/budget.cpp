/*
 * Keeps one pixel limit for the whole process and derives the input size limit and the refusal
 * message from it. The first use, even by the setter, reads the environment and may throw. Later
 * settings overwrite the same variable, which has no lock, so set it before other threads read it.
 */
#include "tools/budget.h"

#include <cstdlib>
#include <stdexcept>

#include "embed/qxpcx_embed.h"

namespace qxtool {

namespace {

constexpr uint64_t kBytesPerPixel = 8;
constexpr uint64_t kInputSlack = uint64_t{64} << 20;

uint64_t& budget() {
    static uint64_t pixels = [] {
        const char* env = std::getenv("QXPCX_MAX_PIXELS");
        if (!env || !*env) return kDefaultMaxPixels;
        uint64_t v = 0;
        if (qxpcx_parse_max_pixels(env, &v) != QXPCX_OK)
            throw std::invalid_argument(
                "QXPCX_MAX_PIXELS: give a number of pixels (0 for no limit)");
        return v;
    }();
    return pixels;
}

}  // namespace

uint64_t pixelBudget() {
    return budget();
}

void setPixelBudget(uint64_t pixels) {
    budget() = pixels;
}

uint64_t inputByteBudget() {
    const uint64_t pixels = pixelBudget();
    // Dividing first keeps the sum below from wrapping; a budget too large for it gives 0, no
    // limit. 67108864 pixels give 536870912 + 67108864 = 603979776 bytes.
    if (pixels == 0 || pixels > (UINT64_MAX - kInputSlack) / kBytesPerPixel) return 0;
    return pixels * kBytesPerPixel + kInputSlack;
}

std::string overBudget(int64_t width, int64_t height) {
    const uint64_t limit = pixelBudget();
    if (limit == 0 || width <= 0 || height <= 0) return "";
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    if (pixels <= limit) return "";
    return std::to_string(width) + " x " + std::to_string(height) + " is " +
           std::to_string(pixels) + " pixels, above the budget of " + std::to_string(limit) +
           " (--max-pixels N or QXPCX_MAX_PIXELS; 0 for none)";
}

}  // namespace qxtool
