// delete.cpp - removing one page's entry from a DCX directory. Page data are
// never moved: the file keeps its length and every other page its offset.
#include "dcx/directory.h"
#include "filter/internal.h"
#include "kernel/io.h"
#include "kernel/owners.h"

namespace qx {

namespace {

constexpr int32_t kOpenExisting = KRN_OPEN_BINARY | KRN_OPEN_READWRITE;  // 0x8002
constexpr int32_t kLastPage = -1;

int32_t removeEntry(const FilterDeleteRequest& request, int32_t file) noexcept {
    DcxDirectory dir;
    if (!dir.ok()) return RESULT_NO_MEMORY;
    // A file that cannot be read has no directory to delete from.
    if (dir.read(file) < 0 || !dir.isDcx()) return RESULT_NOT_MULTIPAGE;
    const uint32_t count = dir.pageCount();
    if (count < 2) return RESULT_NOT_MULTIPAGE;
    if (count == DCX_MAX_PAGES) return RESULT_BAD_PAGE;

    uint32_t page = 0;
    if (request.PageNumber == kLastPage)
        page = count;
    else if (request.PageNumber >= 1 && static_cast<uint32_t>(request.PageNumber) <= count)
        page = static_cast<uint32_t>(request.PageNumber);
    else
        return RESULT_BAD_PAGE;

    // The entries after the page and the terminator move down one word.
    for (uint32_t i = page; i <= count; ++i) dir.setWord(i, dir.word(i + 1));

    // Magic, the remaining offsets and the terminator; the old last word in
    // the file becomes 0 and the old terminator after it stays 0.
    const uint32_t bytes = 4 * count + 4;
    // A directory written anywhere but at 0 would leave the page listed and
    // the file longer, so a seek that lands elsewhere fails the write.
    if (!seekTo(file, 0) || !writeAll(file, dir.bytes(), bytes)) return RESULT_WRITE_FAILED;
    return RESULT_SUCCESS;
}

}  // namespace

int32_t dcxDeletePage(FilterDeleteRequest& request) noexcept {
    if (!request.FileName) return RESULT_NO_FILE_NAME;
    KernelFile file = KernelFile::open(request.FileName, kOpenExisting, KRN_PERM_WRITE);
    if (!file.valid()) return RESULT_OPEN_FAILED;
    return removeEntry(request, file.get());
}

}  // namespace qx
