#include "dcx/repair.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "dcx/directory.h"
#include "pcx/layout.h"

namespace qx {

namespace {

constexpr uint32_t kBlock = 64 * 1024;
// Faults of a page's header that say no page stands there: an entry with
// them points at no page. A plane-row too short for the width is a page's
// damage, kept as such when listed.
constexpr uint32_t kNoPageFaults =
    kFaultHeaderCut | kFaultNotPcx | kFaultVersion | kFaultWidth | kFaultHeight | kFaultDepth;
// What a page the scan finds may not have either.
constexpr uint32_t kHeaderFaults = kNoPageFaults | kFaultPlaneRow;
// A found page's plane-row may be padded this far past what its width needs.
constexpr int64_t kPlaneRowSlack = 16;
// The scan's data passes may read this many times the file, and a little more.
constexpr uint64_t kScanWorkPerByte = 16;
constexpr uint64_t kScanWorkFloor = 1u << 20;

// The integrity reading of a page from `start` to `end`.
PageIntegrity checkAt(const StreamReader& in, uint32_t size, uint32_t start, uint32_t end,
                      std::vector<uint8_t>& buffer) {
    PageExtent extent{start, end, 1, true};
    return pcxCheckPage(in, size, extent, buffer.data(), static_cast<uint32_t>(buffer.size()));
}

// Where the bytes a page takes end: its header and data, and its trailer
// when it follows the data; a page whose data end early all of its extent.
uint32_t usedEnd(const PageIntegrity& p) {
    if (p.faults & kFaultDataEnds) return static_cast<uint32_t>(p.end);
    uint64_t last = std::max<uint64_t>(p.dataEnd, p.start + kPcxHeaderSize);
    if (p.palette == PaletteSource::OwnTrailer) last = p.dataLimit + kPaletteTrailerSize;
    return static_cast<uint32_t>(std::min<uint64_t>(last, p.end));
}

// A header such as a page of the format has, from the 128 bytes at `b`.
bool plausibleHeader(const uint8_t* b) {
    if (b[0] != kPcxManufacturer) return false;
    const PcxHeader h = PcxHeader::parse(b);
    if (h.Version > kPcxMaxVersion || h.Version == 1) return false;
    if (h.Encoding != 0 && h.Encoding != 1) return false;
    if (!pcxPageLayout(h).known) return false;
    if (h.XMin < 0 || h.YMin < 0 || h.XMax < h.XMin || h.YMax < h.YMin) return false;
    const int64_t needed = pcxPlaneRowBytes(h.width(), h.BitsPerPlane);
    return h.PlaneBytesPerLine >= needed && h.PlaneBytesPerLine <= needed + kPlaneRowSlack;
}

using Range = std::pair<uint32_t, uint32_t>;

struct Scan {
    std::vector<PageIntegrity> found;
    bool stopped = false;
    uint32_t stoppedAt = 0;
};

// The pages in [from, size) outside `taken` (sorted, disjoint), in file
// order, at most `most` of them. A page whose data run into the next taken
// range or the file's end is kept, and the scan goes on past its header, for
// the pages after a damaged one; while such a page is open, no other cut
// page is taken inside its data.
Scan scanFor(const StreamReader& in, uint32_t size, uint32_t from, const std::vector<Range>& taken,
             size_t most, std::vector<uint8_t>& checkBuffer) {
    Scan out;
    std::vector<uint8_t> block(kBlock);
    uint32_t blockStart = 0, blockEnd = 0;  // what `block` holds of the file
    const uint64_t budget = kScanWorkPerByte * size + kScanWorkFloor;
    uint64_t work = 0;
    bool cutOpen = false;
    size_t next = 0;  // the first taken range that ends after `at`
    uint32_t at = from;
    while (uint64_t{at} + kPcxHeaderSize <= size && out.found.size() < most) {
        while (next < taken.size() && taken[next].second <= at) ++next;
        if (next < taken.size() && taken[next].first <= at) {
            at = taken[next].second;
            continue;
        }
        const uint32_t bound = next < taken.size() ? taken[next].first : size;
        if (uint64_t{at} + kPcxHeaderSize > bound) {
            at = bound;
            continue;
        }
        if (at < blockStart || uint64_t{at} + kPcxHeaderSize > blockEnd) {
            if (!seekExactly(in, at)) break;
            const int32_t got = in.read(in.context, block.data(), kBlock);
            if (got < int32_t{kPcxHeaderSize}) break;
            blockStart = at;
            blockEnd = at + static_cast<uint32_t>(got);
        }
        // The next manufacturer byte in what the block holds.
        const uint8_t* here = block.data() + (at - blockStart);
        const uint32_t span = std::min(blockEnd, bound) - at;
        const void* hit = std::memchr(here, kPcxManufacturer, span);
        if (!hit) {
            at += span;
            continue;
        }
        at += static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - here);
        if (uint64_t{at} + kPcxHeaderSize > blockEnd) continue;  // refilled from `at`
        if (uint64_t{at} + kPcxHeaderSize > bound ||
            !plausibleHeader(block.data() + (at - blockStart))) {
            ++at;
            continue;
        }
        const PageIntegrity page = checkAt(in, size, at, bound, checkBuffer);
        work += page.dataEnd > at ? page.dataEnd - at : kPcxHeaderSize;
        if (work > budget) {
            out.stopped = true;
            out.stoppedAt = at;
            break;
        }
        if (page.faults & kHeaderFaults) {
            ++at;
        } else if (page.faults & kFaultDataEnds) {
            if (!cutOpen) out.found.push_back(page);
            cutOpen = true;
            at += kPcxHeaderSize;
        } else {
            out.found.push_back(page);
            cutOpen = false;
            at = std::max(usedEnd(page), at + 1);
        }
    }
    return out;
}

// The pages listed in `starts` as a directory listing them in that order
// bounds them, and the bytes each takes.
void boundPages(const StreamReader& in, uint32_t size, std::vector<RepairPage>& pages,
                std::vector<uint8_t>& buffer) {
    uint8_t bytes[DCX_DIRECTORY_SIZE] = {};
    DcxDirectory listing(bytes);
    listing.setWord(0, DCX_MAGIC);
    for (size_t i = 0; i < pages.size(); ++i)
        listing.setWord(static_cast<uint32_t>(i + 1), pages[i].start);
    std::vector<PageExtent> extents(DCX_MAX_PAGES);
    dcxPageExtents(listing, size, extents.data());
    for (size_t i = 0; i < pages.size(); ++i) {
        RepairPage& p = pages[i];
        const PageExtent& e = extents[i];
        p.page = checkAt(in, size, e.StartOffset, e.EndOffset, buffer);
        p.trailer = 0;
        if (p.page.faults & kFaultDataEnds) {
            p.copyEnd = e.EndOffset;
            continue;
        }
        const bool fromTrailer = p.page.palette == PaletteSource::OwnTrailer ||
                                 p.page.palette == PaletteSource::EndTrailer;
        p.copyEnd = static_cast<uint32_t>(std::min<uint64_t>(
            std::max<uint64_t>(p.page.dataEnd, p.start + kPcxHeaderSize), e.EndOffset));
        if (fromTrailer && p.page.dataLimit == p.copyEnd)
            p.copyEnd += kPaletteTrailerSize;
        else if (fromTrailer)
            p.trailer = static_cast<uint32_t>(p.page.dataLimit);
    }
}

}  // namespace

