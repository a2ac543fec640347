#include "dcx/edit.h"

#include <cstring>

namespace qx {

uint32_t dcxFirstPageOffset(const DcxDirectory& dir) noexcept {
    const uint32_t count = dir.pageCount();
    uint32_t first = count ? dir.word(1) : 8;
    for (uint32_t i = 2; i <= count; ++i)
        if (dir.word(i) < first) first = dir.word(i);
    return first;
}

DcxEntry dcxPlanEntry(DcxDirectory& dir, uint32_t size, uint32_t page, bool replace,
                      bool insert) noexcept {
    DcxEntry plan{};
    plan.check = DcxEntry::Check::Ready;
    if (dir.isDcx()) {
        plan.count = dir.pageCount();
        plan.first = dcxFirstPageOffset(dir);
    } else {
        // The old content, if any, is page 1 at offset 0; the growth, which
        // this case always needs, moves it (and word 1) to the full block.
        dir.clear();
        plan.count = size > 0 ? 1 : 0;
        plan.first = 0;
    }

    plan.listed = page <= plan.count;
    plan.replace = plan.listed && replace;
    plan.insert = plan.listed && !plan.replace && insert;
    if (plan.count == DCX_MAX_PAGES && !plan.replace) {
        plan.check = DcxEntry::Check::Full;
        return plan;
    }

    plan.needed = dcxEntryBytes(plan.count, plan.replace);  // at most DCX_DIRECTORY_SIZE
    plan.grow = plan.first < plan.needed;
    if (plan.grow) {
        plan.distance = DCX_DIRECTORY_SIZE - plan.first;
        // An offset the growth would carry past 4 GiB would wrap, possibly to
        // the 0 that ends the list, unlisting every page after it.
        for (uint32_t i = 1; i <= plan.count; ++i)
            if (dir.word(i) > UINT32_MAX - plan.distance) plan.check = DcxEntry::Check::WouldWrap;
    }
    return plan;
}

uint32_t dcxApplyEntry(DcxDirectory& dir, const DcxEntry& plan, uint32_t page,
                       uint32_t length) noexcept {
    if (plan.grow)
        for (uint32_t i = 1; i <= plan.count; ++i) dir.setWord(i, dir.word(i) + plan.distance);
    // The new page goes at the end of the file as it stands once the
    // directory is written.
    const uint32_t at = length > plan.needed ? length : plan.needed;
    dir.setWord(0, DCX_MAGIC);
    if (plan.replace) {
        dir.setWord(page, at);
    } else {
        if (plan.insert) {
            for (uint32_t i = plan.count; i >= page; --i) dir.setWord(i + 1, dir.word(i));
            dir.setWord(page, at);
        } else {
            dir.setWord(plan.count + 1, at);
        }
        dir.setWord(plan.count + 2, 0);
    }
    return at;
}

DcxReach dcxEntriesReach(const DcxDirectory& dir, uint32_t size, int32_t page, bool replace,
                         bool insert, uint32_t saves) noexcept {
    if (size == 0) return DcxReach::Nothing;
    // The entries are planned on a copy, entered as the saves would enter
    // them: each new page at the end of the file, past every listed offset
    // that lies in it, so that the first page stays where it is.
    uint8_t block[DCX_DIRECTORY_SIZE];
    std::memcpy(block, dir.bytes(), sizeof block);
    DcxDirectory planned(block);
    const auto entered = static_cast<uint32_t>(dcxEntryPage(page));
    for (uint32_t s = 0; s < saves; ++s) {
        const DcxEntry plan = dcxPlanEntry(planned, size, entered, replace, insert);
        if (plan.check == DcxEntry::Check::Full) break;
        if (plan.grow) return DcxReach::WholeFile;
        dcxApplyEntry(planned, plan, entered, size);
    }
    return DcxReach::Directory;
}

DcxReach dcxRemovalReach(uint32_t size) noexcept {
    return size == 0 ? DcxReach::Nothing : DcxReach::Directory;
}

namespace {

DcxRemoval removeEntry(DcxDirectory& dir, int32_t page, bool fullToo) noexcept {
    if (!dir.isDcx()) return {DcxRemoval::Check::NotMultiPage, 0};
    const uint32_t count = dir.pageCount();
    if (count < 2) return {DcxRemoval::Check::NotMultiPage, 0};
    if (count == DCX_MAX_PAGES && !fullToo) return {DcxRemoval::Check::BadPage, 0};

    uint32_t removed = 0;
    if (page == kDcxLastPage)
        removed = count;
    else if (page >= 1 && static_cast<uint32_t>(page) <= count)
        removed = static_cast<uint32_t>(page);
    else
        return {DcxRemoval::Check::BadPage, 0};

    // Word count + 1 is the terminator below a full list: the words after
    // the page move down and word `count` takes the 0 (for a full list,
    // without reading word 1024).
    for (uint32_t i = removed; i < count; ++i) dir.setWord(i, dir.word(i + 1));
    dir.setWord(count, 0);
    // Magic, the remaining offsets and the terminator; the old last word in
    // the file becomes 0 and the old terminator after it stays 0.
    return {DcxRemoval::Check::Removed, 4 * count + 4};
}

}  // namespace

DcxRemoval dcxRemoveEntry(DcxDirectory& dir, int32_t page) noexcept {
    return removeEntry(dir, page, false);
}

DcxRemoval dcxRemoveEntryEvenFull(DcxDirectory& dir, int32_t page) noexcept {
    return removeEntry(dir, page, true);
}

}  // namespace qx
