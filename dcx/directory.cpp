#include "dcx/directory.h"

#include <cstring>

#include "pcx/bytes.h"

namespace qx {

int32_t DcxDirectory::read(const StreamReader& in) noexcept {
    seekUnexamined(in, 0);
    clear();
    return in.read(in.context, bytes_, DCX_DIRECTORY_SIZE);
}

void DcxDirectory::clear() noexcept {
    std::memset(bytes_, 0, DCX_DIRECTORY_SIZE);
}

uint32_t DcxDirectory::word(uint32_t i) const noexcept {
    return i < kDcxDirectoryWords ? loadU32(bytes_ + 4 * i) : 0;
}

void DcxDirectory::setWord(uint32_t i, uint32_t value) noexcept {
    if (i < kDcxDirectoryWords) storeU32(bytes_ + 4 * i, value);
}

uint32_t DcxDirectory::pageCount() const noexcept {
    uint32_t count = 0;
    while (count < DCX_MAX_PAGES && word(count + 1) != 0) ++count;
    return count;
}

namespace {

// Page `wanted` (already clamped) of a directory, in a file `length` bytes
// long. A page ends at the nearest page offset above its start that lies
// inside the file; offsets at or past the end never end a page.
PageExtent extentOf(const DcxDirectory& dir, uint32_t wanted, uint32_t length) noexcept {
    PageExtent found{0, 0, 0};
    if (!dir.isDcx()) {
        found.PageFound = 1;
        found.EndOffset = length;
        return found;
    }
    found.InDirectory = true;
    for (uint32_t i = 1; found.PageFound < wanted && dir.word(i) != 0; ++i) {
        found.StartOffset = dir.word(i);
        found.PageFound = i;
    }
    found.EndOffset = length;
    for (uint32_t i = 1; i <= DCX_MAX_PAGES && dir.word(i) != 0; ++i) {
        const uint32_t w = dir.word(i);
        if (found.StartOffset < w && w < found.EndOffset) found.EndOffset = w;
    }
    return found;
}

}  // namespace

PageExtent dcxLocatePage(const StreamReader& in, DcxDirectory& dir, uint32_t page) noexcept {
    const uint32_t wanted = page <= 1 ? 1 : (page >= DCX_MAX_PAGES ? DCX_MAX_PAGES : page);
    dir.read(in);
    // The length as the seek reports it; a failed seek (-1) reads as the
    // largest offset, as it always has.
    const uint32_t length = static_cast<uint32_t>(seekToEnd(in));
    return extentOf(dir, wanted, length);
}

uint32_t dcxPageExtents(const DcxDirectory& dir, uint32_t length, PageExtent* extents) noexcept {
    const uint32_t count = dir.isDcx() ? dir.pageCount() : 1;
    for (uint32_t i = 1; i <= count; ++i) extents[i - 1] = extentOf(dir, i, length);
    return count;
}

}  // namespace qx
