// fltInfo on arbitrary file contents. Parameters (trailing 5 bytes): the page
// number (32 bits) and, in bit 0 of the last byte, OPTFLAG_COUNT_PAGES.
#include <cstring>

#include "abi/qxpcx.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input input(data, size, 5);
    testkernel::Kernel& kernel = testkernel::Kernel::get();
    kernel.reset();
    kernel.putFile("f", input.file());
    const int32_t handle = kernel.openForHost("f");

    FileInfo info;
    std::memset(&info, 0xEE, sizeof info);
    FilterOptions options{};
    options.OptionFlags = input.u8(4) & 1u;
    FilterInfoRequest request{};
    request.FileHandle = handle;
    request.Info = &info;
    request.PageNumber = input.u32(0);
    request.Options = (input.u8(4) & 2u) ? nullptr : &options;

    const int32_t result = fltInfo(&request);
    fuzz::requireOneOf(result, {RESULT_SUCCESS, RESULT_NOT_RECOGNISED, RESULT_BAD_FORMAT});
    fuzz::require(request.PageNumber == input.u32(0), "request written");
    if (result == RESULT_SUCCESS) {
        fuzz::require(info.PageNumber >= 1 && info.PageNumber <= 1023, "page found",
                      long(info.PageNumber));
        // Encoding 0 is the only one named otherwise (told here for a
        // single-page file, whose header is the file's first bytes).
        const bool stored = std::strcmp(info.Compression, "Uncompressed") == 0;
        fuzz::require(stored || std::strcmp(info.Compression, "Run Length") == 0,
                      "compression name");
        const std::vector<uint8_t>& file = input.file();
        if (file[0] == 0x0A) fuzz::require(stored == (file[2] == 0), "compression of Encoding");
    }
    if (result == RESULT_NOT_RECOGNISED) {
        FileInfo blank;
        std::memset(&blank, 0xEE, sizeof blank);
        fuzz::require(std::memcmp(&info, &blank, sizeof info) == 0, "FileInfo written on refusal");
    }
    kernel.close(handle);
    fuzz::requireClean(kernel);
    return 0;
}
