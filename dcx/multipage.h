// multipage.h - adding a page to a multi-page file.
#pragma once

#include <cstdint>

#include "filter/qxpcx.h"

namespace qx {

// Opens (or creates) the request's file, enters the new page in its DCX
// directory, growing the directory area when needed, and writes the
// directory back. Returns RESULT_SUCCESS with `file` open and positioned at
// the end of the file, where the page is to be written; or a failure code,
// with nothing left open or allocated.
int32_t dcxPrepareSave(FilterSaveRequest& request, int32_t& file) noexcept;

// The growth step of dcxPrepareSave: moves the bytes from `first` (the first
// page's offset, below DCX_DIRECTORY_SIZE) to the end of the file up so that
// they start at DCX_DIRECTORY_SIZE, zeroes the gap, and sets `length` to the
// file's new length. RESULT_SUCCESS, or -1, -4, -5 or -7 from the step that
// failed, with nothing left allocated.
int32_t dcxGrowDirectory(int32_t file, uint32_t first, uint32_t& length) noexcept;

}  // namespace qx
