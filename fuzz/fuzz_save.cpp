// fltSave's multi-page path on an arbitrary existing file. Parameters
// (trailing 9 bytes):
//   0     bit 0 SAVEFLAG_APPEND_PAGE, bit 1 PAGEFLAG_REPLACE, bit 2
//         PAGEFLAG_INSERT; bit 3: QueryFileExists says the file is not
//         there; bit 4: memory pressure (the WorkBuffer only at 2048 bytes
//         or less)
//   1-4   PageNumber
//   5     the output depth: 1, 4, 8 or 24 by its low 2 bits
//   6     the width (1 to 64), 7 the height (0 to 7)
//   8     bit 0: a bottom-up bitmap; bit 1: a white, black palette
#include <cstring>

#include "abi/qxpcx.h"
#include "fuzz/fuzz.h"
#include "tests/support/test_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input input(data, size, 9);
    testkernel::Kernel& kernel = testkernel::Kernel::get();
    testhost::Host& host = testhost::Host::get();
    kernel.reset();
    host.reset();
    const uint8_t mode = input.u8(0);
    const std::vector<uint8_t>& before = input.file();
    kernel.putFile("out.dcx", before);
    if (mode & 0x10)
        kernel.failAllocIf([](uint32_t n) { return n > 2048 && n <= 32768 && n % 1024 == 0; });

    static constexpr int32_t depths[] = {1, 4, 8, 24};
    const int32_t depth = depths[input.u8(5) & 3];
    host.serve(testhost::makeImage(depth, 1 + input.u8(6) % 64, input.u8(7) % 8,
                                   [](int32_t x, int32_t y) { return uint32_t(x * 37 + y * 11); }));
    if (input.u8(8) & 1) host.bitmap.ViewPerspective = 2;
    if (input.u8(8) & 2) {
        host.image.palette[0] = {255, 255, 255, 0};
        host.image.palette[1] = {0, 0, 0, 0};
    }

    FilterSaveRequest request = host.request("out.dcx", depth);
    request.SaveFlags = (mode & 1) ? SAVEFLAG_APPEND_PAGE : 0;
    request.PageFlags = ((mode & 2) ? PAGEFLAG_REPLACE : 0) | ((mode & 4) ? PAGEFLAG_INSERT : 0);
    request.PageNumber = int32_t(input.u32(1));
    // Always the multi-page path: with no mode and no page above 1, append.
    if (!request.PageFlags && request.PageNumber <= 1) request.SaveFlags |= SAVEFLAG_APPEND_PAGE;
    const bool exists = !(mode & 8);
    request.QueryFileExists = exists ? testhost::Host::fileExists
                                     : [](const char*, int32_t* fileExists, int32_t) -> int32_t {
        *fileExists = 0;
        return 1;
    };
    const int32_t result = fltSave(&request);

    fuzz::requireOneOf(result, {RESULT_SUCCESS, RESULT_NO_MEMORY, RESULT_SEEK_FAILED,
                                RESULT_WRITE_FAILED, RESULT_READ_FAILED, RESULT_CREATE_FAILED});
    const std::vector<uint8_t> after = kernel.file("out.dcx");
    if (exists)
        fuzz::require(after.size() >= before.size(), "file made shorter", long(after.size()));
    // An offset that the growth's distance wraps past 2^32 (a damaged
    // directory) may wrap to 0 and end the list early; the listing is
    // checked for the other files.
    bool wraps = false;
    if (before.size() >= 4 && before[0] == 0xB1 && before[1] == 0x68 && before[2] == 0xDE &&
        before[3] == 0x3A)
        for (size_t i = 4; i + 4 <= before.size() && i < 4096; i += 4)
            wraps |= (uint32_t(before[i + 3]) << 24 | uint32_t(before[i + 2]) << 16) >= 0xFFFF0000u;
    if (result == RESULT_SUCCESS && !wraps) {
        // The directory lists a PCX header at or past the old end: the new page.
        fuzz::require(after.size() >= 8 + 128 && after[0] == 0xB1 && after[1] == 0x68,
                      "no directory");
        const size_t old = exists ? before.size() : 0;
        bool found = false;
        for (size_t i = 1; i <= 1023 && !found; ++i) {
            const uint32_t w = uint32_t(after[4 * i]) | uint32_t(after[4 * i + 1]) << 8 |
                               uint32_t(after[4 * i + 2]) << 16 | uint32_t(after[4 * i + 3]) << 24;
            if (w == 0) break;
            found = w >= old && uint64_t{w} + 128 <= after.size() && after[w] == 0x0A;
        }
        fuzz::require(found, "new page not listed");
    }
    fuzz::require(host.clean(), "conversion not released exactly once");
    fuzz::requireClean(kernel);
    return 0;
}
