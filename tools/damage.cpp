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

void maxPixelsOption(const std::string& command, const Args& a) {
    if (!a.has("--max-pixels")) return;
    uint64_t v = 0;
    if (qxpcx_parse_max_pixels(a.value("--max-pixels").c_str(), &v) != QXPCX_OK)
        throw Usage(command + ": --max-pixels takes a number of pixels (0 for no limit)");
    setPixelBudget(v);
}

}  // namespace qxtool
