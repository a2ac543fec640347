// The stand-in kernel's reason for a thread's last failed file service.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "kernel/kernel.h"
#include "platform/kernel/last_error.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(LastError, EachThreadKeepsTheReasonOfItsLastFailedCall) {
    const std::string dir = fixtures::makeTempDir("qxpcx-last-error");
    ASSERT_FALSE(dir.empty());
    krnClearLastError();
    EXPECT_EQ(krnLastError(), 0);
    EXPECT_LT(krnOpenFile((dir + "/missing").c_str(), 0x8000, KRN_PERM_READ), 0);
    EXPECT_EQ(krnLastError(), ENOENT);

    // A write to a file opened for reading only.
    const std::string name = dir + "/a";
    const int32_t made = krnOpenFile(name.c_str(), 0x8302, KRN_PERM_WRITE);
    ASSERT_GE(made, 0);
    krnCloseFile(made);
    const int32_t file = krnOpenFile(name.c_str(), 0x8000, KRN_PERM_READ);
    ASSERT_GE(file, 0);
    int32_t other = -1;
    std::thread([&] { other = krnLastError(); }).join();
    EXPECT_EQ(other, 0);
    const char byte = 1;
    EXPECT_LT(krnWriteFile(file, &byte, 1), 1);
    EXPECT_EQ(krnLastError(), EBADF);
    // A call that works leaves the last failure as it was.
    char back = 0;
    EXPECT_EQ(krnReadFile(file, &back, 1), 0);
    EXPECT_EQ(krnLastError(), EBADF);
    krnCloseFile(file);
    krnClearLastError();
    EXPECT_EQ(krnLastError(), 0);
    fixtures::removeTempDir(dir);
}

}  // namespace
