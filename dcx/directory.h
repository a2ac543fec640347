// directory.h - the DCX directory block and the page locator.
#pragma once

#include <cstdint>

#include "pcx/io.h"
#include "pcx/page.h"

namespace qx {

constexpr uint32_t DCX_MAGIC = 0x3ADE68B1u;
constexpr uint32_t DCX_MAX_PAGES = 1023;
constexpr uint32_t DCX_DIRECTORY_SIZE = 4100;  // magic and 1024 offset words
constexpr uint32_t kDcxDirectoryWords = DCX_DIRECTORY_SIZE / 4;

// The first DCX_DIRECTORY_SIZE bytes of a file: word 0 the magic, word i the
// offset of page i, the list ending at the first 0 word. A view over the
// caller's DCX_DIRECTORY_SIZE bytes, which it neither owns nor frees.
class DcxDirectory {
  public:
    explicit DcxDirectory(uint8_t* bytes) noexcept : bytes_(bytes) {}

    // Seeks to 0 (unexamined: a missed seek reads as no directory), clears
    // the block and reads it. A short file reads as its bytes followed by
    // zeros. Returns what the read returned.
    int32_t read(const StreamReader& in) noexcept;
    void clear() noexcept;

    uint32_t word(uint32_t i) const noexcept;
    void setWord(uint32_t i, uint32_t value) noexcept;
    bool isDcx() const noexcept { return word(0) == DCX_MAGIC; }
    // Non-zero words from word 1 on, up to the first 0 word, at most 1023.
    uint32_t pageCount() const noexcept;
    const uint8_t* bytes() const noexcept { return bytes_; }

  private:
    uint8_t* bytes_;
};

// Locates page `page` (1-based, taken as unsigned and clamped to 1..1023) of
// a file, reading its directory into `dir`. Leaves the reader at the file's
// end: one directory read, then one seek to the end.
PageExtent dcxLocatePage(const StreamReader& in, DcxDirectory& dir, uint32_t page) noexcept;

// The bounds of every listed page of a file whose directory `dir` holds,
// `length` bytes long: page i (1-based) as dcxLocatePage gives it. Returns
// the page count (1 for a file that is no DCX file); `extents` needs room
// for DCX_MAX_PAGES.
uint32_t dcxPageExtents(const DcxDirectory& dir, uint32_t length, PageExtent* extents) noexcept;

}  // namespace qx
