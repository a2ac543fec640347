// multipage.cpp - entering a new page in a DCX directory (append, insert or
// replace), turning a plain file into a DCX file, and growing a short
// directory area to the full block.
#include "dcx/multipage.h"

#include <cstring>

#include "dcx/directory.h"
#include "kernel/io.h"
#include "kernel/owners.h"

namespace qx {

namespace {

constexpr int32_t kOpenExisting = KRN_OPEN_BINARY | KRN_OPEN_APPEND | KRN_OPEN_READWRITE;  // 0x800A
constexpr int32_t kOpenNew =
    KRN_OPEN_BINARY | KRN_OPEN_TRUNCATE | KRN_OPEN_CREATE | KRN_OPEN_READWRITE;  // 0x8302
constexpr uint32_t kWorkBufferLargest = 32768;
constexpr uint32_t kWorkBufferStep = 1024;
constexpr uint32_t kModeFlags = PAGEFLAG_REPLACE | PAGEFLAG_INSERT;

uint32_t fileSize(int32_t file) noexcept {
    return static_cast<uint32_t>(krnSeekFile(file, 0, KRN_SEEK_END));
}

// The largest WorkBuffer the kernel will give, from 32768 bytes down to 1024.
KernelBlock workBuffer() noexcept {
    for (uint32_t size = kWorkBufferLargest; size >= kWorkBufferStep; size -= kWorkBufferStep) {
        KernelBlock block(size);
        if (block) return block;
    }
    return KernelBlock();
}

// Writes `count` zero bytes from the current position, `buffer` (already
// zeroed) at a time.
bool writeZeros(int32_t file, const KernelBlock& buffer, uint32_t count) noexcept {
    while (count > 0) {
        const uint32_t n = count < buffer.size() ? count : buffer.size();
        if (!writeAll(file, buffer.data(), n)) return false;
        count -= n;
    }
    return true;
}

}  // namespace

// Moves everything from `first` to the end of the file up so that it starts
// at DCX_DIRECTORY_SIZE, and zeroes the gap. Sets `length` to the file's new
// length.
int32_t dcxGrowDirectory(int32_t file, uint32_t first, uint32_t& length) noexcept {
    const uint32_t distance = DCX_DIRECTORY_SIZE - first;
    KernelBlock buffer = workBuffer();
    if (!buffer) return RESULT_NO_MEMORY;
    const uint32_t size = fileSize(file);

    if (first < size) {
        // A file this close to 4 GiB cannot be extended by the distance: no
        // 32-bit position would reach its new end.
        if (size > UINT32_MAX - distance) return RESULT_SEEK_FAILED;
        const uint32_t end = size + distance;
        // Extend the file first, so that every later write lands inside it.
        if (!seekTo(file, end - 1)) return RESULT_SEEK_FAILED;
        const uint8_t zero = 0;
        if (!writeAll(file, &zero, 1)) return RESULT_WRITE_FAILED;

        // From the top down: each piece is read before anything is written
        // over it, as the target lies above the source.
        uint32_t source = size;
        uint32_t target = end;
        while (source > first) {
            const uint32_t left = source - first;
            const uint32_t n = left < buffer.size() ? left : buffer.size();
            source -= n;
            target -= n;
            if (!seekTo(file, source)) return RESULT_SEEK_FAILED;
            if (krnReadFile(file, buffer.data(), n) != static_cast<int32_t>(n))
                return RESULT_READ_FAILED;
            if (!seekTo(file, target)) return RESULT_SEEK_FAILED;
            if (!writeAll(file, buffer.data(), n)) return RESULT_WRITE_FAILED;
        }

        if (!seekTo(file, first)) return RESULT_SEEK_FAILED;
        std::memset(buffer.data(), 0, buffer.size());
        if (!writeZeros(file, buffer, distance)) return RESULT_WRITE_FAILED;
        length = end;
    } else {
        // Nothing at or after the first page: the directory area is made of
        // zeros up to the full block.
        if (!seekTo(file, size)) return RESULT_SEEK_FAILED;
        std::memset(buffer.data(), 0, buffer.size());
        if (!writeZeros(file, buffer, DCX_DIRECTORY_SIZE - size)) return RESULT_WRITE_FAILED;
        length = DCX_DIRECTORY_SIZE;
    }
    return RESULT_SUCCESS;
}

namespace {

// Steps from the allocation of the directory block to its write; the block
// is freed on return, before the caller positions the file. Sets `at` to
// the offset the directory gives the new page.
int32_t enterPage(FilterSaveRequest& request, int32_t file, uint32_t& at) noexcept {
    DcxDirectory dir;
    if (!dir.ok()) return RESULT_NO_MEMORY;
    // A read error is not a short file: taking the file for one without the
    // magic would wrap a whole DCX file, directory and all, as page 1.
    if (dir.read(file) < 0) return RESULT_READ_FAILED;
    // Without the size, the page's offset would be entered as 0xFFFFFFFF.
    const int32_t end = krnSeekFile(file, 0, KRN_SEEK_END);
    if (end == -1) return RESULT_SEEK_FAILED;
    const uint32_t size = static_cast<uint32_t>(end);

    uint32_t count = 0;
    uint32_t first = 0;  // where the first page starts
    if (dir.isDcx()) {
        count = dir.pageCount();
        first = count ? dir.word(1) : 8;
        for (uint32_t i = 2; i <= count; ++i)
            if (dir.word(i) < first) first = dir.word(i);
    } else {
        // The old content, if any, is page 1 at offset 0; the growth, which
        // this case always needs, moves it (and word 1) to the full block.
        dir.clear();
        count = size > 0 ? 1 : 0;
    }

    if (static_cast<uint32_t>(request.PageNumber) > count) request.PageFlags &= ~kModeFlags;
    const bool replace = (request.PageFlags & PAGEFLAG_REPLACE) != 0;
    const bool insert = !replace && (request.PageFlags & PAGEFLAG_INSERT) != 0;
    if (count == DCX_MAX_PAGES && !replace) return RESULT_WRITE_FAILED;

    const uint32_t needed = 4 * count + (replace ? 8 : 12);  // at most DCX_DIRECTORY_SIZE
    uint32_t length = size;
    if (first < needed) {
        // An offset the growth would carry past 4 GiB would wrap, possibly to
        // the 0 that ends the list, unlisting every page after it.
        const uint32_t distance = DCX_DIRECTORY_SIZE - first;
        for (uint32_t i = 1; i <= count; ++i)
            if (dir.word(i) > UINT32_MAX - distance) return RESULT_SEEK_FAILED;
        const int32_t grown = dcxGrowDirectory(file, first, length);
        if (grown != RESULT_SUCCESS) return grown;
        for (uint32_t i = 1; i <= count; ++i) dir.setWord(i, dir.word(i) + distance);
    }
    // The new page goes at the end of the file as it stands once the
    // directory is written.
    at = length > needed ? length : needed;

    const uint32_t page = static_cast<uint32_t>(request.PageNumber);
    dir.setWord(0, DCX_MAGIC);
    if (replace) {
        dir.setWord(page, at);
    } else {
        if (insert) {
            for (uint32_t i = count; i >= page; --i) dir.setWord(i + 1, dir.word(i));
            dir.setWord(page, at);
        } else {
            dir.setWord(count + 1, at);
        }
        dir.setWord(count + 2, 0);
    }

    // Written anywhere else, the directory would overwrite page data.
    if (!seekTo(file, 0)) return RESULT_SEEK_FAILED;
    if (!writeAll(file, dir.bytes(), needed)) return RESULT_WRITE_FAILED;
    return RESULT_SUCCESS;
}

}  // namespace

int32_t dcxPrepareSave(FilterSaveRequest& request, int32_t& file) noexcept {
    if (request.SaveFlags & SAVEFLAG_APPEND_PAGE) request.PageFlags &= ~kModeFlags;

    int32_t exists = 0;
    const bool existing = request.QueryFileExists(request.FileName, &exists, 0) == 1 && exists == 1;
    KernelFile out =
        KernelFile::open(request.FileName, existing ? kOpenExisting : kOpenNew, KRN_PERM_WRITE);
    if (!out.valid()) return RESULT_CREATE_FAILED;
    if (request.PageNumber < 1) request.PageNumber = 1;

    uint32_t at = 0;
    const int32_t entered = enterPage(request, out.get(), at);
    if (entered != RESULT_SUCCESS) return entered;
    // The page must go where the directory now says it stands; written
    // elsewhere it would overwrite the directory area or another page.
    if (static_cast<uint32_t>(krnSeekFile(out.get(), 0, KRN_SEEK_END)) != at)
        return RESULT_SEEK_FAILED;
    file = out.release();
    return RESULT_SUCCESS;
}

}  // namespace qx
