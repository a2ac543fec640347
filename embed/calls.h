// calls.h - what the library's reading calls (embed.cpp) and its edits
// (edit.cpp) share: the guard that turns what a body throws into a result,
// the journal's words for a failure, and the picture a save hands the
// module.
#pragma once

#include <cerrno>

#include <cstdint>
#include <new>
#include <string>

#include "embed/journal.h"
#include "embed/qxpcx_embed.h"
#include "platform/host/bitmap.h"
#include "platform/kernel/last_error.h"

namespace qxembed {

// The system's reason of this thread's last QXPCX_E_IO (source.cpp).
extern thread_local int ioError;
// Calls of this thread's running inside one another (qxpcx_load_rows asks
// qxpcx_palette): the outermost watches the kernel's transfers.
extern thread_local int callDepth;

// The words for this thread's last failure (qxpcx_edit_reason): the
// journal's, a lock's, a load's refusal of a page.
extern thread_local std::string editReason;

// Where every call of the library that answers with a result begins: the
// words of an earlier call's failure go, so that those the caller reads
// after this call are its own or none. A call made inside another keeps
// the outer call's.
inline void callBegins() {
    if (callDepth == 0) editReason.clear();
}

// A read, seek or write that the kernel saw fail during the call fails it:
// the module takes a failed read for the end of the data, and would answer
// from what it did read. A save's own failure to write stays the module's.
inline qxpcx_result afterTransfers(qxpcx_result r) {
    int32_t first = 0;
    if (krnFailedTransfers(&first) == 0) return r;
    if (r == QXPCX_WRITE_FAILED || r == QXPCX_CREATE_FAILED) return r;
    ioError = first;
    errno = first;
    return QXPCX_E_IO;
}

// Runs a call's body; what it throws becomes a result.
template <typename F>
qxpcx_result guarded(F&& body) noexcept {
    const bool outermost = callDepth++ == 0;
    if (outermost) krnClearFailedTransfers();
    qxpcx_result r;
    try {
        r = body();
    } catch (const std::bad_alloc&) {
        r = QXPCX_NO_MEMORY;
    } catch (...) {
        r = QXPCX_E_INTERNAL;
    }
    --callDepth;
    if (!outermost) return r;
    r = afterTransfers(r);
    // A call that succeeded leaves no words of a failure.
    if (r == QXPCX_OK) editReason.clear();
    return r;
}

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
