// fltDeletePage on arbitrary file contents. Parameters (trailing 4 bytes):
// the PageNumber.
#include "abi/qxpcx.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input input(data, size, 4);
    testkernel::Kernel& kernel = testkernel::Kernel::get();
    kernel.reset();
    kernel.putFile("f.dcx", input.file());
    FilterDeleteRequest request{"f.dcx", int32_t(input.u32(0))};
    const int32_t result = fltDeletePage(&request);

    fuzz::requireOneOf(result, {RESULT_SUCCESS, RESULT_NOT_MULTIPAGE, RESULT_BAD_PAGE});
    fuzz::require(request.PageNumber == int32_t(input.u32(0)), "request written");
    const std::vector<uint8_t> after = kernel.file("f.dcx");
    const std::vector<uint8_t>& before = input.file();
    // The file keeps its length, except that a file shorter than the
    // directory it is taken to hold grows to the bytes written back.
    fuzz::require(
        after.size() == before.size() ||
            (result == RESULT_SUCCESS && after.size() > before.size() && after.size() <= 4100),
        "file length changed", long(after.size()));
    // Only the directory block may change, and only on success.
    const size_t kept = result == RESULT_SUCCESS ? 4100 : 0;
    for (size_t i = kept; i < before.size(); ++i)
        if (after[i] != before[i]) fuzz::fail("byte changed outside the directory", long(i));
    fuzz::requireClean(kernel);
    return 0;
}
