// Saves and deletes on an arbitrary DCX file leave its other pages as they
// were: after each step, every page that the step did not name loads with
// the same rows and palette as before. Parameters (trailing 12 bytes): four
// steps of 3 bytes each:
//   0   the step, by its low 2 bits: append, replace, insert or delete
//   1   the page number it names (0 to 7)
//   2   the saved picture: depth 1, 4, 8 or 24 by the low 2 bits, width
//       1 to 16 by the next 4, height 1 to 4 by the top 2
// Which pages must stay: after an append or an insertion, every page that
// loaded and whose offset lies in the file, past the directory and apart
// from the others; after a replacement or a deletion, which take a listed
// offset away and so lengthen the page before it, the pages whose data and
// trailer end before their end offset (the integrity reading says whole).
#include <cstring>

#include "abi/qxpcx.h"
#include "dcx/integrity.h"
#include "fuzz/fuzz.h"
#include "tests/support/test_host.h"

namespace {

constexpr int32_t kRowBudget = 64;
constexpr int32_t kRefused = -12345;
constexpr uint32_t kPagesCompared = 12;
const char* const kName = "f.dcx";

struct Loaded {
    int32_t result = 0;
    int32_t width = 0, height = 0, bitsPerPixel = 0, rows = 0;
    uint64_t digest = 1469598103934665603u;
    std::vector<PaletteEntry> palette;

    bool operator==(const Loaded& o) const {
        if (palette.size() != o.palette.size()) return false;
        for (size_t i = 0; i < palette.size(); ++i)
            if (std::memcmp(&palette[i], &o.palette[i], sizeof palette[i]) != 0) return false;
        return result == o.result && width == o.width && height == o.height &&
               bitsPerPixel == o.bitsPerPixel && rows == o.rows && digest == o.digest;
    }
};

int32_t QX_CALL receive(void*, BitmapHandle* bitmap, const uint8_t* row, int32_t, int32_t, int32_t,
                        void* user) {
    Loaded& l = *static_cast<Loaded*>(user);
    const int32_t n = bitmap->BytesPerLine > 0 ? bitmap->BytesPerLine : 0;
    for (int32_t i = 0; i < n; ++i) l.digest = (l.digest ^ row[i]) * 1099511628211u;
    return ++l.rows < kRowBudget ? RESULT_SUCCESS : kRefused;
}

Loaded load(testkernel::Kernel& kernel, uint32_t page) {
    Loaded l;
    BitmapHandle bitmap{};
    bitmap.BitsPerPixel = 8;
    FilterLoadRequest request{};
    request.FileName = kName;
    request.Bitmap = &bitmap;
    request.ReceiveRow = receive;
    request.UserData = &l;
    request.PageNumber = int32_t(page);
    request.ReadBufferSize = 4096;
    l.result = fltLoad(&request);
    l.width = bitmap.Width;
    l.height = bitmap.Height;
    l.bitsPerPixel = bitmap.BitsPerPixel;
    if (bitmap.ColorCount > 0) l.palette = kernel.palette(bitmap.Palette);
    krnFreeBitmap(&bitmap);
    return l;
}

uint32_t word(const std::vector<uint8_t>& f, size_t i) {
    if (4 * i + 4 > f.size()) return 0;
    return uint32_t(f[4 * i]) | uint32_t(f[4 * i + 1]) << 8 | uint32_t(f[4 * i + 2]) << 16 |
           uint32_t(f[4 * i + 3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input input(data, size, 12);
    testkernel::Kernel& kernel = testkernel::Kernel::get();
    testhost::Host& host = testhost::Host::get();
    kernel.reset();
    host.reset();
    kernel.limitBitmapBytes(16u << 20);
    kernel.failAllocIf([](uint32_t n) { return n > (256u << 10); });
    kernel.putFile(kName, input.file());

    for (size_t step = 0; step < 4; ++step) {
        const uint8_t kind = input.u8(3 * step) & 3, pageNumber = input.u8(3 * step + 1) % 8;
        const uint8_t picture = input.u8(3 * step + 2);
        const std::vector<uint8_t> file = kernel.file(kName);
        qx::MemoryReader memory(file.data(), uint32_t(file.size()));
        const qx::FileIntegrity integrity = qx::checkFile(memory.reader(), uint32_t(file.size()));
        if (!integrity.isDcx) break;
        const uint32_t pages = std::min<uint32_t>(integrity.listed, kPagesCompared);
        std::vector<Loaded> before;
        for (uint32_t p = 1; p <= pages; ++p) before.push_back(load(kernel, p));

        int32_t result;
        if (kind == 3) {
            FilterDeleteRequest request{kName, pageNumber};
            result = fltDeletePage(&request);
        } else {
            static constexpr int32_t depths[] = {1, 4, 8, 24};
            const int32_t depth = depths[picture & 3];
            host.reset();
            host.serve(
                testhost::makeImage(depth, 1 + (picture >> 2) % 16, 1 + (picture >> 6),
                                    [](int32_t x, int32_t y) { return uint32_t(x * 37 + y); }));
            FilterSaveRequest request = host.request(kName, depth);
            request.PageNumber = pageNumber;
            request.SaveFlags = kind == 0 ? SAVEFLAG_APPEND_PAGE : 0;
            request.PageFlags = kind == 1 ? PAGEFLAG_REPLACE : kind == 2 ? PAGEFLAG_INSERT : 0;
            result = fltSave(&request);
        }
        fuzz::require(host.clean(), "conversion not released exactly once");
        if (result != RESULT_SUCCESS) break;

        const std::vector<uint8_t> now = kernel.file(kName);
        // A save into a directory area shorter than the full block moves
        // every page up; their offsets are new.
        uint32_t first = UINT32_MAX;
        for (uint32_t i = 1; i <= integrity.listed; ++i) first = std::min(first, word(file, i));
        if (kind != 3 && first < 4100) continue;
        const bool takesAnOffset = kind == 1 || kind == 3;
        for (uint32_t p = 1; p <= pages; ++p) {
            const qx::PageIntegrity& page = integrity.pages[p - 1];
            const uint32_t offset = word(file, p);
            const uint32_t directoryFaults =
                qx::kFaultOffsetPastEnd | qx::kFaultOffsetInDirectory | qx::kFaultOffsetRepeated;
            if (before[p - 1].result != RESULT_SUCCESS && before[p - 1].result != kRefused)
                continue;
            if (page.faults & directoryFaults || integrity.terminatorMissing) continue;
            if (takesAnOffset && (!page.whole() || page.palette == qx::PaletteSource::EndTrailer))
                continue;
            // The page where it now stands in the list, if it is still listed.
            uint32_t at = 0;
            for (uint32_t i = 1; i <= 1023 && word(now, i) != 0 && !at; ++i)
                if (word(now, i) == offset) at = i;
            if (!at) continue;
            const Loaded again = load(kernel, at);
            if (!(again == before[p - 1])) fuzz::fail("a page changed", long(p));
        }
    }
    fuzz::requireClean(kernel);
    return 0;
}
