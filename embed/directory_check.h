// directory_check.h - the check an edit makes of a DCX directory before it
// hands the file to the module: the module's rules write a directory they
// read, so an edit of one that is damaged (no terminator, a page inside the
// directory, past the end, or listed twice) would write its terminator or
// its new entries over page data. Such a directory is refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxembed {

// What is wrong with the directory of a file `size` bytes long whose first
// 4100 bytes (fewer when the file is shorter) are `head`, in words ("the
// directory has no 0 word to end its list of 5 pages before the page data;
// page 5: its offset 9999 is past the end of the file"); empty when an edit
// may write it, or when the file is no DCX file.
std::string directoryDamage(const std::vector<uint8_t>& head, uint64_t size);

// The same of the file at `path`; false, with errno set, when it cannot be
// read.
bool directoryDamageOf(const std::string& path, std::string& damage);

}  // namespace qxembed
