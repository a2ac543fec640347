// fltLoad through the built module, on real files with the stand-in kernel,
// into the host's bitmap.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <string>

#include "abi/qxpcx.h"
#include "platform/host/bitmap.h"
#include "tests/support/fixtures.h"

using fixtures::Bytes;
using fixtures::Header;

namespace {

// Writes small PCX and DCX files to disk, loads one page through fltLoad and compares the rows and
// palette that reach a host bitmap. A test builds the bytes, calls write, then calls load with a
// bitmap and a page number; both helpers work on the one path. The path carries the process id, so
// test processes running side by side do not share a file, and TearDown removes it after each
// test.
class RealLoad : public ::testing::Test {
  protected:
    std::string path = "/tmp/qxpcx-load-" + std::to_string(getpid()) + ".dcx";
    void TearDown() override { std::remove(path.c_str()); }
    void write(const Bytes& bytes) {
        FILE* f = std::fopen(path.c_str(), "wb");
        // A failed ASSERT returns from this helper alone; the test that called it goes on.
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    }
    int32_t load(host::HostBitmap& bitmap, int32_t page) {
        FilterLoadRequest request{};
        request.FileName = path.c_str();
        request.Bitmap = bitmap.handle();
        request.ReceiveRow = host::hostReceiveRow;
        request.PageNumber = page;
        request.ReadBufferSize = 7;  // many refills
        return fltLoad(&request);
    }
};

Bytes row(const host::HostBitmap& b, int32_t index) {
    return Bytes(b.row(index), b.row(index) + b.record().BytesPerLine);
}

TEST_F(RealLoad, PagesOfADcxFile) {
    Header indexed, rgb;
    indexed.size(5, 2).depth(8, 1).stride(6);
    rgb.size(2, 2).depth(8, 3).stride(2);
    const Bytes trailer = fixtures::trailer([](int i) { return uint32_t(i) << 16 | 0x0080FF; });
    write(fixtures::dcx({
        fixtures::concat({indexed.bytes(), {0xC9, 3, 4, 5, 6}, trailer}),
        fixtures::concat({rgb.bytes(), {0xC6, 0xC8, 1, 2, 3, 4, 5, 6}}),
    }));

    host::HostBitmap first(8);
    ASSERT_EQ(load(first, 1), RESULT_SUCCESS);
    EXPECT_EQ(first.record().BitsPerPixel, 8);
    // The run 0xC9 3 stands for nine 3s, so it crosses from the first 6-byte row into the second,
    // which ends with 4, 5, 6.
    EXPECT_EQ(row(first, 0), (Bytes{3, 3, 3, 3, 3, 3, 0, 0}));
    EXPECT_EQ(row(first, 1), (Bytes{3, 3, 3, 4, 5, 6, 0, 0}));
    const std::vector<PaletteEntry> palette = first.palette();
    ASSERT_EQ(palette.size(), 256u);
    EXPECT_EQ(palette[9].Red, 9);
    EXPECT_EQ(palette[9].Green, 0x80);
    EXPECT_EQ(palette[9].Blue, 0xFF);

    host::HostBitmap second(24);
    ASSERT_EQ(load(second, 2), RESULT_SUCCESS);
    EXPECT_EQ(second.record().BitsPerPixel, 24);
    EXPECT_EQ(second.record().ColorCount, 0);
    EXPECT_EQ(row(second, 0), (Bytes{0xC8, 0xC8, 0xC8, 0xC8, 0xC8, 0xC8, 0, 0}));
    // The row is stored plane by plane as 1 2, 3 4, 5 6; loading interleaves it into the pixels 1
    // 3 5 and 2 4 6, then two padding bytes.
    EXPECT_EQ(row(second, 1), (Bytes{1, 3, 5, 2, 4, 6, 0, 0}));
}

// A 256-colour page shorter than a trailer: the seek to the trailer wraps to
// an offset near 4 GiB, past the end of the file, which is allowed. Nothing
// is read there, so the palette is the grey ramp, in 32-bit builds as well.
TEST_F(RealLoad, PageTooShortForATrailerGetsTheGreyRamp) {
    Header indexed;
    indexed.size(2, 1).depth(8, 1).stride(2);
    // With the 128-byte PCX header the file has 130 bytes, and 130 - 769 wraps to 4294966657 in 32
    // bits.
    write(fixtures::concat({indexed.bytes(), {7, 9}}));
    host::HostBitmap bitmap(8);
    ASSERT_EQ(load(bitmap, 1), RESULT_SUCCESS);
    EXPECT_EQ(row(bitmap, 0), (Bytes{7, 9, 0, 0}));
    const std::vector<PaletteEntry> palette = bitmap.palette();
    ASSERT_EQ(palette.size(), 256u);
    EXPECT_EQ(palette[200].Red, 200);
    EXPECT_EQ(palette[200].Blue, 200);
}

TEST_F(RealLoad, MissingFileAndTooLargeAPage) {
    host::HostBitmap bitmap(8);
    // Nothing has been written yet, so the path names no file.
    EXPECT_EQ(load(bitmap, 1), RESULT_OPEN_FAILED);
    Header huge;
    // As signed 16-bit values, -32768 to 32766 spans 65535 pixels each way, nearly 12 GiB of rows
    // at 24 bits.
    huge.xMin = huge.yMin = 0x8000;
    huge.xMax = huge.yMax = 0x7FFE;
    huge.depth(8, 3).stride(32767);
    write(fixtures::concat({huge.bytes(), Bytes(64, 0xFF)}));
    EXPECT_EQ(load(bitmap, 1), RESULT_NO_MEMORY) << "no storage: the host refuses the first row";
    EXPECT_FALSE(bitmap.hasStorage());
}

}  // namespace
