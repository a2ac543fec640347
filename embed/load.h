// load.h - what the library decides about a page before the module loads
// it: whether its layout is one a load delivers as described, whether its
// size is within the file's pixel budget, and whether it is whole.
#pragma once

#include <cstdint>
#include <string>

#include "embed/qxpcx_embed.h"

namespace qxembed {

// What a load that was let through says of its page.
struct PageAdmission {
    bool damaged = false;    // loaded by QXPCX_LOAD_SALVAGE, not whole
    uint32_t rowsWhole = 0;  // rows the data cover in full
};

// What is asked of the page beyond its layout.
enum class Admit {
    Layout,  // the layout alone: a palette, which allocates nothing for the page
    Load,    // and the budget and, unless salvaging, that the page is whole
};

// Page `page` of the file that the kernel opens as `name` and messages call
// `path`, which the probe describes as `width` x
// `height` (a load's checks after the probe's own, cheapest first, all of
// them before anything is allocated for the page): QXPCX_BAD_FORMAT for a
// layout the format lacks, QXPCX_E_EMPTY_PAGE for no pixels, QXPCX_E_LIMIT
// above `maxPixels` (0: none), QXPCX_E_DAMAGED for a page that is not whole
// unless `flags` holds QXPCX_LOAD_SALVAGE; QXPCX_OK with what the load will
// say. A refusal leaves its words in the thread's reason.
qxpcx_result admitPage(const char* name, const std::string& path, uint32_t page, int32_t width,
                       int32_t height, uint64_t maxPixels, uint32_t flags, Admit what,
                       PageAdmission& out);

// The thread's reason for its last failure, the one that qxpcx_edit_reason
// gives (edit.cpp holds it).
void setReason(const std::string& words);

}  // namespace qxembed
