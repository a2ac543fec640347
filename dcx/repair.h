// repair.h - a DCX directory rebuilt from the pages found in a file: which
// pages a repaired file lists, in which order, and the bytes of each it
// takes; then the repaired file itself, written through a writer.
//
// What counts as a page: first the entries of the directory that still
// stand for one (an offset inside the file, past the directory, at a PCX
// header of a known layout, listed once). Where no entry stands, the
// directory is lost and every page a scan of the file finds is kept, in
// file order. Where some entries stand and others are lost (a 0 word, an
// offset past the end, or at no header), the scan looks in the bytes that
// no standing page takes: when it finds exactly as many pages as entries
// were lost, they take the lost entries' places in file order; otherwise
// they are reported and not kept, since the bytes of a deleted page stay in
// the file and are found as well. `scan` keeps every page found.
//
// A page found by the scan has a plausible header (manufacturer 0x0A, a
// version the probe knows, encoding 0 or 1, a known layout, a window from
// 0, 0, a plane-row length its width needs or a little more) and data that
// the integrity reading takes to their last row, or to the file's end (a
// cut page). The scan skips the bytes of every page it takes, so that it
// does not look for headers inside page data, and its work is bounded by a
// multiple of the file's size.
#pragma once

#include <cstdint>
#include <vector>

#include "pcx/integrity.h"
#include "pcx/io.h"

namespace qx {

// Why an entry of the old directory is not a page of the repaired file.
enum class EntryLoss : uint8_t {
    Zero,         // a 0 word inside the list, which ended it early
    PastEnd,      // its offset is at or past the end of the file
    InDirectory,  // its offset lies inside the directory
    Repeated,     // an earlier entry holds the same offset (sameAs)
    NoPage,       // no PCX page there (page: its header's faults)
    InPageData,   // the word lies in page data: no 0 word ends the list before them
    Damaged,      // a damaged page, left out as asked (page: its faults)
};

struct RepairEntry {
    uint32_t index = 0;  // its word: page `index` of the old list
    uint32_t value = 0;  // the offset it holds
    EntryLoss loss = EntryLoss::Zero;
    uint32_t sameAs = 0;  // Repeated: the earlier entry
    PageIntegrity page;   // NoPage, Damaged: as the integrity reading found it
};

struct RepairPage {
    uint32_t start = 0;  // its header's offset in the old file
    uint32_t entry = 0;  // the old entry that listed it; 0 when the scan found it
    uint32_t slot = 0;   // found: the lost entry whose place it takes (0: none)
    // As the integrity reading finds it, bounded as the repaired file's
    // directory bounds it.
    PageIntegrity page;
    // The bytes it takes: [start, copyEnd), then, when its 256-colour
    // trailer stands apart from its data, the 769 bytes from `trailer`.
    uint32_t copyEnd = 0;
    uint32_t trailer = 0;
    uint64_t bytes() const;
};

struct RepairOptions {
    bool scan = false;         // keep every page found, listed or not
    bool dropDamaged = false;  // leave out pages that are not whole (a cut last page)
};

struct RepairPlan {
    bool magic = false;          // word 0 is the DCX magic
    bool plainPcx = false;       // no magic and a PCX page at 0: a PCX file, nothing to repair
    bool directoryLost = false;  // no entry stands for a page
    uint32_t listed = 0;         // the entries the directory lists as readers take it
    std::vector<RepairEntry> dropped;  // the entries that are not pages of the repaired file
    std::vector<RepairPage> pages;     // the repaired file's pages, in order
    std::vector<RepairPage> unkept;    // found by the scan and not kept
    std::vector<RepairPage> damaged;   // found by the scan, damaged, left out as asked
    bool scanStopped = false;          // the scan's work ran out at scanStoppedAt
    uint32_t scanStoppedAt = 0;

    // The repaired file's size: the 4100-byte directory and every page.
    uint64_t size() const;
};

// Plans the repair of the file behind `in`, `size` bytes long. The
// reader's position is left anywhere.
RepairPlan dcxPlanRepair(const StreamReader& in, uint32_t size, const RepairOptions& options);

// Writes the repaired file of `plan` to `out`: a full directory block
// listing its pages, then each page's bytes read from `in` through `buffer`
// (`capacity` bytes, at least 1). False when a read comes up short, a write
// fails, or the file would pass 4 GiB.
bool dcxWriteRepair(const StreamReader& in, const RepairPlan& plan, const StreamWriter& out,
                    uint8_t* buffer, uint32_t capacity);

}  // namespace qx
