// load.h - what the library decides about a page before the module loads
// it: whether its layout is one a load delivers as described, whether its
// size is within the file's pixel budget, and whether it is whole; and, for
// a page whose data only a scan of them tells, the same verdict from the
// bytes the load itself reads.
#pragma once

#include <cstdint>
#include <string>

#include "embed/qxpcx_embed.h"
#include "embed/source.h"
#include "pcx/integrity.h"
#include "pcx/trailer.h"

namespace qxembed {

// What a load that was let through says of its page.
struct PageAdmission {
    bool damaged = false;    // loaded by QXPCX_LOAD_SALVAGE, not whole
    uint32_t rowsWhole = 0;  // rows the data cover in full
    // The verdict on the page's data waits for its load (Admit::Watched):
    // the page is whole but for them. What settlePage then needs.
    bool pending = false;
    uint32_t flags = 0;
    int32_t height = 0;
    qx::PageIntegrity found;  // the reading of all but the data
    qx::PageDataScan scan;    // what the scan of the data takes
};

// What is asked of the page beyond its layout.
enum class Admit {
    Layout,  // the layout alone: a palette, which allocates nothing for the page
    Load,    // and the budget and, unless salvaging, that the page is whole
    // The same, but whether the coded data cover every row is left to the
    // load's own reads, where only a scan of them tells (PageAdmission's
    // pending): for a load whose output the caller sees only at its end.
    Watched,
};

// Page `page` of the file that the kernel opens as `name` and messages call
// `path`, which the probe describes as `width` x
// `height` (a load's checks after the probe's own, cheapest first, all of
// them before anything is allocated for the page): QXPCX_BAD_FORMAT for a
// layout the format lacks, QXPCX_E_EMPTY_PAGE for no pixels, QXPCX_E_LIMIT
// above `maxPixels` (0: none), QXPCX_E_DAMAGED for a page that is not whole
// unless `flags` holds QXPCX_LOAD_SALVAGE; QXPCX_OK with what the load will
// say. A refusal leaves its words in the thread's reason. With
// Admit::Watched, a page whose data could cover its rows by their size is
// let through pending, its data's verdict to come from settlePage.
qxpcx_result admitPage(const char* name, const std::string& path, uint32_t page, int32_t width,
                       int32_t height, uint64_t maxPixels, uint32_t flags, Admit what,
                       PageAdmission& out);

// What one load of a pending page shows of its coded data. Where they run
// to the end of the file, the decoder can take no byte past them without
// a read there, so a load that read its data and delivered every row
// without reading past their end (and without a read before it that gave
// nothing) had them whole: nothing is scanned. Elsewhere (a trailer or the
// next page follows them) the bytes the load reads are scanned as they
// come: from the start of the data, as far as the reads have covered them
// without a gap (a read of bytes already scanned, or elsewhere in the file,
// is passed over), until the tokens decode to the rows or the data's limit
// is reached. Whichever reads bring them, the bytes are those of the file
// at their offsets, so the scan's reach is the one a scan of the file finds.
class DataWatch : public ReadWatch {
  public:
    DataWatch(const Source& source, const PageAdmission& admitted);
    void seen(uint64_t offset, uint32_t asked, const uint8_t* bytes,
              uint32_t got) noexcept override;

    enum class Verdict {
        Unknown,  // the reads do not tell: the file is scanned
        Whole,    // the data cover every row
        Reach,    // the scan's reach, in `reach`
    };
    // What the reads tell once the load returned, `loaded` when it
    // delivered every row.
    Verdict verdict(bool loaded, qx::CodedReach& reach) const;
    // Whether a read of the load gave nothing before the source's end.
    bool cutShort() const { return cutShort_; }

  private:
    enum class Mode { None, End, Scan };
    Mode mode_ = Mode::None;
    uint64_t size_ = 0;  // the source's
    uint64_t from_ = 0;
    uint32_t limit_ = 0;
    uint64_t needed_ = 0;
    // Whether a read gave nothing before the source's end. Mode::End:
    // whether the load read its data at all, whether it read at or past
    // their end, and the
    // read before, by which the kernel's second read of a short one (at its
    // end, for the rest of the count) is told from the decoder's own.
    bool readData_ = false;
    bool ranPast_ = false;
    bool cutShort_ = false;
    uint64_t lastOffset_ = 0;
    uint32_t lastAsked_ = 0, lastGot_ = 0;
    // Mode::Scan: the reads cover the data from `from_` to `next_`.
    uint64_t next_ = 0;
    bool scanned_ = false;  // the scan reached its end
    qx::CodedScan scan_{0};
};

// The verdict on an admitted page once it has been loaded (`loaded` when
// the load delivered every row): for a pending one, from what `watch` saw
// of the load's reads, or from a scan of the file where they do not tell;
// as admitPage's (QXPCX_E_DAMAGED unless salvaging, the read's failure),
// `admitted` updated. QXPCX_OK at once for a page that was not pending.
qxpcx_result settlePage(const char* name, const std::string& path, uint32_t page,
                        const DataWatch* watch, bool loaded, PageAdmission& admitted);

// QXPCX_E_IO for a load of page `page` of `source` whose read gave nothing
// before the source's end, in the system's words for EIO.
qxpcx_result cutShortLoad(const Source& source, uint32_t page);

// The thread's reason for its last failure, the one that qxpcx_edit_reason
// gives (edit.cpp holds it).
void setReason(const std::string& words);

}  // namespace qxembed
