// load.cpp - a page's admission to a load: its layout, the pixel budget and
// its damage, as the integrity reading finds them.
#include "embed/load.h"

#include <algorithm>
#include <cstring>

#include "dcx/integrity.h"
#include "embed/integrity_words.h"
#include "embed/page_facts.h"

namespace qxembed {

namespace {

// Faults that the checks before the damage answer: the probe refuses a page
// of a version above 5, the layout check one of no layout, and an empty
// window is a page of no pixels.
constexpr uint32_t kNotDamage =
    qx::kFaultVersion | qx::kFaultDepth | qx::kFaultWidth | qx::kFaultHeight | qx::kFaultNotPcx;

std::string pageWords(const std::string& path, uint32_t page) {
    return path + ": page " + std::to_string(page) + ": ";
}

// The page's faults in the words of qxpcx check.
std::string faultWords(const qx::PageIntegrity& page) {
    qx::FileIntegrity alone;
    alone.listed = 1;
    alone.pages.push_back(page);
    alone.sameAs.push_back(0);
    return joined(pageFaults(alone, 1));
}

}  // namespace

qxpcx_result admitPage(const char* name, const std::string& path, uint32_t page, int32_t width,
                       int32_t height, uint64_t maxPixels, uint32_t flags, Admit what,
                       PageAdmission& out) {
    out = PageAdmission{};
    // Not the page's fault: what could be read of it says nothing.
    const auto readFailed = [&](int error) {
        if (!error) return QXPCX_OPEN_FAILED;
        setReason(pageWords(path, page) + std::strerror(error));
        return QXPCX_READ_FAILED;
    };
    // The header alone first: a page of no layout, or above the budget, is
    // refused without a pass over its data.
    qx::PageIntegrity header;
    int readError = 0;
    if (!pageHeader(name, page, header.header, readError)) return readFailed(readError);
    if (!qx::pcxPageLayout(header.header).known) {
        header.faults = qx::kFaultDepth;
        setReason(pageWords(path, page) + faultWords(header));
        return QXPCX_BAD_FORMAT;
    }
    if (what == Admit::Layout) return QXPCX_OK;
    if (width <= 0 || height <= 0) return QXPCX_E_EMPTY_PAGE;
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    if (maxPixels != 0 && pixels > maxPixels) {
        setReason(pageWords(path, page) + std::to_string(width) + " x " + std::to_string(height) +
                  " is " + std::to_string(pixels) + " pixels, above the budget of " +
                  std::to_string(maxPixels));
        return QXPCX_E_LIMIT;
    }
    qx::PageIntegrity found;
    if (!pageIntegrity(name, page, found, readError)) return readFailed(readError);
    out.rowsWhole = uint32_t(height);
    if ((found.faults & ~kNotDamage) == 0) return QXPCX_OK;
    if ((flags & QXPCX_LOAD_SALVAGE) == 0) {
        setReason(pageWords(path, page) + faultWords(found));
        return QXPCX_E_DAMAGED;
    }
    out.damaged = true;
    if (found.faults & qx::kFaultDataEnds)
        out.rowsWhole = uint32_t(std::min<int64_t>(found.rowsComplete, height));
    return QXPCX_OK;
}

}  // namespace qxembed
