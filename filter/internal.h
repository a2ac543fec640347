// internal.h - the operations behind each entry point. The entry points in
// entry.cpp are thin C wrappers around these.
#pragma once

#include <cstdint>

#include "filter/qxpcx.h"

namespace qx {

int32_t pcxInfo(FilterInfoRequest& request) noexcept;          // pcx/probe.cpp
int32_t pcxLoad(FilterLoadRequest& request) noexcept;          // pcx/loader.cpp
int32_t pcxSave(FilterSaveRequest& request) noexcept;          // pcx/saver.cpp
int32_t dcxDeletePage(FilterDeleteRequest& request) noexcept;  // dcx/delete.cpp

}  // namespace qx
