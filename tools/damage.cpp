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
    const std::string text = a.value("--max-pixels");
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end || text[0] == '-')
        throw Usage(command + ": --max-pixels takes a number of pixels (0 for no limit)");
    setPixelBudget(uint64_t(v));
}

}  // namespace qxtool
