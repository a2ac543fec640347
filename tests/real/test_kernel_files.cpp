// The stand-in kernel's files of memory and of readers: read and sought as
// the same bytes in a file of the system are, known by the address of their
// name alone, and read-only.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "platform/kernel/last_error.h"
#include "platform/kernel/sources.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int32_t kRead = KRN_OPEN_BINARY;

std::vector<uint8_t> someBytes(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(i * 7 + 3);
    return out;
}

// What a series of seeks and reads gives on a handle.
std::vector<int64_t> walk(int32_t file) {
    struct Step {
        uint32_t offset;
        int32_t origin;
        uint32_t count;
    };
    const uint32_t back = uint32_t(-769), far = uint32_t(-100000);
    const Step steps[] = {{0, KRN_SEEK_SET, 10},   {5, KRN_SEEK_SET, 3000},
                          {0, KRN_SEEK_END, 4},    {back, KRN_SEEK_END, 800},
                          {far, KRN_SEEK_END, 4},  {2990, KRN_SEEK_SET, 100},
                          {9000, KRN_SEEK_SET, 4}, {uint32_t(-1), KRN_SEEK_SET, 4}};
    std::vector<int64_t> out;
    for (const Step& s : steps) {
        out.push_back(krnSeekFile(file, s.offset, s.origin));
        std::vector<uint8_t> got(s.count, 0xEE);
        const int32_t n = krnReadFile(file, got.data(), s.count);
        out.push_back(n);
        for (int32_t i = 0; i < n; ++i) out.push_back(got[size_t(i)]);
    }
    return out;
}

TEST(KernelFiles, MemoryReadsAndSeeksAsTheSameBytesOnDisk) {
    const std::string dir = fixtures::makeTempDir("qxpcx-kernel-files");
    ASSERT_FALSE(dir.empty());
    const std::vector<uint8_t> bytes = someBytes(3000);
    const std::string path = dir + "/bytes";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const int32_t disk = krnOpenFile(path.c_str(), kRead, KRN_PERM_READ);
    ASSERT_GE(disk, 0);
    const char* name = krnCreateMemoryFile(bytes.data(), bytes.size());
    ASSERT_NE(name, nullptr);
    const int32_t memory = krnOpenFile(name, kRead, KRN_PERM_READ);
    ASSERT_GE(memory, 0);
    EXPECT_NE(memory, disk);
    EXPECT_EQ(walk(memory), walk(disk));
    krnCloseFile(disk);
    krnCloseFile(memory);
    krnDestroyFile(name);
    fixtures::removeTempDir(dir);
}

TEST(KernelFiles, ANameIsItsAddressAndNoPath) {
    const std::vector<uint8_t> bytes = someBytes(64);
    const char* name = krnCreateMemoryFile(bytes.data(), bytes.size());
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "");
    // The same text elsewhere is a path, which names no file.
    const std::string copy = name;
    krnClearLastError();
    EXPECT_LT(krnOpenFile(copy.c_str(), kRead, KRN_PERM_READ), 0);
    EXPECT_EQ(krnLastError(), ENOENT);

    // Two opens, two positions.
    const int32_t a = krnOpenFile(name, kRead, KRN_PERM_READ);
    const int32_t b = krnOpenFile(name, kRead, KRN_PERM_READ);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    uint8_t x[8], y[4];
    EXPECT_EQ(krnReadFile(a, x, 8), 8);
    EXPECT_EQ(krnReadFile(b, y, 4), 4);
    EXPECT_EQ(std::memcmp(x, bytes.data(), 8), 0);
    EXPECT_EQ(std::memcmp(y, bytes.data(), 4), 0);

    // Read-only: no write, and no open for writing, creating or truncating.
    krnClearLastError();
    EXPECT_LT(krnWriteFile(a, x, 1), 1);
    EXPECT_EQ(krnLastError(), EBADF);
    for (int32_t flags : {KRN_OPEN_READWRITE, KRN_OPEN_CREATE, KRN_OPEN_TRUNCATE}) {
        krnClearLastError();
        EXPECT_LT(krnOpenFile(name, kRead | flags, KRN_PERM_WRITE), 0) << flags;
        EXPECT_EQ(krnLastError(), EROFS) << flags;
    }

    // Forgotten, the name opens nothing; an open handle reads on.
    krnDestroyFile(name);
    EXPECT_EQ(krnReadFile(a, x, 8), 8);
    EXPECT_EQ(std::memcmp(x, bytes.data() + 8, 8), 0);
    krnCloseFile(a);
    krnCloseFile(b);
}

// A reader's failure is the read's, with its reason, and is counted as a
// failed transfer; refused seeks are not.
TEST(KernelFiles, AReadersFailureIsAFailedTransfer) {
    struct Failing {
        static int32_t QX_CALL read(void*, uint64_t offset, void* buffer, uint32_t count) {
            if (offset >= 100) return -EIO;
            const uint32_t n = count < 100 - offset ? count : uint32_t(100 - offset);
            std::memset(buffer, 1, n);
            return int32_t(n);
        }
    };
    const char* name = krnCreateReaderFile(Failing::read, nullptr, 200);
    ASSERT_NE(name, nullptr);
    const int32_t file = krnOpenFile(name, kRead, KRN_PERM_READ);
    ASSERT_GE(file, 0);
    krnClearFailedTransfers();
    uint8_t buffer[300];
    EXPECT_EQ(krnSeekFile(file, uint32_t(-300), KRN_SEEK_END), -1);
    EXPECT_EQ(krnFailedTransfers(nullptr), 0u);
    EXPECT_EQ(krnSeekFile(file, 0, KRN_SEEK_SET), 0);
    // The bytes before the failure come back; the next read fails.
    EXPECT_EQ(krnReadFile(file, buffer, 150), 100);
    EXPECT_EQ(krnReadFile(file, buffer, 10), -1);
    int32_t error = 0;
    EXPECT_EQ(krnFailedTransfers(&error), 2u);
    EXPECT_EQ(error, EIO);
    EXPECT_EQ(krnLastError(), EIO);
    krnClearFailedTransfers();
    EXPECT_EQ(krnFailedTransfers(&error), 0u);
    EXPECT_EQ(error, 0);
    krnCloseFile(file);
    krnDestroyFile(name);
}

}  // namespace
