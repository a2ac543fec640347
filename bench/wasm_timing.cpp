// wasm_timing.cpp - the time the module alone takes to decode a page: fltLoad
// into one bitmap that the host allocates first, at the page's depth, so that
// neither a new block's page faults nor a copy-out are counted. Built into
// the wasm program and into the native qxpcx_decode_times, for the side by
// side figures of make web-times; the page itself does not use it.
#include <chrono>
#include <cstdint>

#include "abi/qxpcx.h"
#include "kernel/kernel.h"
#include "platform/host/bitmap.h"

#if defined(__EMSCRIPTEN__)
#include <emscripten/emscripten.h>
#define QXW_API extern "C" EMSCRIPTEN_KEEPALIVE
#else
#define QXW_API extern "C"
#endif

// The fastest of `repeats` decodes of page 1 of the file, in milliseconds;
// negative when the page cannot be probed, allocated or loaded.
QXW_API double qxw_time_decode(const char* path, int32_t repeats) {
    FileInfo info{};
    {
        const int32_t file = krnOpenFile(path, KRN_OPEN_BINARY, KRN_PERM_READ);
        if (file < 0) return -1;
        FilterInfoRequest req{};
        req.FileHandle = file;
        req.Info = &info;
        req.PageNumber = 1;
        const int32_t r = fltInfo(&req);
        krnCloseFile(file);
        if (r != RESULT_SUCCESS) return -1;
    }
    host::HostBitmap bitmap;
    if (!bitmap.allocate(info.Width, info.Height, info.BitsPerPixel)) return -1;
    double best = -1;
    for (int32_t i = 0; i < repeats; ++i) {
        FilterLoadRequest req{};
        req.FileName = path;
        req.Bitmap = bitmap.handle();
        req.ReceiveRow = host::hostReceiveRow;
        req.PageNumber = 1;
        req.ReadBufferSize = 1 << 16;
        const auto start = std::chrono::steady_clock::now();
        const int32_t r = fltLoad(&req);
        const auto stop = std::chrono::steady_clock::now();
        if (r != RESULT_SUCCESS) return -1;
        const double ms = std::chrono::duration<double, std::milli>(stop - start).count();
        if (best < 0 || ms < best) best = ms;
    }
    return best;
}
