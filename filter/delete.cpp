// delete.cpp - fltDeletePage: removing one page's entry from a DCX directory
// (dcx/edit.h). Page data are never moved: the file keeps its length and
// every other page its offset.
#include "dcx/edit.h"
#include "filter/internal.h"
#include "kernel/io.h"
#include "kernel/owners.h"

namespace qx {

namespace {

constexpr int32_t kOpenExisting = KRN_OPEN_BINARY | KRN_OPEN_READWRITE;  // 0x8002

int32_t removeEntry(const FilterDeleteRequest& request, int32_t file) noexcept {
    KernelBlock block(DCX_DIRECTORY_SIZE);
    if (!block) return RESULT_NO_MEMORY;
    DcxDirectory dir(block.data());
    // A file that cannot be read has no directory to delete from.
    if (dir.read(kernelReader(file)) < 0) return RESULT_NOT_MULTIPAGE;
    const DcxRemoval removal = dcxRemoveEntry(dir, request.PageNumber);
    if (removal.check == DcxRemoval::Check::NotMultiPage) return RESULT_NOT_MULTIPAGE;
    if (removal.check == DcxRemoval::Check::BadPage) return RESULT_BAD_PAGE;
    // A directory written anywhere but at 0 would leave the page listed and
    // the file longer, so a seek that lands elsewhere fails the write.
    if (!seekTo(file, 0) || !writeAll(file, dir.bytes(), removal.bytes)) return RESULT_WRITE_FAILED;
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
