// module.cpp - dlopen of QXPCX10N, or LoadLibrary on Windows.
#include "embed/module.h"

#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace qxembed {
namespace {

#if defined(_WIN32)
constexpr const char* kModuleName = "QXPCX10N.dll";
void* openLibrary() {
    return reinterpret_cast<void*>(LoadLibraryA(kModuleName));
}
void* symbol(void* h, const char* name) {
    return reinterpret_cast<void*>(reinterpret_cast<void (*)()>(GetProcAddress(HMODULE(h), name)));
}
void closeLibrary(void* h) {
    FreeLibrary(HMODULE(h));
}
std::string loaderError() {
    return "LoadLibrary failed with error " + std::to_string(GetLastError());
}
#else
// What the first attempt, by the bare name, said: the one worth reporting.
std::string& firstError() {
    static std::string error;
    return error;
}
// Found by the system's loader through this library's run path: beside it,
// as built and as installed. Where the loader does not see that run path (a
// sanitizer's runtime intercepts dlopen and becomes the caller), the folder
// this library was loaded from is tried by name.
constexpr const char* kModuleName = "QXPCX10N.so";
void* openLibrary() {
    if (void* h = dlopen(kModuleName, RTLD_NOW | RTLD_LOCAL)) return h;
    const char* e = dlerror();
    firstError() = e ? e : "unknown error";
    Dl_info self{};
    if (!dladdr(reinterpret_cast<void*>(&firstError), &self) || !self.dli_fname) return nullptr;
    std::string dir = self.dli_fname;
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return nullptr;
    dir.erase(slash + 1);
    return dlopen((dir + kModuleName).c_str(), RTLD_NOW | RTLD_LOCAL);
}
void* symbol(void* h, const char* name) {
    return dlsym(h, name);
}
void closeLibrary(void* h) {
    dlclose(h);
}
std::string loaderError() {
    return firstError();
}
#endif

template <typename F>
void bind(void* h, const char* name, F& slot) {
    slot = reinterpret_cast<F>(symbol(h, name));
}

}  // namespace

Module::Module() {
    handle_ = openLibrary();
    if (!handle_)
        throw std::runtime_error(std::string("cannot load the module ") + kModuleName + ": " +
                                 loaderError());
    bind(handle_, "fltInfo", info);
    bind(handle_, "fltLoad", load);
    bind(handle_, "fltSave", save);
    bind(handle_, "fltDeletePage", deletePage);
    if (!info) {
        closeLibrary(handle_);
        throw std::runtime_error(std::string("the module ") + kModuleName +
                                 " does not export fltInfo");
    }
}

Module::~Module() {
    closeLibrary(handle_);
}

namespace {
std::string& loadError() {
    static std::string error;
    return error;
}
}  // namespace

Module* sharedModule() noexcept {
    // Loaded once, by whichever thread comes first; a failure is kept too.
    static Module* const module = []() -> Module* {
        try {
            return new Module();
        } catch (const std::exception& e) {
            try {
                loadError() = e.what();
            } catch (...) {
            }
            return nullptr;
        }
    }();
    return module;
}

const char* moduleError() noexcept {
    return loadError().c_str();
}

}  // namespace qxembed