uint64_t RepairPage::bytes() const {
    return uint64_t{copyEnd} - start + (trailer ? kPaletteTrailerSize : 0);
}

uint64_t RepairPlan::size() const {
    uint64_t total = DCX_DIRECTORY_SIZE;
    for (const RepairPage& p : pages) total += p.bytes();
    return total;
}

RepairPlan dcxPlanRepair(const StreamReader& in, uint32_t size, const RepairOptions& options) {
    RepairPlan plan;
    std::vector<uint8_t> buffer(kBlock);
    uint8_t block[DCX_DIRECTORY_SIZE];
    DcxDirectory directory(block);
    if (directory.read(in) < 0) directory.clear();
    plan.magic = directory.isDcx();
    if (!plan.magic) {
        const PageIntegrity first = checkAt(in, size, 0, size, buffer);
        if (first.headerRead && !(first.faults & kNoPageFaults)) {
            plan.plainPcx = true;
            return plan;
        }
    }
    plan.listed = plan.magic ? directory.pageCount() : 0;

    // Each offset's page, read once, bounded by the file's end alone.
    std::map<uint32_t, PageIntegrity> pageAt;
    const auto pageOf = [&](uint32_t offset) -> const PageIntegrity& {
        auto it = pageAt.find(offset);
        if (it == pageAt.end())
            it = pageAt.emplace(offset, checkAt(in, size, offset, size, buffer)).first;
        return it->second;
    };
    const auto isPage = [&](uint32_t index, uint32_t offset) {
        return offset != 0 && offset < size && offset >= 4 * (index + 1) &&
               !(pageOf(offset).faults & kNoPageFaults);
    };

    // The directory ends before its first page: words from there on are
    // that page's bytes, whatever they hold.
    uint32_t headerEnd = std::min(DCX_DIRECTORY_SIZE, size);
    for (uint32_t i = 1; i <= DCX_MAX_PAGES && 4 * (i + 1) <= headerEnd; ++i)
        if (isPage(i, directory.word(i))) headerEnd = std::min(headerEnd, directory.word(i));
    uint32_t slots = 0;  // the last non-zero word of the directory
    for (uint32_t i = 1; i <= DCX_MAX_PAGES && 4 * (i + 1) <= headerEnd; ++i)
        if (directory.word(i) != 0) slots = i;
    const uint32_t inside = std::min<uint32_t>(4 * (slots + 2), headerEnd);
    for (uint32_t i = slots + 1; i <= plan.listed; ++i) {
        RepairEntry lost;
        lost.index = i;
        lost.value = directory.word(i);
        lost.loss = EntryLoss::InPageData;
        plan.dropped.push_back(lost);
    }

    // Each entry: a page of the repaired file, or why not.
    std::vector<RepairPage> kept;
    std::vector<uint32_t> lostSlots;
    std::vector<uint32_t> keptAt(slots + 1, 0);  // the offset each slot keeps, 0 for none
    for (uint32_t i = 1; i <= slots; ++i) {
        RepairEntry entry;
        entry.index = i;
        entry.value = directory.word(i);
        const uint32_t v = entry.value;
        bool keep = false;
        if (v == 0) {
            entry.loss = EntryLoss::Zero;
        } else if (v >= size) {
            entry.loss = EntryLoss::PastEnd;
        } else if (v < inside) {
            entry.loss = EntryLoss::InDirectory;
        } else if (const auto same = std::find(keptAt.begin() + 1, keptAt.begin() + i, v);
                   same != keptAt.begin() + i) {
            entry.loss = EntryLoss::Repeated;
            entry.sameAs = static_cast<uint32_t>(same - keptAt.begin());
        } else if (!isPage(i, v)) {
            entry.loss = EntryLoss::NoPage;
            entry.page = pageOf(v);
        } else {
            keep = true;
        }
        if (keep) {
            RepairPage page;
            page.start = v;
            page.entry = i;
            kept.push_back(page);
            keptAt[i] = v;
        } else {
            lostSlots.push_back(i);
            plan.dropped.push_back(entry);
        }
    }
    std::sort(plan.dropped.begin(), plan.dropped.end(),
              [](const RepairEntry& a, const RepairEntry& b) { return a.index < b.index; });
    plan.directoryLost = kept.empty();

    // What the standing pages take, which the scan passes over.
    boundPages(in, size, kept, buffer);
    std::vector<Range> taken;
    for (const RepairPage& p : kept) {
        taken.emplace_back(p.start, std::max(p.copyEnd, p.start + 1));
        if (p.trailer) taken.emplace_back(p.trailer, p.trailer + kPaletteTrailerSize);
    }
    std::sort(taken.begin(), taken.end());
    const uint32_t scanFrom = plan.directoryLost ? 4 : std::max<uint32_t>(inside, 4);
    Scan scan = scanFor(in, size, scanFrom, taken, DCX_MAX_PAGES, buffer);
    plan.scanStopped = scan.stopped;
    plan.scanStoppedAt = scan.stoppedAt;
    std::vector<RepairPage> found;
    for (const PageIntegrity& p : scan.found) {
        RepairPage page;
        page.start = static_cast<uint32_t>(p.start);
        page.page = p;  // as the scan bounded it; bounded again when kept
        page.copyEnd = usedEnd(p);
        found.push_back(page);
    }

    // The repaired file's list: the standing entries in their places, the
    // found pages in the lost ones' (when they are as many, or as asked),
    // the rest of them after, as asked.
    std::vector<RepairPage> list;
    if (plan.directoryLost) {
        list = found;
    } else {
        const bool fill = options.scan || (!lostSlots.empty() && found.size() == lostSlots.size());
        size_t nextFound = 0, nextKept = 0, nextLost = 0;
        for (uint32_t i = 1; i <= slots; ++i) {
            if (keptAt[i]) {
                list.push_back(kept[nextKept++]);
            } else if (fill && nextLost < lostSlots.size() && nextFound < found.size()) {
                RepairPage page = found[nextFound++];
                page.slot = lostSlots[nextLost++];
                list.push_back(page);
            }
        }
        for (; nextFound < found.size(); ++nextFound)
            (options.scan ? list : plan.unkept).push_back(found[nextFound]);
    }
    if (list.size() > DCX_MAX_PAGES) {
        plan.unkept.insert(plan.unkept.end(), list.begin() + DCX_MAX_PAGES, list.end());
        list.resize(DCX_MAX_PAGES);
    }
    boundPages(in, size, list, buffer);

    // Pages left out as damaged lengthen the pages before them: bound the
    // rest again until every page kept is whole.
    while (options.dropDamaged) {
        std::vector<RepairPage> whole;
        for (const RepairPage& p : list) {
            if (p.page.whole()) {
                whole.push_back(p);
            } else if (p.entry) {
                RepairEntry entry;
                entry.index = p.entry;
                entry.value = p.start;
                entry.loss = EntryLoss::Damaged;
                entry.page = p.page;
                plan.dropped.push_back(entry);
            } else {
                plan.damaged.push_back(p);
            }
        }
        if (whole.size() == list.size()) break;
        list = whole;
        boundPages(in, size, list, buffer);
    }
    std::sort(plan.dropped.begin(), plan.dropped.end(),
              [](const RepairEntry& a, const RepairEntry& b) { return a.index < b.index; });
    plan.pages = list;
    return plan;
}

