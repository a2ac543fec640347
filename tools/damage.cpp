/*
 * Gives the commands the embedding library's findings and turns its error strings into a thrown
 * Failure. A named file is read under a shared hold, an open one on one thread or several.
 */
#include "tools/damage.h"

#include <cstdlib>

#include "tools/batch.h"
#include "tools/options.h"
#include "tools/safety.h"

namespace qxtool {

Findings readFindings(const std::string& file) {
    Findings f;
    std::string error;
    // The codec reads the file itself: under the lock of the library's
    // reading calls, so that an edit in progress is waited for.
    const Hold hold(file, /*exclusive=*/false);
    if (!qxembed::readFindings(file, f, error)) throw Failure(error);
    return f;
}

Findings readFindings(qxpcx_file* file, const std::string& shown, unsigned jobs) {
    Findings f;
    std::string error;
    // With more than one job the library is handed a runner that passes its count and work on to
    // forEachParallel.
    const bool read =
        jobs <= 1
            ? qxembed::readFindings(file, shown, f, error)
            : qxembed::readFindings(file, shown, f, error,
                                    [jobs](size_t count, const std::function<void(size_t)>& work) {
                                        forEachParallel(count, jobs, work);
                                    });
    if (!read) throw Failure(error);
    return f;
}

Findings readFindings(const std::vector<uint8_t>& bytes) {
    return qxembed::readFindings(bytes.data(), bytes.size());
}

std::vector<std::string> pageFaults(const Findings& f, uint32_t page) {
    // Testing 0 first keeps page - 1 from wrapping round. With 3 pages listed, page 3 reads index
    // 2, while 0 and 4 give an empty list.
    if (page == 0 || page > f.pages.size()) return {};
    return f.pages[page - 1].faults;
}

void maxPixelsOption(const std::string& command, const Args& a) {
    if (!a.has("--max-pixels")) return;
    uint64_t v = 0;
    if (qxpcx_parse_max_pixels(a.value("--max-pixels").c_str(), &v) != QXPCX_OK)
        throw Usage(command + ": --max-pixels takes a number of pixels (0 for no limit)");
    setPixelBudget(v);
}

}  // namespace qxtool
