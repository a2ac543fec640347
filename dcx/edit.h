// edit.h - the edits of a DCX directory, as pure functions over a
// DcxDirectory already read: entering a new page (append, insert, replace)
// and removing one. They do no I/O; the operations read and write the block
// around them and move page data when the entry asks for it.
#pragma once

#include <cstdint>

#include "dcx/directory.h"

namespace qx {

// The offset of the first page in the file: the smallest listed offset, 8
// (just past the magic and the terminator) for a DCX file that lists none.
uint32_t dcxFirstPageOffset(const DcxDirectory& dir) noexcept;

// The bytes of the directory that entering a page writes when `count` pages
// are listed before it: the magic, the offsets and the terminator. The
// directory must grow when the first page starts below them.
constexpr uint32_t dcxEntryBytes(uint32_t count, bool replace) {
    return 4 * count + (replace ? 8 : 12);
}

// What entering a page will do, decided before the file is touched.
struct DcxEntry {
    enum class Check { Ready, Full, WouldWrap };
    Check check;
    bool listed;        // the page number is within the list: the mode asked for stands
    bool replace;       // the entry replaces page `page`'s offset
    bool insert;        // the entry is inserted before page `page`
    uint32_t count;     // pages listed before the edit
    uint32_t first;     // where the first page starts (8 for a DCX file that lists none)
    uint32_t needed;    // bytes of the directory to write: magic, offsets, terminator
    bool grow;          // the directory area is shorter than `needed`: page data move up
    uint32_t distance;  // how far they move (to DCX_DIRECTORY_SIZE)
};

// Plans entering page `page` (1 or more) of a file `size` bytes long whose
// first DCX_DIRECTORY_SIZE bytes `dir` holds. A file without the magic is
// taken as one page at offset 0 (none when empty) and `dir` is cleared.
// `replace` and `insert` are the modes asked for; both drop when the page is
// not listed, and replace wins over insert. Full: 1023 pages and no
// replacement. WouldWrap: the growth would carry a listed offset past 4 GiB.
DcxEntry dcxPlanEntry(DcxDirectory& dir, uint32_t size, uint32_t page, bool replace,
                      bool insert) noexcept;

// Enters the page as planned (a Ready plan), once the growth, if any, has
// made the file `length` bytes long: the listed offsets moved up by the
// growth's distance, the new page's offset set at the end of the file (and
// not inside the directory), the magic set. Returns the new page's offset.
uint32_t dcxApplyEntry(DcxDirectory& dir, const DcxEntry& plan, uint32_t page,
                       uint32_t length) noexcept;

// The page a multi-page save enters for the number it was given: a number
// below 1 is page 1.
constexpr int32_t dcxEntryPage(int32_t page) {
    return page < 1 ? 1 : page;
}

// What an edit can overwrite of the file as it was before it: nothing (an
// empty file), the directory block [0, DCX_DIRECTORY_SIZE) cut to the file,
// or the whole file (a growth of the directory area moves every byte from
// the first page on). Everything an edit writes past the old end is new.
enum class DcxReach { Nothing, Directory, WholeFile };

// The reach of `saves` entries, one after another, made as dcxPlanEntry
// plans each (replace or insert as asked, from page `page` as given to the
// save), into a file `size` bytes long whose first DCX_DIRECTORY_SIZE bytes
// `dir` holds. An entry the plan refuses (a full directory) writes nothing.
DcxReach dcxEntriesReach(const DcxDirectory& dir, uint32_t size, int32_t page, bool replace,
                         bool insert, uint32_t saves) noexcept;

// The reach of page removals from such a file: its directory block.
DcxReach dcxRemovalReach(uint32_t size) noexcept;

// Page number -1 in a removal: the last page.
constexpr int32_t kDcxLastPage = -1;

struct DcxRemoval {
    enum class Check { Removed, NotMultiPage, BadPage };
    Check check;
    uint32_t bytes;  // bytes of the directory to write back when removed
};

// Removes page `page` (1-based, or kDcxLastPage) from a DCX directory: the
// entries after it and the terminator move down one word. NotMultiPage for a
// file without the magic or with fewer than 2 pages; BadPage for a page not
// listed, and for a full directory of 1023 pages, whose end has no
// terminator to move.
DcxRemoval dcxRemoveEntry(DcxDirectory& dir, int32_t page) noexcept;

// The same edit, a full directory of 1023 pages included (for a host that
// performs that one case itself): there the entries after the page move
// down one word and word 1023, which held the last offset, becomes the
// terminator; the bytes to write back are 4 x 1023 + 4, so word 1024, the
// full list's terminator, is neither read nor written. Any other directory
// comes out as dcxRemoveEntry leaves it.
DcxRemoval dcxRemoveEntryEvenFull(DcxDirectory& dir, int32_t page) noexcept;

}  // namespace qx
