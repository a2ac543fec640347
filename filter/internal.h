// internal.h - the operations behind each entry point. The entry points in
// entry.cpp are thin C wrappers around these.
#pragma once

#include <cstdint>

#include "abi/qxpcx.h"
#include "pcx/page.h"

namespace qx {

int32_t pcxInfo(FilterInfoRequest& request) noexcept;          // filter/probe.cpp
int32_t pcxLoad(FilterLoadRequest& request) noexcept;          // filter/load.cpp
int32_t pcxSave(FilterSaveRequest& request) noexcept;          // filter/save.cpp
int32_t dcxDeletePage(FilterDeleteRequest& request) noexcept;  // filter/delete.cpp

// The load and the save by a given path of the codec (pcx/paths.h), so that
// the benchmark can time each path through the whole operation; pcxLoad and
// pcxSave run the path that pcxChoosePath picks.
struct CodecPath;
int32_t pcxLoadBy(FilterLoadRequest& request, const CodecPath& path) noexcept;
int32_t pcxSaveBy(FilterSaveRequest& request, const CodecPath& path) noexcept;

// Locates page `page` of an open kernel file (see dcxLocatePage) with a
// directory block from the kernel, freed before the return. RESULT_SUCCESS,
// or RESULT_NO_MEMORY without touching `extent` or the file.
int32_t locatePage(int32_t file, uint32_t page, PageExtent& extent) noexcept;  // filter/locate.cpp

}  // namespace qx
