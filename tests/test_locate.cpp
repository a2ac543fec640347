// The page locator: page bounds in DCX directories and plain files.
#include "dcx/directory.h"
#include "filter/internal.h"
#include "tests/support/kernel_test.h"

using fixtures::Bytes;
using fixtures::put32;
using testkernel::Fault;
using testkernel::Op;

namespace {

// A 900-byte DCX file with a 20-byte header listing the offsets 20, 700, 300.
Bytes shortHeaderDcx() {
    Bytes f(900, 0x55);
    put32(f, 0, 0x3ADE68B1u);
    put32(f, 4, 20);
    put32(f, 8, 700);
    put32(f, 12, 300);
    // The zero word ends the list. Without it the walk would run on into the 0x55 filler and take
    // 0x55555555 for the offset of page 4.
    put32(f, 16, 0);
    return f;
}

class Locate : public KernelTest {
  protected:
    qx::PageExtent locate(const Bytes& file, uint32_t page, int32_t* result = nullptr) {
        kernel.putFile("f", file);
        const int32_t h = kernel.openForHost("f");
        // Marker values, so that a call which returns without filling the extent can be told from
        // one that wrote zeros.
        qx::PageExtent e{111, 222, 333};
        const int32_t r = qx::locatePage(h, page, e);
        // A caller that passes result checks the code itself; for the others anything but success
        // fails the test here.
        if (result)
            *result = r;
        else
            EXPECT_EQ(r, RESULT_SUCCESS);
        krnCloseFile(h);
        return e;
    }
};

struct Case {
    uint32_t page, start, end, found;
};

// A page ends at the smallest listed offset above its own start, not at the next entry, and at the
// file size when there is none. Page 1 at 20 ends at 300, though 700 is listed before it; page 2
// at 700 ends at 900. Numbers past the list give the last page, 3, and 0 gives page 1.
TEST_F(Locate, ShortHeaderDirectory) {
    const Case cases[] = {
        {1, 20, 300, 1},     {2, 700, 900, 2},     {3, 300, 700, 3},
        {4, 300, 700, 3},    {1022, 300, 700, 3},  {1023, 300, 700, 3},
        {1024, 300, 700, 3}, {65535, 300, 700, 3}, {0xFFFFFFFFu, 300, 700, 3},
        {0, 20, 300, 1},
    };
    for (const Case& c : cases) {
        const qx::PageExtent e = locate(shortHeaderDcx(), c.page);
        EXPECT_EQ(e.StartOffset, c.start) << "page " << c.page;
        EXPECT_EQ(e.EndOffset, c.end) << "page " << c.page;
        EXPECT_EQ(e.PageFound, c.found) << "page " << c.page;
    }
}

TEST_F(Locate, OneCallCostsOneBlockTwoSeeksOneRead) {
    locate(shortHeaderDcx(), 2);
    // The 4100-byte request returns the file's 900 bytes, and that short read is no error. The
    // seek to the end supplies the size that bounds the last page.
    EXPECT_EQ(kernel.trace(),
              (std::vector<std::string>{"open(f,32770,256)=3", "alloc(4100)=1", "seek(0,0)=0",
                                        "read(4100)=900", "seek(0,2)=900", "free", "close"}));
}

// Without the full four-byte magic the whole file is page 1, whichever page is asked for. With the
// magic but no offset the extent still spans the file, and PageFound is 0.
TEST_F(Locate, PlainAndTinyFiles) {
    const struct {
        Bytes file;
        uint32_t page, start, end, found;
    } cases[] = {
        {Bytes(302, 0x0A), 7, 0, 302, 1},                         // plain PCX
        {Bytes{0x0A, 5}, 1, 0, 2, 1},                             // 2-byte file
        {Bytes{}, 1, 0, 0, 1},                                    // empty file
        {Bytes{0xB1, 0x68, 0xDE}, 3, 0, 3, 1},                    // 3 bytes of the magic
        {Bytes{0xB1, 0x68, 0xDE, 0x3A, 0, 0, 0, 0}, 5, 0, 8, 0},  // magic, no page
        {Bytes{0xB1, 0x68, 0xDE, 0x3A}, 1, 0, 4, 0},              // magic only
    };
    for (const auto& c : cases) {
        const qx::PageExtent e = locate(c.file, c.page);
        EXPECT_EQ(e.StartOffset, c.start) << c.file.size() << " bytes";
        EXPECT_EQ(e.EndOffset, c.end) << c.file.size() << " bytes";
        EXPECT_EQ(e.PageFound, c.found) << c.file.size() << " bytes";
    }
}

TEST_F(Locate, OffsetsAtOrPastTheEndNeverEndAPage) {
    Bytes f(1000, 0);
    put32(f, 0, 0x3ADE68B1u);
    put32(f, 4, 100);
    put32(f, 8, 1000);   // equals the file size
    put32(f, 12, 5000);  // past the end
    qx::PageExtent e = locate(f, 1);
    EXPECT_EQ(e.EndOffset, 1000u);
    // Here the end lies below the start, so EndOffset - StartOffset would wrap as an unsigned
    // length.
    e = locate(f, 3);
    EXPECT_EQ(e.StartOffset, 5000u);
    EXPECT_EQ(e.EndOffset, 1000u);  // nothing lies between the start and the size
}

TEST_F(Locate, FullDirectoryNeverReadsWord1024) {
    Bytes f(8000, 0);
    put32(f, 0, 0x3ADE68B1u);
    // The magic and 1023 offsets fill words 0 to 1023, so no terminator fits before byte 4096 and
    // the count alone must stop the walk.
    for (uint32_t i = 1; i <= 1023; ++i) put32(f, 4 * i, 4100 + i);
    // Word 1024, between page 1023's start and the file's end: it would end
    // that page early if read, and be page 1024 if walked.
    put32(f, 4096, 6000);
    const qx::PageExtent last = locate(f, 5000);
    EXPECT_EQ(last.PageFound, 1023u);
    EXPECT_EQ(last.StartOffset, 4100u + 1023);
    EXPECT_EQ(last.EndOffset, f.size());
    EXPECT_EQ(locate(f, 1).EndOffset, 4102u);
}

TEST_F(Locate, NoBlockLeavesExtentAndFileAlone) {
    kernel.failNth(Op::Alloc, 1, Fault::Null);
    int32_t result = 0;
    const qx::PageExtent e = locate(shortHeaderDcx(), 1, &result);
    EXPECT_EQ(result, RESULT_NO_MEMORY);
    EXPECT_EQ(e.StartOffset, 111u);
    EXPECT_EQ(e.EndOffset, 222u);
    EXPECT_EQ(e.PageFound, 333u);
    EXPECT_EQ(kernel.count(Op::Seek), 0u);
}

// A failed read still returns success: no magic was seen, so the file counts as plain, its end 900
// taken from the seek.
TEST_F(Locate, UnreadableFileIsAPlainPage) {
    kernel.failNth(Op::Read, 1, Fault::Error);
    const qx::PageExtent e = locate(shortHeaderDcx(), 2);
    EXPECT_EQ(e.PageFound, 1u);
    EXPECT_EQ(e.StartOffset, 0u);
    EXPECT_EQ(e.EndOffset, 900u);
}

}  // namespace
