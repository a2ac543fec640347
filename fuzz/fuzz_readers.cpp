// The tool's picture readers (PNG, PNM, TIFF, JPEG) on arbitrary files,
// chosen by the file's first bytes as the tool chooses them, under a pixel
// budget: the readers decode what the budget allows, whatever the file's
// size (a blank fax page holds millions of pixels in a few hundred bytes),
// so the heap a read takes at its peak must stay within a fixed amount, a
// multiple of the input's size and a multiple of the budget's pixels
// (kBytesPerBudgetPixel); a reader that believes a declared size past the
// budget shows up as a crash, not as an allocation that libFuzzer's memory
// limit quietly refuses. Parameter (trailing byte): bit 0 sets the larger of
// two budgets, bit 1 keeps damaged pictures as --salvage does.
#include <sanitizer/allocator_interface.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz.h"
#include "tools/budget.h"
#include "tools/formats/formats.h"
#include "tools/image_io.h"

namespace {

// What a read may take: a PNG's deflate data expand at most 1032 times; a
// picture holds up to 3 bytes a pixel, the TIFF reader's RGBA copy 4 more and
// its strip up to 32 (8 samples of 32 bits), a progressive JPEG's
// coefficients 6 (three components of 2-byte coefficients).
constexpr uint64_t kFixedBytes = uint64_t{16} << 20;
constexpr uint64_t kBytesPerInputByte = uint64_t{1} << 13;
constexpr uint64_t kBytesPerBudgetPixel = 48;
constexpr uint64_t kSmallBudget = uint64_t{1} << 16, kLargeBudget = uint64_t{1} << 20;

std::atomic<bool> counting{false};
// Blocks allocated before a read and freed during it make `live` dip below 0.
std::atomic<int64_t> live{0}, peak{0};

void onMalloc(const volatile void* p, size_t) {
    if (!counting) return;
    const int64_t now = live += int64_t(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
    int64_t was = peak;
    while (now > was && !peak.compare_exchange_weak(was, now)) {
    }
}
void onFree(const volatile void* p) {
    if (counting && p) live -= int64_t(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
}

std::string tempFile(const std::vector<uint8_t>& bytes) {
    static const std::string name = "/tmp/fuzz_readers-" + std::to_string(::getpid());
    FILE* f = std::fopen(name.c_str(), "wb");
    if (!f) fuzz::fail("temporary file");
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input input(data, size, 1);
    const std::string name = tempFile(input.file());
    const uint64_t budget = input.u8(0) & 1 ? kLargeBudget : kSmallBudget;
    qxtool::setPixelBudget(budget);
    qxtool::ReadReport report;
    report.keepDamaged = (input.u8(0) & 2) != 0;
    live = 0;
    peak = 0;
    counting = true;
    try {
        switch (qxtool::fileKindOf(name)) {
            case qxtool::FileType::Tiff: {
                qxtool::TiffReader tiff(name);
                for (uint32_t p = 1; p <= tiff.pageCount() && p <= 4; ++p) {
                    try {
                        tiff.page(p, &report);
                    } catch (const std::runtime_error&) {
                    }
                }
                break;
            }
            case qxtool::FileType::Jpeg:
                qxtool::readJpeg(name, &report);
                break;
            default:
                qxtool::readPicture(name, &report);
                break;
        }
    } catch (const std::runtime_error&) {
        // A refusal is a fine answer.
    }
    counting = false;
    const uint64_t allowed =
        kFixedBytes + kBytesPerInputByte * input.file().size() + kBytesPerBudgetPixel * budget;
    if (uint64_t(std::max<int64_t>(peak, 0)) > allowed) {
        std::fprintf(stderr, "fuzz_readers: %llu bytes of heap for %zu bytes of input\n",
                     static_cast<unsigned long long>(peak.load()), input.file().size());
        fuzz::fail("heap out of proportion to the input", long(peak / 1024));
    }
    return 0;
}
