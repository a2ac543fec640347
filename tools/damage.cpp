#include "tools/damage.h"

#include <cstdlib>

#include "tools/options.h"
#include "tools/safety.h"

namespace qxtool {

qx::FileIntegrity readIntegrity(const std::string& file) {
    qx::FileIntegrity f;
    std::string error;
    // The codec reads the file itself: under the lock of the library's
    // reading calls, so that an edit in progress is waited for.
    const Hold hold(file, /*exclusive=*/false);
    if (!qxembed::readIntegrity(file, f, error)) throw Failure(error);
    return f;
}

int64_t firstBlankRow(const qx::PageIntegrity& page) {
    return page.faults & qx::kFaultDataEnds ? page.rowsComplete : page.height;
}

FileDamage readDamage(const std::string& file) {
    // Faults that no salvage mends: there is no page, or no pixels, to read.
    constexpr uint32_t kUnreadable = qx::kFaultNoPage | qx::kFaultOffsetPastEnd |
                                     qx::kFaultHeaderCut | qx::kFaultNotPcx | qx::kFaultWidth |
                                     qx::kFaultHeight | qx::kFaultVersion | qx::kFaultDepth;
    const qx::FileIntegrity f = readIntegrity(file);
    FileDamage damage;
    for (uint32_t p = 1; p <= f.pages.size(); ++p) {
        const qx::PageIntegrity& facts = f.pages[p - 1];
        PageDamage page;
        page.faults = pageFaults(f, p);
        page.salvageable = (facts.faults & kUnreadable) == 0;
        page.width = facts.width;
        page.height = facts.height;
        page.blankFrom = page.faults.empty() ? facts.height : firstBlankRow(facts);
        damage.pages.push_back(std::move(page));
    }
    return damage;
}

void maxPixelsOption(const std::string& command, const Args& a) {
    if (!a.has("--max-pixels")) return;
    uint64_t v = 0;
    if (qxpcx_parse_max_pixels(a.value("--max-pixels").c_str(), &v) != QXPCX_OK)
        throw Usage(command + ": --max-pixels takes a number of pixels (0 for no limit)");
    setPixelBudget(v);
}

}  // namespace qxtool
