// calls.h - what the library's reading calls (embed.cpp) and its edits
// (edit.cpp) share: the guard that turns what a body throws into a result,
// the journal's words for a failure, and the picture a save hands the
// module.
#pragma once

#include <cstdint>
#include <new>
#include <string>

#include "embed/journal.h"
#include "embed/qxpcx_embed.h"
#include "platform/host/bitmap.h"

namespace qxembed {

// Runs a call's body; what it throws becomes a result.
template <typename F>
qxpcx_result guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return QXPCX_NO_MEMORY;
    } catch (...) {
        return QXPCX_E_INTERNAL;
    }
}

// The journal's words for the last failure of its own on this thread
// (qxpcx_edit_reason).
extern thread_local std::string editReason;

// What recovery did, on standard error, in the words of the qxpcx tool.
void tellNotice(const std::string& notice);

// The result of a failure of the journal or of a lock, its words kept.
qxpcx_result journalFailure(const JournalError& e);

// The depth a save at `bits` 0 gives the picture (qxpcx_save), 0 when none.
int32_t savedDepth(const qxpcx_image& image);
// The picture as a host bitmap: NATIVE at 1, 4 or 8 bits with its palette,
// or red, green, blue at 24 bits.
qxpcx_result bitmapOf(const qxpcx_image& image, host::HostBitmap& bitmap);

}  // namespace qxembed
