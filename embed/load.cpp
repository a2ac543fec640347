// load.cpp - a page's admission to a load: its layout, the pixel budget and
// its damage, as the integrity reading finds them, from a scan of the file
// or of the bytes the load reads.
#include "embed/load.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dcx/integrity.h"
#include "embed/calls.h"
#include "embed/integrity_words.h"
#include "embed/page_facts.h"

namespace qxembed {

namespace {

// Faults that the checks before the damage answer: the probe refuses a page
// of a version above 5, the layout check one of no layout, and an empty
// window is a page of no pixels.
constexpr uint32_t kNotDamage =
    qx::kFaultVersion | qx::kFaultDepth | qx::kFaultWidth | qx::kFaultHeight | qx::kFaultNotPcx;

// The most one run-length token (a count byte and its value byte) decodes to.
constexpr uint64_t kLongestRun = 63;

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

// Not the page's fault: what could be read of it says nothing.
qxpcx_result readFailed(const std::string& path, uint32_t page, int error) {
    if (!error) return QXPCX_OPEN_FAILED;
    setReason(pageWords(path, page) + std::strerror(error));
    return QXPCX_READ_FAILED;
}

qxpcx_result cutShortLoad(const std::string& path, uint32_t page) {
    readFailed(path, page, EIO);
    ioError = errno = EIO;
    return QXPCX_E_IO;
}

// Whether coded data between the scan's start and its limit could decode to
// the rows at all: each pair of bytes to one run of at most 63, an odd last
// byte to one. Data too short for that end early whatever their bytes.
bool mayCover(const qx::PageDataScan& scan) {
    const uint32_t stop = scan.size != 0 ? std::min(scan.limit, scan.size) : scan.limit;
    const uint64_t bytes = stop > scan.from ? stop - scan.from : 0;
    return scan.needed <= kLongestRun * (bytes / 2) + bytes % 2;
}

// The verdict on the page as `found` reads it, whole but for what it found.
qxpcx_result judge(const std::string& path, uint32_t page, const qx::PageIntegrity& found,
                   PageAdmission& out) {
    out.rowsWhole = uint32_t(out.height);
    if ((found.faults & ~kNotDamage) == 0) return QXPCX_OK;
    if ((out.flags & QXPCX_LOAD_SALVAGE) == 0) {
        setReason(pageWords(path, page) + faultWords(found));
        return QXPCX_E_DAMAGED;
    }
    out.damaged = true;
    if (found.faults & qx::kFaultDataEnds)
        out.rowsWhole = uint32_t(std::min<int64_t>(found.rowsComplete, out.height));
    return QXPCX_OK;
}

}  // namespace

qxpcx_result admitPage(const char* name, const std::string& path, uint32_t page, int32_t width,
                       int32_t height, uint64_t maxPixels, uint32_t flags, Admit what,
                       PageAdmission& out) {
    out = PageAdmission{};
    // The header alone first: a page of no layout, or above the budget, is
    // refused without a pass over its data.
    qx::PageIntegrity header;
    int readError = 0;
    if (!pageHeader(name, page, header.header, readError)) return readFailed(path, page, readError);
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
    out.flags = flags;
    out.height = height;
    qx::PageIntegrity found;
    qx::PageDataScan scan;
    if (!pageIntegrityHead(name, page, found, scan, readError))
        return readFailed(path, page, readError);
    // Coded data that only a scan tells whole: the load's reads scan them.
    if (what == Admit::Watched && scan.wanted && !scan.stored &&
        (found.faults & ~kNotDamage) == 0 && mayCover(scan)) {
        out.rowsWhole = uint32_t(height);
        out.pending = true;
        out.found = found;
        out.scan = scan;
        return QXPCX_OK;
    }
    if (scan.wanted) {
        qx::CodedReach reach{};
        if (!pageDataReach(name, scan, reach, readError)) return readFailed(path, page, readError);
        qx::pcxFinishPage(found, scan, reach);
    }
    return judge(path, page, found, out);
}

qxpcx_result cutShortLoad(const Source& source, uint32_t page) {
    return cutShortLoad(source.shown(), page);
}

DataWatch::DataWatch(const Source& source, const PageAdmission& admitted)
    : ReadWatch(source), size_(source.size()) {
    if (!admitted.pending) return;
    from_ = next_ = admitted.scan.from;
    limit_ = admitted.scan.limit;
    needed_ = admitted.scan.needed;
    if (uint64_t{limit_} == source.size()) {
        mode_ = Mode::End;
        return;
    }
    mode_ = Mode::Scan;
    scan_ = qx::CodedScan(needed_);
    // Nothing to decode, or nothing to decode it from.
    scanned_ = scan_.done() || next_ >= limit_;
}

void DataWatch::seen(uint64_t offset, uint32_t asked, const uint8_t* bytes, uint32_t got) noexcept {
    // A source that gives nothing before its end (a reader that stops
    // early, a file cut meanwhile) leaves the decoder short of data without
    // a read past them; bytes of the data that another read brought (the
    // directory's, the header's) then say nothing of what the decoder had.
    if (got == 0 && offset < size_) cutShort_ = true;
    if (mode_ == Mode::End) {
        // The kernel reads a file to the count asked or its end: after a
        // read that gave fewer bytes than asked, it asks at once for the
        // rest where they stopped. Any other read at or past the data's end
        // is the decoder's, wanting more than the data hold.
        const bool rest = lastGot_ > 0 && lastGot_ < lastAsked_ &&
                          offset == lastOffset_ + lastGot_ && asked == lastAsked_ - lastGot_;
        lastOffset_ = offset;
        lastAsked_ = asked;
        lastGot_ = got;
        if (offset >= limit_) ranPast_ = ranPast_ || !rest;
        // The decoder's first read is at the start of the data, which no
        // other read of the load's begins at.
        if (offset == from_ && got > 0) readData_ = true;
        return;
    }
    if (mode_ != Mode::Scan || scanned_ || offset > next_ || offset + got <= next_) return;
    const uint64_t skip = next_ - offset;
    const uint64_t stop = std::min<uint64_t>(offset + got, limit_);
    next_ += scan_.take(bytes + skip, uint32_t(stop - next_));
    scanned_ = scan_.done() || next_ >= limit_;
}

DataWatch::Verdict DataWatch::verdict(bool loaded, qx::CodedReach& reach) const {
    switch (mode_) {
        case Mode::End:
            // Every row delivered from data the decoder read (not from a
            // read buffer it could not have), none of it past their end.
            return loaded && readData_ && !ranPast_ && !cutShort_ ? Verdict::Whole
                                                                  : Verdict::Unknown;
        case Mode::Scan: {
            if (!scanned_ || cutShort_) return Verdict::Unknown;
            // As pcxCodedDataReach: a count byte still waiting for its value
            // byte is not taken.
            const uint64_t end = next_ - (scan_.valueNext ? 1 : 0);
            reach = qx::CodedReach{scan_.done(), needed_ - scan_.left, uint32_t(end)};
            return Verdict::Reach;
        }
        case Mode::None:
            break;
    }
    return Verdict::Unknown;
}

qxpcx_result settlePage(const char* name, const std::string& path, uint32_t page,
                        const DataWatch* watch, bool loaded, PageAdmission& admitted) {
    if (!admitted.pending) return QXPCX_OK;
    admitted.pending = false;
    qx::CodedReach reach{};
    const DataWatch::Verdict told =
        watch ? watch->verdict(loaded, reach) : DataWatch::Verdict::Unknown;
    // The head found nothing against the page.
    if (told == DataWatch::Verdict::Whole) return judge(path, page, admitted.found, admitted);
    if (told == DataWatch::Verdict::Unknown) {
        int readError = 0;
        if (!pageDataReach(name, admitted.scan, reach, readError))
            return readFailed(path, page, readError);
        // Data that the file holds whole, but of which a read of the load
        // gave nothing: its rows are not the page's.
        if (reach.complete && watch && watch->cutShort()) return cutShortLoad(path, page);
    }
    qx::PageIntegrity found = admitted.found;
    qx::pcxFinishPage(found, admitted.scan, reach);
    return judge(path, page, found, admitted);
}

}  // namespace qxembed
