// fuzz.h - what the fuzz targets share: an input split into file contents
// and trailing parameter bytes, and the checks every run ends with.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "tests/support/test_kernel.h"

namespace fuzz {

// The last `paramBytes` bytes of the input choose the request's parameters;
// the bytes before them are the file. A shorter input is all file, with
// every parameter 0, so a plain image file is a useful input as it stands.
class Input {
  public:
    Input(const uint8_t* data, size_t size, size_t paramBytes) {
        if (size >= paramBytes) {
            file_.assign(data, data + size - paramBytes);
            params_.assign(data + size - paramBytes, data + size);
        } else {
            file_.assign(data, data + size);
            params_.assign(paramBytes, 0);
        }
    }
    const std::vector<uint8_t>& file() const { return file_; }
    uint8_t u8(size_t at) const { return params_[at]; }
    uint16_t u16(size_t at) const { return uint16_t(params_[at] | params_[at + 1] << 8); }
    uint32_t u32(size_t at) const { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; }

  private:
    std::vector<uint8_t> file_, params_;
};

[[noreturn]] inline void fail(const char* what, long value = 0) {
    std::fprintf(stderr, "fuzz: %s (%ld)\n", what, value);
    std::abort();
}

inline void require(bool holds, const char* what, long value = 0) {
    if (!holds) fail(what, value);
}

// Nothing left allocated or open, nothing released twice or unknown.
inline void requireClean(const testkernel::Kernel& kernel) {
    for (const std::string& v : kernel.violations()) std::fprintf(stderr, "fuzz: %s\n", v.c_str());
    require(kernel.violations().empty(), "kernel misused");
    require(kernel.liveBlocks() == 0, "blocks left allocated", long(kernel.liveBlocks()));
    require(kernel.openFiles() == 0, "files left open", long(kernel.openFiles()));
}

inline void requireOneOf(int32_t result, std::initializer_list<int32_t> allowed) {
    for (int32_t a : allowed)
        if (result == a) return;
    fail("unexpected result", result);
}

}  // namespace fuzz
