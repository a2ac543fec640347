#include "dcx/integrity.h"

#include <algorithm>

#include "dcx/directory.h"

namespace qx {

namespace {

// The bytes a scanned page uses: its header and coded data, and the trailer
// the loader takes; a damaged page all of its extent.
void usedBytes(const PageIntegrity& page, std::vector<std::pair<uint64_t, uint64_t>>& used) {
    if (!page.whole()) {
        used.emplace_back(page.start, page.end);
        return;
    }
    uint64_t last = std::max(page.dataEnd, page.start + kPcxHeaderSize);
    if (page.palette == PaletteSource::OwnTrailer) last = page.dataEnd + kPaletteTrailerSize;
    if (page.palette == PaletteSource::EndTrailer)
        used.emplace_back(page.end - kPaletteTrailerSize, page.end);
    used.emplace_back(page.start, std::min(last, page.end));
}

}  // namespace

bool DirectoryIntegrity::editable() const {
    if (terminatorMissing) return false;
    for (uint32_t f : faults)
        if (f) return false;
    return true;
}

DirectoryIntegrity checkDirectory(const DcxDirectory& directory, uint32_t size) {
    DirectoryIntegrity dir;
    dir.isDcx = directory.isDcx();
    if (!dir.isDcx) return dir;
    const uint32_t n = directory.pageCount();
    dir.listed = n;
    for (uint32_t i = 1; i <= n; ++i) dir.offsets.push_back(directory.word(i));

    // The list must end in a 0 word inside the file and before the first
    // page's data; where it does not, words of page data were read as offsets.
    const uint64_t first =
        dir.offsets.empty() ? size : *std::min_element(dir.offsets.begin(), dir.offsets.end());
    const uint64_t terminatorEnd = 4 * (uint64_t{n} + 2);
    const bool fullAndUnended = n == DCX_MAX_PAGES && directory.word(n + 1) != 0;
    // A list that reaches a PCX header at its smallest offset ran into page
    // data; one that merely lists an offset inside itself did not.
    const bool intoData = n != 0 && 4 * n >= first && directory.bytes()[first] == kPcxManufacturer;
    dir.terminatorMissing = terminatorEnd > size || fullAndUnended || intoData;
    dir.directoryEnd = intoData ? first : std::min<uint64_t>(terminatorEnd, size);

    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t start = dir.offsets[i];
        uint32_t same = 0;
        for (uint32_t j = 0; j < i && !same; ++j)
            if (dir.offsets[j] == start) same = j + 1;
        dir.sameAs.push_back(same);
        uint32_t faults = same ? uint32_t{kFaultOffsetRepeated} : 0u;
        if (start >= size) faults |= kFaultOffsetPastEnd;
        if (start < dir.directoryEnd) faults |= kFaultOffsetInDirectory;
        dir.faults.push_back(faults);
    }
    return dir;
}

bool FileIntegrity::whole() const {
    if (terminatorMissing || pages.empty()) return false;
    for (const PageIntegrity& page : pages)
        if (!page.whole()) return false;
    return true;
}

FileScan planScan(const StreamReader& in, uint32_t size) {
    FileScan scan;
    scan.size = size;
    uint8_t block[DCX_DIRECTORY_SIZE];
    DcxDirectory directory(block);
    if (directory.read(in) < 0) directory.clear();
    // Every listed page's bounds, as the loader locates them.
    std::vector<PageExtent> extents(DCX_MAX_PAGES);
    const uint32_t n = dcxPageExtents(directory, size, extents.data());
    scan.isDcx = directory.isDcx();
    if (scan.isDcx) scan.directory = checkDirectory(directory, size);
    extents.resize(scan.isDcx ? n : 1);
    scan.extents = std::move(extents);
    return scan;
}

bool FileScan::scanned(uint32_t i) const {
    return !isDcx || (!directory.sameAs[i] && !(directory.faults[i] & kFaultOffsetPastEnd));
}

PageIntegrity scanPage(const FileScan& scan, uint32_t i, const StreamReader& in, uint8_t* buffer,
                       uint32_t capacity) {
    return pcxCheckPage(in, scan.size, scan.extents[i], buffer, capacity);
}

FileIntegrity assembleScan(const FileScan& scan, std::vector<PageIntegrity>& scanned) {
    FileIntegrity file;
    file.isDcx = scan.isDcx;
    if (!file.isDcx) {
        file.listed = 1;
        file.pages.push_back(scanned[0]);
        file.sameAs.push_back(0);
        return file;
    }

    const DirectoryIntegrity& dir = scan.directory;
    const std::vector<uint32_t>& offsets = dir.offsets;
    const auto n = static_cast<uint32_t>(scan.extents.size());
    file.listed = n;
    file.terminatorMissing = dir.terminatorMissing;
    file.directoryEnd = dir.directoryEnd;
    const uint64_t first =
        offsets.empty() ? scan.size : *std::min_element(offsets.begin(), offsets.end());

    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t start = offsets[i];
        if (i > 0 && start < offsets[i - 1]) file.outOfOrder.push_back(i + 1);
        const uint32_t same = dir.sameAs[i];
        file.sameAs.push_back(same);
        PageIntegrity page;
        if (same) {
            page = file.pages[same - 1];
        } else if (dir.faults[i] & kFaultOffsetPastEnd) {
            page.start = page.end = start;
        } else {
            page = std::move(scanned[i]);
        }
        page.faults |= dir.faults[i];
        file.pages.push_back(page);
    }
    if (file.pages.empty()) {
        PageIntegrity none;
        none.faults = kFaultNoPage;
        file.pages.push_back(none);
        file.sameAs.push_back(0);
        return file;
    }

    // What no page uses, between the directory and the end of the file.
    std::vector<std::pair<uint64_t, uint64_t>> used;
    for (size_t i = 0; i < file.pages.size(); ++i)
        if (!file.sameAs[i] && !(file.pages[i].faults & kFaultOffsetPastEnd))
            usedBytes(file.pages[i], used);
    std::sort(used.begin(), used.end());
    // The rest of a 4100-byte directory block, before the first page, is its padding.
    uint64_t at =
        std::max<uint64_t>(file.directoryEnd, std::min<uint64_t>(first, DCX_DIRECTORY_SIZE));
    for (const auto& range : used) {
        if (range.first > at) file.unlisted.emplace_back(at, range.first);
        at = std::max(at, range.second);
    }
    if (at < scan.size) file.unlisted.emplace_back(at, scan.size);
    return file;
}

FileIntegrity checkFile(const StreamReader& in, uint32_t size) {
    const FileScan scan = planScan(in, size);
    std::vector<uint8_t> buffer(kScanBlock);
    const auto capacity = static_cast<uint32_t>(buffer.size());
    std::vector<PageIntegrity> scanned(scan.pageCount());
    for (uint32_t i = 0; i < scan.pageCount(); ++i)
        if (scan.scanned(i)) scanned[i] = scanPage(scan, i, in, buffer.data(), capacity);
    return assembleScan(scan, scanned);
}

}  // namespace qx
