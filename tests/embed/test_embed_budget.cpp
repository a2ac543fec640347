// The pixel budget against what is allocated: a program of its own, whose
// malloc counts the largest block asked for while a load runs, so that a
// refusal is seen to come before the page's memory is taken. (Not built
// under the sanitizers, whose allocators this would displace.)
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "embed/qxpcx_embed.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
}

namespace {

std::atomic<bool> counting{false};
std::atomic<uint64_t> largest{0};

void note(uint64_t size) {
    if (!counting.load(std::memory_order_relaxed)) return;
    uint64_t seen = largest.load(std::memory_order_relaxed);
    while (size > seen && !largest.compare_exchange_weak(seen, size)) {
    }
}

}  // namespace

// Every block of the process, the libraries' and the module's included,
// comes through these.
extern "C" void* malloc(size_t size) {
    note(size);
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
    note(uint64_t(count) * size);
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size) {
    note(size);
    return __libc_realloc(block, size);
}
extern "C" void free(void* block) {
    __libc_free(block);
}

namespace {

// The largest block one call asks for.
template <typename F>
uint64_t largestDuring(F&& call) {
    largest = 0;
    counting = true;
    call();
    counting = false;
    return largest;
}

// A 24-bit page that claims `side` x `side` pixels and holds one run of zeros.
fixtures::Bytes bomb(int side) {
    fixtures::Bytes b = fixtures::Header().size(side, side).depth(8, 3).stride(side).bytes();
    b.push_back(0xC1);
    b.push_back(0x00);
    return b;
}

std::string written(const std::string& dir, const fixtures::Bytes& bytes) {
    const std::string path = dir + "/bomb.pcx";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

TEST(PixelBudget, ABombOf130BytesIsRefusedBeforeItsPixelsAreAllocated) {
    const std::string dir = fixtures::makeTempDir("qxpcx-budget");
    ASSERT_FALSE(dir.empty());
    const fixtures::Bytes big = bomb(18000);  // 972 MB of red, green, blue
    ASSERT_EQ(big.size(), 130u);
    qxpcx_file* file = nullptr;
    ASSERT_EQ(qxpcx_open(written(dir, big).c_str(), &file), QXPCX_OK);
    for (const uint32_t layout :
         {uint32_t{QXPCX_LAYOUT_RGB8}, QXPCX_LAYOUT_NATIVE | QXPCX_LOAD_SALVAGE}) {
        qxpcx_image* image = nullptr;
        qxpcx_result r = 0;
        const uint64_t most = largestDuring([&] { r = qxpcx_load_image(file, 1, layout, &image); });
        EXPECT_EQ(r, QXPCX_E_LIMIT) << layout;
        EXPECT_EQ(image, nullptr);
        EXPECT_LT(most, uint64_t{1} << 20) << layout;
        uint32_t stride = 0;
        uint64_t size = 0;
        EXPECT_EQ(qxpcx_load_size(file, 1, layout, &stride, &size), QXPCX_E_LIMIT) << layout;
    }
    qxpcx_close(file);

    // The count sees what a load takes: the same page at 2000 x 2000, within
    // the budget and salvaged, is loaded into its 12 MB of pixels.
    ASSERT_EQ(qxpcx_open(written(dir, bomb(2000)).c_str(), &file), QXPCX_OK);
    qxpcx_image* image = nullptr;
    qxpcx_result r = 0;
    const uint64_t most = largestDuring(
        [&] { r = qxpcx_load_image(file, 1, QXPCX_LAYOUT_RGB8 | QXPCX_LOAD_SALVAGE, &image); });
    EXPECT_EQ(r, QXPCX_OK);
    EXPECT_GE(most, uint64_t{2000} * 2000 * 3);
    qxpcx_image_free(image);
    qxpcx_close(file);
    fixtures::removeTempDir(dir);
}

}  // namespace
