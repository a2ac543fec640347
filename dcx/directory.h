// directory.h - the DCX directory block and the page locator.
#pragma once

#include <cstdint>

#include "kernel/owners.h"

namespace qx {

constexpr uint32_t DCX_MAGIC = 0x3ADE68B1u;
constexpr uint32_t DCX_MAX_PAGES = 1023;
constexpr uint32_t DCX_DIRECTORY_SIZE = 4100;  // magic and 1024 offset words
constexpr uint32_t kDcxDirectoryWords = DCX_DIRECTORY_SIZE / 4;

// The first DCX_DIRECTORY_SIZE bytes of a file: word 0 the magic, word i the
// offset of page i, the list ending at the first 0 word.
class DcxDirectory {
  public:
    // Allocates the block through the kernel; check ok() before use.
    DcxDirectory() : block_(DCX_DIRECTORY_SIZE) {}
    bool ok() const { return static_cast<bool>(block_); }

    // Seeks to 0, clears the block and reads it. A short file reads as its
    // bytes followed by zeros. Returns what krnReadFile returned.
    int32_t read(int32_t file);
    void clear();

    uint32_t word(uint32_t i) const;
    void setWord(uint32_t i, uint32_t value);
    bool isDcx() const { return word(0) == DCX_MAGIC; }
    // Non-zero words from word 1 on, up to the first 0 word, at most 1023.
    uint32_t pageCount() const;
    const uint8_t* bytes() const { return block_.data(); }

  private:
    KernelBlock block_;
};

struct PageExtent {
    uint32_t StartOffset;
    uint32_t EndOffset;        // exclusive
    uint32_t PageFound;        // 0 for a DCX file that lists no page
    bool InDirectory = false;  // the file is a DCX file, whose directory lists the page
};

// Locates page `page` (1-based, taken as unsigned and clamped to 1..1023) of
// an open file. Returns RESULT_SUCCESS, or RESULT_NO_MEMORY without touching
// `extent` or the file. Leaves the file positioned at its end.
int32_t dcxLocatePage(int32_t file, uint32_t page, PageExtent& extent);

}  // namespace qx
