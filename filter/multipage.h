// multipage.h - the I/O of adding a page to a multi-page file: the file
// opened or created, its directory read, edited (dcx/edit.h), grown when
// needed (dcx/growth.h) and written back.
#pragma once

#include <cstdint>

#include "abi/qxpcx.h"
#include "kernel/owners.h"

namespace qx {

struct PreparedPage {
    int32_t result;
    KernelFile file;  // open and at the end of the file on success, else closed
};

// Opens (or creates) the request's file and enters the new page in its DCX
// directory, growing the directory area when needed. On RESULT_SUCCESS the
// file is positioned at its end, where the page is to be written; on a
// failure nothing is left open or allocated.
PreparedPage prepareMultiPageSave(FilterSaveRequest& request) noexcept;

}  // namespace qx
