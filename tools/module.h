// module.h - the filter module, loaded at run time by its library name
// through the system's loader, as a host loads it.
#pragma once

#include <string>

#include "filter/qxpcx.h"

namespace qxtool {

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

// The entry point a result came from: some codes mean different things.
enum class Call { Info, Load, Save, Delete };

// "RESULT_BAD_FORMAT (-9): not a PCX page, or its header is short", and the
// same for the host's own failure values.
std::string resultText(int32_t result, Call call);

}  // namespace qxtool
