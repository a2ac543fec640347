// multipage.cpp - entering a new page in a DCX directory (append, insert or
// replace), turning a plain file into a DCX file, and growing a short
// directory area to the full block: the kernel's side of dcx/edit.h and
// dcx/growth.h.
#include "filter/multipage.h"

#include <utility>

#include "dcx/edit.h"
#include "dcx/growth.h"
#include "kernel/io.h"

namespace qx {

namespace {

constexpr int32_t kOpenExisting = KRN_OPEN_BINARY | KRN_OPEN_APPEND | KRN_OPEN_READWRITE;  // 0x800A
constexpr int32_t kOpenNew =
    KRN_OPEN_BINARY | KRN_OPEN_TRUNCATE | KRN_OPEN_CREATE | KRN_OPEN_READWRITE;  // 0x8302
constexpr uint32_t kWorkBufferLargest = 32768;
constexpr uint32_t kWorkBufferStep = 1024;
constexpr uint32_t kModeFlags = PAGEFLAG_REPLACE | PAGEFLAG_INSERT;

// The largest WorkBuffer the kernel will give, from 32768 bytes down to 1024.
KernelBlock workBuffer() noexcept {
    for (uint32_t size = kWorkBufferLargest; size >= kWorkBufferStep; size -= kWorkBufferStep) {
        KernelBlock block(size);
        if (block) return block;
    }
    return KernelBlock();
}

int32_t growthResult(DcxGrowth growth) noexcept {
    switch (growth) {
        case DcxGrowth::Done:
            return RESULT_SUCCESS;
        case DcxGrowth::SeekFailed:
            return RESULT_SEEK_FAILED;
        case DcxGrowth::ReadFailed:
            return RESULT_READ_FAILED;
        case DcxGrowth::WriteFailed:
            break;
    }
    return RESULT_WRITE_FAILED;
}

// The page data moved up to the full block, through a work buffer freed on
// return. RESULT_SUCCESS, or -1, -4, -5 or -7 from the step that failed.
int32_t growDirectory(int32_t file, uint32_t first, uint32_t& length) noexcept {
    KernelBlock buffer = workBuffer();
    if (!buffer) return RESULT_NO_MEMORY;
    return growthResult(dcxGrowDirectory(kernelReader(file), kernelWriter(file), buffer.data(),
                                         buffer.size(), first, length));
}

// From the allocation of the directory block to its write; the block is
// freed on return, before the caller positions the file. Sets `at` to the
// offset the directory gives the new page.
int32_t enterPage(FilterSaveRequest& request, int32_t file, uint32_t& at) noexcept {
    KernelBlock block(DCX_DIRECTORY_SIZE);
    if (!block) return RESULT_NO_MEMORY;
    DcxDirectory dir(block.data());
    // A read error is not a short file: taking the file for one without the
    // magic would wrap a whole DCX file, directory and all, as page 1.
    if (dir.read(kernelReader(file)) < 0) return RESULT_READ_FAILED;
    // Without the size, the page's offset would be entered as 0xFFFFFFFF.
    const int32_t end = krnSeekFile(file, 0, KRN_SEEK_END);
    if (end == -1) return RESULT_SEEK_FAILED;
    const uint32_t size = static_cast<uint32_t>(end);

    const uint32_t page = static_cast<uint32_t>(request.PageNumber);
    const DcxEntry plan = dcxPlanEntry(dir, size, page, (request.PageFlags & PAGEFLAG_REPLACE) != 0,
                                       (request.PageFlags & PAGEFLAG_INSERT) != 0);
    if (!plan.listed) request.PageFlags &= ~kModeFlags;
    if (plan.check == DcxEntry::Check::Full) return RESULT_WRITE_FAILED;
    if (plan.check == DcxEntry::Check::WouldWrap) return RESULT_SEEK_FAILED;

    uint32_t length = size;
    if (plan.grow) {
        const int32_t grown = growDirectory(file, plan.first, length);
        if (grown != RESULT_SUCCESS) return grown;
    }
    at = dcxApplyEntry(dir, plan, page, length);

    // Written anywhere else, the directory would overwrite page data.
    if (!seekTo(file, 0)) return RESULT_SEEK_FAILED;
    if (!writeAll(file, dir.bytes(), plan.needed)) return RESULT_WRITE_FAILED;
    return RESULT_SUCCESS;
}

}  // namespace

PreparedPage prepareMultiPageSave(FilterSaveRequest& request) noexcept {
    if (request.SaveFlags & SAVEFLAG_APPEND_PAGE) request.PageFlags &= ~kModeFlags;

    int32_t exists = 0;
    const bool existing = request.QueryFileExists(request.FileName, &exists, 0) == 1 && exists == 1;
    KernelFile out =
        KernelFile::open(request.FileName, existing ? kOpenExisting : kOpenNew, KRN_PERM_WRITE);
    if (!out.valid()) return {RESULT_CREATE_FAILED, KernelFile()};
    request.PageNumber = dcxEntryPage(request.PageNumber);

    uint32_t at = 0;
    const int32_t entered = enterPage(request, out.get(), at);
    if (entered != RESULT_SUCCESS) return {entered, KernelFile()};
    // The page must go where the directory now says it stands; written
    // elsewhere it would overwrite the directory area or another page.
    if (static_cast<uint32_t>(krnSeekFile(out.get(), 0, KRN_SEEK_END)) != at)
        return {RESULT_SEEK_FAILED, KernelFile()};
    return {RESULT_SUCCESS, std::move(out)};
}

}  // namespace qx
