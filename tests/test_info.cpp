// fltInfo: the probe of a page and what it reports.
#include <cstring>

#include "abi/qxpcx.h"
#include "tests/support/kernel_test.h"

using fixtures::Bytes;
using fixtures::Header;
using testkernel::Fault;
using testkernel::Op;

namespace {

// Runs fltInfo on files held by the test kernel and compares the FileInfo it fills with stated
// values. A probe() is one full round: it stores the file, opens a host handle, aims a request at
// the shared info member and closes the handle. SetUp fills info with 0xEE, so a field still
// holding that pattern was not written; tests that look for this in a loop refill it themselves,
// because probe() does not.
class Info : public KernelTest {
  protected:
    FileInfo info;
    FilterOptions options{};

    void SetUp() override {
        KernelTest::SetUp();
        std::memset(&info, 0xEE, sizeof info);  // shows which fields were written
    }

    int32_t probe(const Bytes& file, uint32_t page = 1, bool count = false) {
        kernel.putFile("f", file);
        const int32_t h = kernel.openForHost("f");
        FilterInfoRequest req{};
        req.FileHandle = h;
        req.Info = &info;
        req.PageNumber = page;
        options.OptionFlags = count ? OPTFLAG_COUNT_PAGES : 0;
        req.Options = count ? &options : nullptr;
        const int32_t r = fltInfo(&req);
        EXPECT_EQ(req.PageNumber, page) << "the request is not written";
        krnCloseFile(h);
        return r;
    }
    // Compares raw bytes, padding included; this works because info and blank both get their
    // pattern from a memset over the whole struct.
    bool untouched() const {
        FileInfo blank;
        std::memset(&blank, 0xEE, sizeof blank);
        return std::memcmp(&info, &blank, sizeof info) == 0;
    }
};

// The bytes after the header are filler: a probe ends with the 128-byte header read, so they need
// not decode to a picture.
Bytes page(Header h, size_t dataBytes = 16) {
    Bytes b = h.bytes();
    b.resize(b.size() + dataBytes, 0xC1);
    return b;
}

TEST_F(Info, TrueColourPage) {
    Header h;
    h.size(10, 3).depth(8, 3);
    h.hDpi = 300;
    h.vDpi = 0xFFFF;
    ASSERT_EQ(probe(page(h)), RESULT_SUCCESS);
    EXPECT_EQ(info.Format, 1u);
    EXPECT_EQ(info.Width, 10);
    EXPECT_EQ(info.Height, 3);
    EXPECT_EQ(info.BitsPerPixel, 24);
    EXPECT_EQ(info.ImageSize, 96u);
    EXPECT_STREQ(info.Compression, "Run Length");
    EXPECT_EQ(info.Reserved3C, 0u);
    EXPECT_EQ(info.Reserved40, 0u);
    EXPECT_EQ(info.PageNumber, 1u);
    EXPECT_EQ(info.XResolution, 300);
    EXPECT_EQ(info.YResolution, -1);
    // Left as they were.
    EXPECT_EQ(info.Reserved20, 0xEEEEEEEEu);
    EXPECT_EQ(info.Reserved04[0], 0xEE);
    EXPECT_EQ(info.Compression[11], char(0xEE));
}

// Depth is bits times planes, with 2 and 3 raised to 4, and the image size uses that raised depth
// with rows padded to 4 bytes. Nine pixels of 2 bits become 36 bits, 8 bytes a row, 16 for two
// rows.
TEST_F(Info, ReportedDepthAndImageSize) {
    const struct {
        int bits, planes, width, height, bpp;
        uint32_t imageSize;
    } cases[] = {
        {1, 1, 101, 10, 1, 160}, {2, 1, 9, 2, 4, 16},      {1, 2, 9, 2, 4, 16}, {1, 3, 8, 1, 4, 4},
        {1, 4, 8, 1, 4, 4},      {4, 1, 9, 1, 4, 8},       {8, 1, 5, 2, 8, 16}, {2, 4, 5, 2, 8, 16},
        {8, 3, 10, 3, 24, 96},   {0xFF, 0xFF, 3, 1, 1, 4},  // -1 x -1 is 1
    };
    for (const auto& c : cases) {
        Header h;
        h.size(c.width, c.height).depth(c.bits, c.planes);
        ASSERT_EQ(probe(page(h)), RESULT_SUCCESS) << c.bits << "x" << c.planes;
        EXPECT_EQ(info.BitsPerPixel, c.bpp) << c.bits << "x" << c.planes;
        EXPECT_EQ(info.ImageSize, c.imageSize) << c.bits << "x" << c.planes;
    }
}

// The product is stored before it is judged, so 8 bits by 2 planes leaves 16 in BitsPerPixel
// although the call fails.
TEST_F(Info, UnsupportedProductIsBadFormatAfterTheSize) {
    for (auto [bits, planes, product] :
         {std::tuple{8, 2, 16}, {4, 8, 32}, {0, 1, 0}, {1, 5, 5}, {8, 5, 40}}) {
        std::memset(&info, 0xEE, sizeof info);
        Header h;
        h.size(7, 5).depth(bits, planes);
        ASSERT_EQ(probe(page(h)), RESULT_BAD_FORMAT);
        EXPECT_EQ(info.Format, 1u);
        EXPECT_EQ(info.Width, 7);
        EXPECT_EQ(info.Height, 5);
        EXPECT_EQ(info.BitsPerPixel, product);
        EXPECT_EQ(info.ImageSize, 0xEEEEEEEEu) << "nothing after BitsPerPixel";
        EXPECT_EQ(info.PageNumber, 0xEEEEEEEEu);
    }
}

// Version 0x80 stands beside 6 because it is negative as a signed byte and would slip under an
// upper limit of 5. The 127-byte case is one byte short of a header.
TEST_F(Info, NotRecognisedLeavesInfoUntouched) {
    Header badVersion6;
    badVersion6.version = 6;
    Header badVersion80;
    badVersion80.version = 0x80;
    Header notPcx;
    notPcx.manufacturer = 0x0B;
    const Bytes cases[] = {page(badVersion6),
                           page(badVersion80),
                           page(notPcx),
                           Bytes(127, 0x0A),
                           Bytes{},
                           Bytes{0x0A},
                           fixtures::dcx({}, 8)};  // DCX listing no page: reads the magic
    for (const Bytes& f : cases) {
        std::memset(&info, 0xEE, sizeof info);
        EXPECT_EQ(probe(f), RESULT_NOT_RECOGNISED) << f.size() << " bytes";
        EXPECT_TRUE(untouched());
    }
}

TEST_F(Info, VersionAndEncodingNotChecked) {
    for (uint8_t version : {0, 1, 2, 3, 4, 5}) {
        Header h;
        h.version = version;
        h.encoding = 0;
        EXPECT_EQ(probe(page(h)), RESULT_SUCCESS) << int(version);
    }
}

TEST_F(Info, PagesOfADcxFile) {
    Header a, b, c;
    a.size(1, 1).depth(1, 1);
    b.size(2, 2).depth(8, 1);
    c.size(3, 3).depth(8, 3);
    const Bytes file = fixtures::dcx({page(a), page(b), page(c)}, 4100);
    const struct {
        uint32_t asked, found;
        int width;
    } cases[] = {{0, 1, 1}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {5, 3, 3}, {0xFFFFFFFFu, 3, 3}};
    // Page 0 means the first page and a number past the end means the last, so 5 finds page 3.
    // Each page has its own width, which shows that the header read belongs to the page reported.
    for (const auto& k : cases) {
        ASSERT_EQ(probe(file, k.asked, true), RESULT_SUCCESS);
        EXPECT_EQ(info.PageNumber, k.found);
        EXPECT_EQ(info.Width, k.width);
        EXPECT_EQ(info.TotalPages, 3u);
    }
}

TEST_F(Info, SinglePageFileIsPageOne) {
    Header h;
    h.size(4, 4);
    ASSERT_EQ(probe(page(h), 9, true), RESULT_SUCCESS);
    EXPECT_EQ(info.PageNumber, 1u);
    EXPECT_EQ(info.TotalPages, 1u);
}

TEST_F(Info, CountingRunsTheLocatorTwice) {
    Header h;
    h.size(4, 4);
    probe(page(h), 1, false);
    EXPECT_EQ(kernel.count(Op::Alloc), 1u);
    // Each locator run allocates once, for the directory; clearing the log keeps the first probe's
    // allocation out of the second count.
    kernel.clearLog();
    probe(page(h), 1, true);
    EXPECT_EQ(kernel.count(Op::Alloc), 2u);
}

TEST_F(Info, SameRequestTwiceGivesTheSameInfo) {
    Header h;
    h.size(33, 7).depth(1, 4);
    const Bytes file = fixtures::dcx({page(h), page(h)}, 20);
    ASSERT_EQ(probe(file, 2, true), RESULT_SUCCESS);
    const FileInfo first = info;
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(probe(file, 2, true), RESULT_SUCCESS);
    // Bytes that fltInfo leaves alone match as well, since info held 0xEE before both probes; that
    // allows a compare of the whole record.
    EXPECT_EQ(std::memcmp(&first, &info, sizeof info), 0);
}

// Calls fltInfo directly, since probe() would close the handle and the close would then be the
// last logged call. The file position stays behind the page's header, so a host that needs another
// position must seek.
TEST_F(Info, LeavesTheFileAfterTheHeader) {
    Header h;
    h.size(4, 4);
    const Bytes file = fixtures::dcx({page(h), page(h)}, 4100);
    kernel.putFile("f", file);
    const int32_t handle = kernel.openForHost("f");
    FilterInfoRequest req{};
    req.FileHandle = handle;
    req.Info = &info;
    req.PageNumber = 2;
    ASSERT_EQ(fltInfo(&req), RESULT_SUCCESS);
    EXPECT_EQ(kernel.calls().back().text(), "read(128)=128");
    EXPECT_EQ(kernel.openFiles(), 1u) << "the host's file stays open";
    krnCloseFile(handle);
}

TEST_F(Info, LocatorWithoutMemoryIsNotRecognised) {
    Header h;
    h.size(4, 4);
    // Counting is on because only then is there a second locator run whose allocation can fail.
    for (int nth : {1, 2}) {
        kernel.reset();
        kernel.failNth(Op::Alloc, nth, Fault::Null);
        std::memset(&info, 0xEE, sizeof info);
        EXPECT_EQ(probe(page(h), 1, true), RESULT_NOT_RECOGNISED) << nth;
        EXPECT_TRUE(untouched());
    }
}

TEST_F(Info, ShortHeaderReadIsNotRecognised) {
    Header h;
    h.size(4, 4);
    kernel.failNth(Op::Read, 2, Fault::Short);  // the first read is the directory
    EXPECT_EQ(probe(page(h)), RESULT_NOT_RECOGNISED);
    EXPECT_TRUE(untouched());
}

}  // namespace
