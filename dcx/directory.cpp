#include "dcx/directory.h"

#include <cstring>

#include "pcx/bytes.h"

namespace qx {

int32_t DcxDirectory::read(int32_t file) {
    krnSeekFile(file, 0, KRN_SEEK_SET);
    clear();
    return krnReadFile(file, block_.data(), DCX_DIRECTORY_SIZE);
}

void DcxDirectory::clear() {
    std::memset(block_.data(), 0, DCX_DIRECTORY_SIZE);
}

uint32_t DcxDirectory::word(uint32_t i) const {
    return i < kDcxDirectoryWords ? loadU32(block_.data() + 4 * i) : 0;
}

void DcxDirectory::setWord(uint32_t i, uint32_t value) {
    if (i < kDcxDirectoryWords) storeU32(block_.data() + 4 * i, value);
}

uint32_t DcxDirectory::pageCount() const {
    uint32_t count = 0;
    while (count < DCX_MAX_PAGES && word(count + 1) != 0) ++count;
    return count;
}

int32_t dcxLocatePage(int32_t file, uint32_t page, PageExtent& extent) {
    DcxDirectory dir;
    if (!dir.ok()) return RESULT_NO_MEMORY;
    const uint32_t wanted = page <= 1 ? 1 : (page >= DCX_MAX_PAGES ? DCX_MAX_PAGES : page);
    dir.read(file);

    PageExtent found{0, 0, 0};
    if (dir.isDcx()) {
        found.InDirectory = true;
        for (uint32_t i = 1; found.PageFound < wanted && dir.word(i) != 0; ++i) {
            found.StartOffset = dir.word(i);
            found.PageFound = i;
        }
        found.EndOffset = static_cast<uint32_t>(krnSeekFile(file, 0, KRN_SEEK_END));
        // A page ends at the nearest page offset above its start that lies
        // inside the file; offsets at or past the end never end a page.
        for (uint32_t i = 1; i <= DCX_MAX_PAGES && dir.word(i) != 0; ++i) {
            const uint32_t w = dir.word(i);
            if (found.StartOffset < w && w < found.EndOffset) found.EndOffset = w;
        }
    } else {
        found.PageFound = 1;
        found.StartOffset = 0;
        found.EndOffset = static_cast<uint32_t>(krnSeekFile(file, 0, KRN_SEEK_END));
    }
    extent = found;
    return RESULT_SUCCESS;
}

}  // namespace qx