bool dcxWriteRepair(const StreamReader& in, const RepairPlan& plan, const StreamWriter& out,
                    uint8_t* buffer, uint32_t capacity) {
    if (plan.size() > UINT32_MAX || plan.pages.size() > DCX_MAX_PAGES || capacity == 0)
        return false;
    uint8_t bytes[DCX_DIRECTORY_SIZE] = {};
    DcxDirectory directory(bytes);
    directory.setWord(0, DCX_MAGIC);
    uint64_t at = DCX_DIRECTORY_SIZE;
    for (size_t i = 0; i < plan.pages.size(); ++i) {
        directory.setWord(static_cast<uint32_t>(i + 1), static_cast<uint32_t>(at));
        at += plan.pages[i].bytes();
    }
    if (!out.write(out.context, bytes, DCX_DIRECTORY_SIZE)) return false;
    const auto copy = [&](uint32_t from, uint64_t count) {
        if (!seekExactly(in, from)) return false;
        while (count > 0) {
            const uint32_t part =
                static_cast<uint32_t>(std::min<uint64_t>(count, std::min(capacity, kBlock)));
            if (in.read(in.context, buffer, part) != static_cast<int32_t>(part)) return false;
            if (!out.write(out.context, buffer, part)) return false;
            count -= part;
        }
        return true;
    };
    for (const RepairPage& p : plan.pages) {
        if (!copy(p.start, uint64_t{p.copyEnd} - p.start)) return false;
        if (p.trailer && !copy(p.trailer, kPaletteTrailerSize)) return false;
    }
    return true;
}

}  // namespace qx
