// The host records as raw bytes, and DllMain.
#include <cstring>

#include "abi/qxpcx.h"
#include "filter/dllmain.h"
#include "tests/support/kernel_test.h"

namespace {

using fixtures::Bytes;
using fixtures::get32;
using fixtures::put32;

TEST(DllMain, AnswersOneForEveryReason) {
    for (uint32_t reason : {0u, 1u, 2u, 3u}) EXPECT_EQ(DllMain(nullptr, reason, nullptr), 1);
}

class RawRecords : public KernelTest {};

// A host that knows only the byte layout: the request and FileInfo are plain
// byte arrays with 32-bit values at their offsets.
TEST_F(RawRecords, InfoRequestAtItsOffsets) {
#if defined(__i386__)
    fixtures::Header h;
    h.size(101, 10).depth(1, 1);
    // All sixteen bits are set, so the 32-bit field at 0x4C must show the value sign-extended,
    // 0xFFFFFFFF and not 0x0000FFFF.
    h.hDpi = 0xFFFF;
    Bytes file = h.bytes();
    file.resize(200, 0);
    kernel.putFile("f", fixtures::dcx({file, file}, 4100));
    const int32_t handle = kernel.openForHost("f");

    // Four-byte alignment lets these arrays be passed off as records of 32-bit fields.
    alignas(4) uint8_t info[0x54];
    alignas(4) uint8_t options[0x480] = {};
    alignas(4) uint8_t request[0x440] = {};
    // The 0xEE fill marks what the probe leaves alone: the fields at 0x04 and 0x20 must still read
    // 0xEEEEEEEE afterwards, while the others checked below must be overwritten, zeros included.
    std::memset(info, 0xEE, sizeof info);
    auto put = [](uint8_t* rec, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) rec[at + i] = uint8_t(v >> (8 * i));
    };
    auto get = [](const uint8_t* rec, size_t at) {
        return uint32_t(rec[at]) | uint32_t(rec[at + 1]) << 8 | uint32_t(rec[at + 2]) << 16 |
               uint32_t(rec[at + 3]) << 24;
    };
    put(options, 0x47C, OPTFLAG_COUNT_PAGES);
    put(request, 0x04, uint32_t(handle));
    // Pointers are stored as 32-bit values, which works only where a pointer has four bytes; hence
    // the guard on __i386__.
    put(request, 0x08, uint32_t(reinterpret_cast<uintptr_t>(info)));
    put(request, 0x1C, 2);
    put(request, 0x43C, uint32_t(reinterpret_cast<uintptr_t>(options)));

    ASSERT_EQ(fltInfo(reinterpret_cast<FilterInfoRequest*>(request)), RESULT_SUCCESS);
    EXPECT_EQ(get(info, 0x00), 1u);
    EXPECT_EQ(get(info, 0x04), 0xEEEEEEEEu);
    EXPECT_EQ(get(info, 0x14), 101u);
    EXPECT_EQ(get(info, 0x18), 10u);
    EXPECT_EQ(get(info, 0x1C), 1u);
    EXPECT_EQ(get(info, 0x20), 0xEEEEEEEEu);
    // Rows are padded to 32 bits: (101 + 31) / 32 * 4 = 16 bytes, and 10 rows make 160.
    EXPECT_EQ(get(info, 0x24), 160u);
    // Eleven bytes take in the zero that ends the ten characters.
    EXPECT_EQ(std::memcmp(info + 0x28, "Run Length", 11), 0);
    EXPECT_EQ(get(info, 0x3C), 0u);
    EXPECT_EQ(get(info, 0x40), 0u);
    EXPECT_EQ(get(info, 0x44), 2u);
    EXPECT_EQ(get(info, 0x48), 2u);
    EXPECT_EQ(get(info, 0x4C), 0xFFFFFFFFu);
    EXPECT_EQ(get(info, 0x50), 72u);
    krnCloseFile(handle);
#else
    GTEST_SKIP() << "the byte layout is that of 32-bit targets";
#endif
}

}  // namespace
