/*
 * Runs the DCX page search over an open kernel file, lending it a directory block that lasts only
 * for the call.
 */
#include "dcx/directory.h"
#include "filter/internal.h"
#include "kernel/io.h"
#include "kernel/owners.h"

namespace qx {

int32_t locatePage(int32_t file, uint32_t page, PageExtent& extent) noexcept {
    KernelBlock block(DCX_DIRECTORY_SIZE);
    if (!block) return RESULT_NO_MEMORY;
    DcxDirectory dir(block.data());
    extent = dcxLocatePage(kernelReader(file), dir, page);
    return RESULT_SUCCESS;
}

}  // namespace qx
