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

}  // namespace qx
