// growth.h - growing a short DCX directory area to the full block: the page
// data move up, through a borrowed reader and writer and a buffer of the
// caller's.
#pragma once

#include <cstdint>

#include "pcx/io.h"

namespace qx {

enum class DcxGrowth { Done, SeekFailed, ReadFailed, WriteFailed };

// Moves the bytes from `first` (the first page's offset, below
// DCX_DIRECTORY_SIZE) to the end of the file up so that they start at
// DCX_DIRECTORY_SIZE, and zeroes the gap, in pieces of `buffer`'s `capacity`
// bytes (at least 1). The file is first extended by the whole distance, in
// zeros; when that write comes up short, nothing has moved. Sets `length` to the file's new length.
// The reader and writer share one file and one position; every seek must land where asked and every
// write be whole.
DcxGrowth dcxGrowDirectory(const StreamReader& in, const StreamWriter& out, uint8_t* buffer,
                           uint32_t capacity, uint32_t first, uint32_t& length) noexcept;

}  // namespace qx
