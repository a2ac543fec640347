// module.h - the filter module, loaded at run time by its library name
// through the system's loader, as a host loads it; and the texts of its
// results.
#pragma once

#include <cstdint>
#include <string>

#include "abi/qxpcx.h"

namespace qxembed {

class Module {
  public:
    // Loads QXPCX10N; throws std::runtime_error when it cannot be loaded or
    // lacks fltInfo.
    Module();
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // The entry points; null when this module does not export one.
    decltype(&fltInfo) info = nullptr;
    decltype(&fltLoad) load = nullptr;
    decltype(&fltSave) save = nullptr;
    decltype(&fltDeletePage) deletePage = nullptr;

  private:
    void* handle_ = nullptr;
};

// The module, loaded on first use and kept for the life of the process;
// null when it could not be loaded, with the reason in moduleError().
Module* sharedModule() noexcept;
const char* moduleError() noexcept;

}  // namespace qxembed
