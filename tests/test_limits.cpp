// Limits: the largest windows a header can claim, DCX files of 1023 pages
// through every entry point, pages whose data run far past their end, and
// files far larger than the page asked for, of which only the page is read.
#include <cstring>

#include "abi/qxpcx.h"
#include "tests/support/kernel_test.h"
#include "tests/support/test_host.h"

using fixtures::Bytes;
using fixtures::Header;
using testkernel::Op;

namespace {

int32_t QX_CALL countRow(void* context, BitmapHandle*, const uint8_t*, int32_t, int32_t, int32_t,
                         void*) {
    ++*static_cast<int32_t*>(context);
    return RESULT_SUCCESS;
}

Bytes page(int width, int height, uint8_t fill) {
    Header h;
    h.size(width, height).depth(1, 1).stride(((width + 7) / 8 + 1) & ~1);
    Bytes raw(size_t(height) * h.bytesPerLine, fill);
    return fixtures::concat({h.bytes(), fixtures::rle(raw)});
}

class Limits : public KernelTest {
  protected:
    testhost::Host& host = testhost::Host::get();
    void SetUp() override {
        KernelTest::SetUp();
        host.reset();
    }

    int32_t info(const Bytes& file, uint32_t pageNumber, FileInfo& out) {
        kernel.putFile("f", file);
        const int32_t handle = kernel.openForHost("f");
        FilterOptions options{};
        options.OptionFlags = OPTFLAG_COUNT_PAGES;
        FilterInfoRequest request{};
        request.FileHandle = handle;
        request.Info = &out;
        request.PageNumber = pageNumber;
        request.Options = &options;
        kernel.clearLog();
        const int32_t result = fltInfo(&request);
        krnCloseFile(handle);
        return result;
    }
    // Loads a page and counts its rows; the bitmap's storage goes back.
    int32_t load(const Bytes& file, int32_t pageNumber, int32_t& rows, BitmapHandle& bitmap) {
        kernel.putFile("f", file);
        bitmap = BitmapHandle{};
        bitmap.BitsPerPixel = 8;
        rows = 0;
        FilterLoadRequest request{};
        request.FileName = "f";
        request.Bitmap = &bitmap;
        request.ReceiveRow = countRow;
        request.HostContext = &rows;
        request.PageNumber = pageNumber;
        request.ReadBufferSize = 4096;
        kernel.clearLog();
        const int32_t result = fltLoad(&request);
        return result;
    }
    // Bytes that the calls since the last clearLog() read.
    uint64_t bytesRead() const {
        uint64_t n = 0;
        for (const auto& c : kernel.calls())
            if (c.op == Op::Read && c.result > 0) n += uint64_t(c.result);
        return n;
    }
};

// Width and height come from the signed window in 32 bits; the image size
// keeps its low 32 bits.
TEST_F(Limits, LargestWindowsAt24Bits) {
    const struct {
        uint16_t xMin, xMax, yMin, yMax;
        int32_t width, height;
        uint32_t imageSize;
    } cases[] = {
        {0, 32766, 0, 32766, 32767, 32767, 3221127168u},
        {0x8000, 0x7FFE, 0x8000, 0x7FFE, 65535, 65535, 4294770688u},
        {0x8000, 0x7FFF, 0x8000, 0x7FFF, 65536, 65536, 0u},
        {0, 32766, 0x8000, 0x7FFE, 32767, 65535, 2147385344u},
        {0x7FFF, 0x8000, 0x7FFF, 0x8000, -65534, -65534, 0u},
    };
    for (const auto& c : cases) {
        Header h;
        h.depth(8, 3).stride(2);
        h.xMin = c.xMin;
        h.xMax = c.xMax;
        h.yMin = c.yMin;
        h.yMax = c.yMax;
        FileInfo out{};
        ASSERT_EQ(info(h.bytes(), 1, out), RESULT_SUCCESS);
        EXPECT_EQ(out.Width, c.width);
        EXPECT_EQ(out.Height, c.height);
        EXPECT_EQ(out.BitsPerPixel, 24);
        if (c.width > 0) {
            EXPECT_EQ(out.ImageSize, c.imageSize) << c.width << " x " << c.height;
        }
    }
}

// A page of 65535 claimed rows at 24 bits with 4 bytes of data: every row
// is delivered (zeros after the data), with buffers for one row only.
TEST_F(Limits, TallestPageLoadsWithOneRowOfMemory) {
    Header h;
    h.depth(8, 3).stride(64);
    h.xMax = 127;
    h.yMin = 0x8000;
    h.yMax = 0x7FFE;
    int32_t rows = 0;
    BitmapHandle bitmap;
    kernel.limitBitmapBytes(1 << 20);  // no storage: the module never needs it
    ASSERT_EQ(load(fixtures::concat({h.bytes(), {0xC4, 7}}), 1, rows, bitmap), RESULT_SUCCESS);
    EXPECT_EQ(rows, 65535);
    EXPECT_LT(kernel.peakBytes(), 4096u + 4100u + 3 * 64 + 3 * 64 + 64 + 384 + 64);
    EXPECT_LE(bytesRead(), 4100u + 128 + 2);
}

// 1023 pages, each of its own width, through every entry point.
TEST_F(Limits, DcxOfMaximumPages) {
    std::vector<Bytes> pages;
    for (int i = 1; i <= 1023; ++i) pages.push_back(page(i % 200 + 1, 2, uint8_t(i)));
    const Bytes file = fixtures::dcx(pages);

    FileInfo out{};
    ASSERT_EQ(info(file, 65535, out), RESULT_SUCCESS);
    EXPECT_EQ(out.TotalPages, 1023u);
    EXPECT_EQ(out.PageNumber, 1023u);
    EXPECT_EQ(out.Width, 1023 % 200 + 1);
    ASSERT_EQ(info(file, 700, out), RESULT_SUCCESS);
    EXPECT_EQ(out.Width, 700 % 200 + 1);

    int32_t rows = 0;
    BitmapHandle bitmap;
    for (int32_t asked : {1023, -1, 5000}) {
        ASSERT_EQ(load(file, asked, rows, bitmap), RESULT_SUCCESS) << asked;
        EXPECT_EQ(bitmap.Width, 1023 % 200 + 1);
        EXPECT_EQ(rows, 2);
        kernel.freeBitmap(&bitmap);
    }

    kernel.putFile("f", file);
    for (int32_t asked : {1, -1, 1023, 1024}) {
        FilterDeleteRequest del{"f", asked};
        EXPECT_EQ(fltDeletePage(&del), RESULT_BAD_PAGE) << asked;
    }
    EXPECT_EQ(kernel.file("f"), file);

    host.serve(testhost::makeImage(8, 3, 2, [](int32_t x, int32_t y) { return uint32_t(x + y); }));
    FilterSaveRequest append = host.request("f", 8);
    append.SaveFlags = SAVEFLAG_APPEND_PAGE;
    EXPECT_EQ(fltSave(&append), RESULT_WRITE_FAILED);
    EXPECT_EQ(kernel.file("f"), file) << "a full directory takes no page";

    host.reset();
    host.serve(testhost::makeImage(8, 3, 2, [](int32_t x, int32_t y) { return uint32_t(x * y); }));
    FilterSaveRequest replace = host.request("f", 8);
    replace.PageFlags = PAGEFLAG_REPLACE;
    replace.PageNumber = 1023;
    ASSERT_EQ(fltSave(&replace), RESULT_SUCCESS);
    const Bytes after = kernel.file("f");
    EXPECT_EQ(fixtures::get32(after, 4 * 1023), uint32_t(file.size()));
    EXPECT_EQ(fixtures::get32(after, 4 * 1024), 0u);
    EXPECT_TRUE(std::equal(file.begin() + 4 * 1024, file.end(), after.begin() + 4 * 1024));
}

// A page that claims far more rows than its data hold decodes on through the
// next page's bytes to the end of the file, then zeros: the load completes,
// and no byte of the file is read twice.
TEST_F(Limits, PageDataRunningFarPastItsEnd) {
    Bytes first = page(16, 3, 0x11);
    fixtures::put16(first, 10, 1999);  // 2000 rows
    const Bytes file = fixtures::dcx({first, page(64, 300, 0x22), page(8, 8, 0x33)});
    int32_t rows = 0;
    BitmapHandle bitmap;
    ASSERT_EQ(load(file, 1, rows, bitmap), RESULT_SUCCESS);
    EXPECT_EQ(rows, 2000);
    EXPECT_LE(bytesRead(), 4100u + 128 + (file.size() - 4100));
}

// A small page of a large file: probing, loading, deleting and appending
// read the directory, the page and nothing of the rest, and hold no more
// memory than a page of that size needs.
TEST_F(Limits, LargeFileIsNeverReadWhole) {
    Bytes filler(8u << 20, 0x5A);
    const Bytes small = page(40, 4, 0x0F);
    const Bytes file = fixtures::dcx({small, filler, small});
    const uint64_t pageBytes = small.size();

    FileInfo out{};
    ASSERT_EQ(info(file, 3, out), RESULT_SUCCESS);
    EXPECT_EQ(bytesRead(), 2 * 4100u + 128) << "the directory for the count and for the page";

    int32_t rows = 0;
    BitmapHandle bitmap;
    ASSERT_EQ(load(file, 1, rows, bitmap), RESULT_SUCCESS);
    EXPECT_LE(bytesRead(), 4100u + 128 + 4096);
    EXPECT_LT(kernel.peakBytes(), 4100u + 4096 + 1024);
    kernel.freeBitmap(&bitmap);

    ASSERT_EQ(load(file, 3, rows, bitmap), RESULT_SUCCESS);
    EXPECT_LE(bytesRead(), 4100u + 128 + pageBytes);
    kernel.freeBitmap(&bitmap);

    kernel.putFile("f", file);
    kernel.clearLog();
    FilterDeleteRequest del{"f", 2};
    ASSERT_EQ(fltDeletePage(&del), RESULT_SUCCESS);
    EXPECT_EQ(bytesRead(), 4100u);

    host.serve(testhost::makeImage(1, 40, 4, [](int32_t x, int32_t) { return uint32_t(x & 1); }));
    FilterSaveRequest append = host.request("f", 1);
    append.SaveFlags = SAVEFLAG_APPEND_PAGE;
    kernel.clearLog();
    ASSERT_EQ(fltSave(&append), RESULT_SUCCESS);
    EXPECT_EQ(bytesRead(), 4100u);
    EXPECT_LT(kernel.peakBytes(), 4100u + 200);
}

}  // namespace
