// js_reader.cpp - open files whose bytes the page's worker holds as
// JavaScript arrays, read through the embedding library's reader interface.
// The worker keeps each opened file once, in the array it was handed, and
// lets it go at the close; nothing of it is copied into the wasm memory but
// what a call reads. (Bytes in the wasm memory would stay there: the memory
// never shrinks, so a closed file's room would be held until the tab
// closes.)
#include <emscripten.h>

#include <cstddef>
#include <cstdint>

#include "embed/qxpcx_embed.h"

// Copies up to `count` bytes of file `id` from `offset` to `buffer`: the
// worker's Module.qxwRead, which answers how many, or -1 when the file is
// gone.
EM_JS(int32_t, qxw_js_read, (int32_t id, double offset, uint8_t* buffer, int32_t count),
      { return Module.qxwRead(id, offset, buffer, count); });

namespace {

int64_t readJs(void* user, uint64_t offset, void* buffer, size_t count) {
    const int32_t id = static_cast<int32_t>(reinterpret_cast<intptr_t>(user));
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
        const size_t step = count - done < (size_t{1} << 30) ? count - done : size_t{1} << 30;
        const int32_t got = qxw_js_read(id, static_cast<double>(offset + done), out + done,
                                        static_cast<int32_t>(step));
        if (got < 0) return -1;
        done += static_cast<size_t>(got);
        if (static_cast<size_t>(got) < step) break;
    }
    return static_cast<int64_t>(done);
}

}  // namespace

// Opens the worker's file `id` of `size` bytes (a double: JavaScript has no
// 64-bit integers to hand over).
extern "C" EMSCRIPTEN_KEEPALIVE qxpcx_result qxw_open_js(int32_t id, double size,
                                                         qxpcx_file** file) {
    return qxpcx_open_reader(readJs, reinterpret_cast<void*>(static_cast<intptr_t>(id)),
                             static_cast<uint64_t>(size), file);
}
