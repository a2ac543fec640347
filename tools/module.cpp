// module.cpp - dlopen of QXPCX10N, or LoadLibrary on Windows.
#include "tools/module.h"

#include <stdexcept>

#include "platform/host/convert.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace qxtool {
namespace {

#if defined(_WIN32)
// Both branches of this conditional define the same module name and the same four functions, so
// bind and Module below are written once and carry the handle as a plain void pointer. A change to
// one of these signatures has to be made in both branches.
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
// Reads the calling thread's last error, which later system calls may replace, so it only has
// meaning straight after openLibrary has failed.
std::string loaderError() {
    return "LoadLibrary failed with error " + std::to_string(GetLastError());
}
#else
// What the first attempt, by the bare name, said: the one worth reporting.
std::string& firstError() {
    // Filled by openLibrary and read by loaderError once the fallback places have failed too.
    // Asking dlerror at that point would tell of the last place tried instead.
    static std::string error;
    return error;
}
// Found by the system's loader through the tool's run path: beside the tool
// when built, in the library folder when installed. Where the loader does
// not see the tool's run path (a sanitizer's runtime intercepts dlopen and
// becomes the caller), the same two places are tried by name.
constexpr const char* kModuleName = "QXPCX10N.so";
void* openLibrary() {
    // RTLD_NOW resolves the module's undefined symbols during the load, so a missing dependency
    // fails here and not in the middle of a later call. RTLD_LOCAL keeps its symbols from serving
    // libraries loaded afterwards.
    if (void* h = dlopen(kModuleName, RTLD_NOW | RTLD_LOCAL)) return h;
    // The text belongs to the loader and may be overwritten by the next dlopen, so it is copied
    // before the fallbacks run.
    const char* e = dlerror();
    firstError() = e ? e : "unknown error";
    char self[4096];
    // readlink adds no terminating zero, which is why the string below is built from the returned
    // length. On failure the first error stands.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return nullptr;
    std::string dir(self, size_t(n));
    // Keeps everything up to the last slash: "/usr/bin/qxpcx" becomes "/usr/bin/".
    dir.erase(dir.rfind('/') + 1);
    // With an install folder of "lib", "/usr/bin/" gives "/usr/bin/" and then "/usr/bin/../lib/".
    // The macro has to be a string literal, since it is joined to its neighbours at compile time.
    for (const std::string& place : {dir, dir + "../" QXPCX_INSTALL_LIBDIR "/"})
        if (void* h = dlopen((place + kModuleName).c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    return nullptr;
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
    // The cast takes its type from the slot, so nothing checks that the exported function really
    // has that signature. A symbol that is not found leaves the slot null.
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
    // Only fltInfo is required; callers have to test the other three pointers before using them.
    // The destructor does not run when a constructor throws, so the library is closed here first.
    if (!info) {
        closeLibrary(handle_);
        throw std::runtime_error(std::string("the module ") + kModuleName +
                                 " does not export fltInfo");
    }
}

Module::~Module() {
    // The entry points point into the library, so no copy of them may be called after this.
    closeLibrary(handle_);
}

std::string resultText(int32_t result, Call call) {
    // Meanings that belong to one entry point come first.
    static const struct {
        int32_t code;
        Call call;
        const char* meaning;
    } kSpecific[] = {
        {RESULT_BAD_FORMAT, Call::Save,
         "the picture does not fit a PCX page (1 to 32768 pixels wide and high)"},
        {RESULT_BAD_FORMAT, Call::Info, "the page's planes and bits per plane are not a PCX depth"},
        {RESULT_WRITE_FAILED, Call::Save,
         "the file could not be written, or the DCX directory is full"},
        {RESULT_BAD_PAGE, Call::Delete, "no such page, or the DCX directory is full"},
        {RESULT_NO_MEMORY, Call::Load, "not enough memory, or the page is too large"},
    };
    static const struct {
        int32_t code;
        const char* name;
        const char* meaning;
    } kResults[] = {
        {RESULT_SUCCESS, "RESULT_SUCCESS", "success"},
        {RESULT_NOT_RECOGNISED, "RESULT_NOT_RECOGNISED", "not a PCX or DCX page"},
        {RESULT_NO_MEMORY, "RESULT_NO_MEMORY", "not enough memory"},
        {RESULT_SEEK_FAILED, "RESULT_SEEK_FAILED", "a seek in the file failed"},
        {RESULT_WRITE_FAILED, "RESULT_WRITE_FAILED", "the file could not be written"},
        {RESULT_READ_FAILED, "RESULT_READ_FAILED", "the file could not be read"},
        {RESULT_NO_FILE_NAME, "RESULT_NO_FILE_NAME", "no file name"},
        {RESULT_BAD_FORMAT, "RESULT_BAD_FORMAT", "not a PCX page, or its header is short"},
        {RESULT_OPEN_FAILED, "RESULT_OPEN_FAILED", "the file could not be opened"},
        {RESULT_CREATE_FAILED, "RESULT_CREATE_FAILED", "the file could not be created"},
        {RESULT_BAD_BITS_PER_PIXEL, "RESULT_BAD_BITS_PER_PIXEL", "bits per pixel not supported"},
        {RESULT_BAD_PAGE, "RESULT_BAD_PAGE", "no such page"},
        {RESULT_NOT_MULTIPAGE, "RESULT_NOT_MULTIPAGE", "not a DCX file of two or more pages"},
    };
    // This table decides whether a code is known, and kSpecific only replaces the meaning. A new
    // code listed in kSpecific alone would never be found. RESULT_BAD_PAGE, for example, reads "no
    // such page" except from Call::Delete, which adds the full directory.
    for (const auto& r : kResults) {
        if (r.code != result) continue;
        const char* meaning = r.meaning;
        for (const auto& s : kSpecific)
            if (s.code == result && s.call == call) meaning = s.meaning;
        return std::string(r.name) + " (" + std::to_string(result) + "): " + meaning;
    }
    if (const char* host = host::hostResultText(result))
        return "host result " + std::to_string(result) + ": " + host;
    return "result " + std::to_string(result);
}

}  // namespace qxtool
