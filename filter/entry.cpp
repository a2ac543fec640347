// entry.cpp - the module's exports. Each entry point is a C function around
// an operation of internal.h. The operations use no allocation or library
// call that can throw (all memory comes from the kernel), and are declared
// noexcept, so no exception can leave an entry point.
#include "abi/qxpcx.h"
#include "filter/dllmain.h"
#include "filter/internal.h"

extern "C" {

// The load and unload notification: the module has no start-up or shut-down
// work, so every reason is answered with 1.
#if defined(_WIN32)
BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD /*reason*/, LPVOID /*reserved*/) {
    return 1;
}
#else
QX_EXPORT int32_t QX_CALL DllMain(void* /*module*/, uint32_t /*reason*/, void* /*reserved*/) {
    return 1;
}
#endif

QX_EXPORT int32_t QX_CALL fltInfo(FilterInfoRequest* request) {
    return qx::pcxInfo(*request);
}

QX_EXPORT int32_t QX_CALL fltDeletePage(FilterDeleteRequest* request) {
    return qx::dcxDeletePage(*request);
}

QX_EXPORT int32_t QX_CALL fltSave(FilterSaveRequest* request) {
    return qx::pcxSave(*request);
}

QX_EXPORT int32_t QX_CALL fltLoad(FilterLoadRequest* request) {
    return qx::pcxLoad(*request);
}

}  // extern "C"
