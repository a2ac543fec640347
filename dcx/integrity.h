// integrity.h - whether a PCX or DCX file is whole: its DCX directory (if it
// has one) and every page it lists, read through the codec's reader.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "dcx/directory.h"
#include "pcx/integrity.h"
#include "pcx/io.h"

namespace qx {

struct FileIntegrity {
    bool isDcx = false;
    uint32_t listed = 0;             // pages the directory lists (1 for a plain file)
    bool terminatorMissing = false;  // no 0 word ends the list before the first page's data
    uint64_t directoryEnd = 0;       // bytes the magic, the offsets and the terminator take
    // Pages whose offset is below the one before it in the list; the module's
    // own insertions and replacements make them, so they are not damage.
    std::vector<uint32_t> outOfOrder;
    // Byte ranges [first, second) that no listed page uses: the data of
    // replaced or deleted pages, or bytes between the directory and a page.
    // Not damage either.
    std::vector<std::pair<uint64_t, uint64_t>> unlisted;
    std::vector<PageIntegrity> pages;  // pages[i] is page i + 1
    std::vector<uint32_t> sameAs;      // sameAs[i]: the earlier page with page i + 1's offset, or 0

    bool whole() const;
};

// The directory's part of the reading, from its block alone: what an edit
// checks before it writes a directory, and what checkFile reads first.
struct DirectoryIntegrity {
    bool isDcx = false;
    uint32_t listed = 0;             // pages the directory lists (0 for a plain file)
    bool terminatorMissing = false;  // as FileIntegrity's
    uint64_t directoryEnd = 0;       // as FileIntegrity's
    std::vector<uint32_t> offsets;   // offsets[i]: page i + 1's
    // faults[i]: page i + 1's faults of its offset alone (past the end, inside
    // the directory, an earlier page's); sameAs[i] as FileIntegrity's.
    std::vector<uint32_t> faults;
    std::vector<uint32_t> sameAs;

    // Whether an edit may write this directory: it ends, and every page
    // lies past it, within the file, once.
    bool editable() const;
};

// Reads the directory in `dir` (the first DCX_DIRECTORY_SIZE bytes of a file
// `size` bytes long, a short file's followed by zeros).
DirectoryIntegrity checkDirectory(const DcxDirectory& dir, uint32_t size);

// Reads the directory of the file behind `in`, `size` bytes long, and scans
// every listed page, a page listed twice once. The reader's position is left
// anywhere.
FileIntegrity checkFile(const StreamReader& in, uint32_t size);

// checkFile in its three steps, for a host that scans the pages on several
// threads, each through a reader of its own: the directory is read, the
// pages that need it are scanned, in any order, and the results are put
// together. checkFile is these steps with the pages scanned in order.
// The working block that checkFile scans pages in.
constexpr uint32_t kScanBlock = 64 * 1024;
struct FileScan {
    uint32_t size = 0;
    bool isDcx = false;
    DirectoryIntegrity directory;     // of a DCX file
    std::vector<PageExtent> extents;  // each listed page's (one for a plain file)

    uint32_t pageCount() const { return static_cast<uint32_t>(extents.size()); }
    // Whether page i + 1 is scanned: not one listed before, nor one past the end.
    bool scanned(uint32_t i) const;
};
// Reads the directory (the first DCX_DIRECTORY_SIZE bytes, through `in`).
FileScan planScan(const StreamReader& in, uint32_t size);
// Scans page i + 1, one that scan.scanned(i) names; `buffer` as pcxCheckPage's.
PageIntegrity scanPage(const FileScan& scan, uint32_t i, const StreamReader& in, uint8_t* buffer,
                       uint32_t capacity);
// The file's reading from the directory and `scanned` (scanned[i] page i + 1's
// scan where scan.scanned(i), anything otherwise), which it takes from.
FileIntegrity assembleScan(const FileScan& scan, std::vector<PageIntegrity>& scanned);

}  // namespace qx
