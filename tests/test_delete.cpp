// fltDeletePage: the entry removed from the directory, the checks in their
// order, and the file closed and the block freed on every path.
#include <string>
#include <vector>

#include "abi/qxpcx.h"
#include "tests/support/kernel_test.h"

using fixtures::Bytes;
using fixtures::get32;
using fixtures::put32;
using testkernel::Fault;
using testkernel::Op;

namespace {

constexpr uint32_t kMagic = 0x3ADE68B1u;

// A file of `size` bytes (pattern) with the magic and `offsets`, then a 0.
Bytes dcxFile(uint32_t size, const std::vector<uint32_t>& offsets) {
    Bytes f(size);
    for (size_t i = 0; i < size; ++i) f[i] = uint8_t(i * 37 + 11);
    put32(f, 0, kMagic);
    for (size_t i = 0; i < offsets.size(); ++i) put32(f, 4 * (i + 1), offsets[i]);
    put32(f, 4 * (offsets.size() + 1), 0);
    return f;
}

// The 900-byte DCX file with a 20-byte header and the offsets 20, 700, 300.
Bytes shortHeaderDcx() {
    return dcxFile(900, {20, 700, 300});
}

std::vector<uint32_t> pages(uint32_t count) {
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < count; ++i) offsets.push_back(4100 + 10 * i);
    return offsets;
}

class Delete : public KernelTest {
  protected:
    int32_t remove(const Bytes& file, int32_t page) {
        kernel.putFile("f", file);
        FilterDeleteRequest request{"f", page};
        const int32_t r = fltDeletePage(&request);
        EXPECT_EQ(request.PageNumber, page) << "the request is not written";
        EXPECT_EQ(kernel.trace().back(), "close");
        return r;
    }
};

TEST_F(Delete, RemovesTheEntryAndKeepsThePages) {
    const struct {
        int32_t page;
        uint32_t left[2];
    } cases[] = {{1, {700, 300}}, {2, {20, 300}}, {3, {20, 700}}, {-1, {20, 700}}};
    for (const auto& c : cases) {
        kernel.reset();
        const Bytes old = shortHeaderDcx();
        ASSERT_EQ(remove(old, c.page), RESULT_SUCCESS) << c.page;
        EXPECT_EQ(kernel.trace(),
                  (std::vector<std::string>{"open(f,32770,128)=3", "alloc(4100)=1", "seek(0,0)=0",
                                            "read(4100)=900", "seek(0,0)=0", "write(16)=16", "free",
                                            "close"}));
        Bytes expected = old;
        put32(expected, 4, c.left[0]);
        put32(expected, 8, c.left[1]);
        put32(expected, 12, 0);
        EXPECT_EQ(kernel.file("f"), expected) << c.page;
        expectClean();
    }
}

TEST_F(Delete, LastOfManyPages) {
    ASSERT_EQ(remove(dcxFile(4100 + 10 * 1022, pages(1022)), -1), RESULT_SUCCESS);
    const Bytes f = kernel.file("f");
    EXPECT_EQ(kernel.calls()[kernel.callCount() - 3].a, 4 * 1022 + 4);
    EXPECT_EQ(get32(f, 4 * 1021), 4100u + 10 * 1020);
    EXPECT_EQ(get32(f, 4 * 1022), 0u);
    EXPECT_EQ(get32(f, 4 * 1023), 0u);
}

// The checks in their order: the magic, the count, the full directory, the
// page number. Nothing is written and the file is unchanged.
TEST_F(Delete, Refusals) {
    Bytes plain(302, 0x0A);
    const struct {
        const char* what;
        Bytes file;
        int32_t page;
        int32_t expected;
    } cases[] = {
        {"page 4 of 3", shortHeaderDcx(), 4, RESULT_BAD_PAGE},
        {"page 0", shortHeaderDcx(), 0, RESULT_BAD_PAGE},
        {"page -2", shortHeaderDcx(), -2, RESULT_BAD_PAGE},
        {"page INT32_MIN", shortHeaderDcx(), INT32_MIN, RESULT_BAD_PAGE},
        {"one page", dcxFile(600, {100}), 1, RESULT_NOT_MULTIPAGE},
        {"no page", dcxFile(600, {}), 1, RESULT_NOT_MULTIPAGE},
        {"plain PCX, page 1", plain, 1, RESULT_NOT_MULTIPAGE},
        {"plain PCX, page 9", plain, 9, RESULT_NOT_MULTIPAGE},
        {"empty file", Bytes{}, 1, RESULT_NOT_MULTIPAGE},
        {"magic alone", Bytes{0xB1, 0x68, 0xDE, 0x3A}, -1, RESULT_NOT_MULTIPAGE},
        {"1023 pages, page -1", dcxFile(4100 + 10 * 1023, pages(1023)), -1, RESULT_BAD_PAGE},
        {"1023 pages, page 1", dcxFile(4100 + 10 * 1023, pages(1023)), 1, RESULT_BAD_PAGE},
        {"1023 pages, page 5000", dcxFile(4100 + 10 * 1023, pages(1023)), 5000, RESULT_BAD_PAGE},
    };
    for (const auto& c : cases) {
        kernel.reset();
        EXPECT_EQ(remove(c.file, c.page), c.expected) << c.what;
        EXPECT_EQ(kernel.file("f"), c.file) << c.what;
        EXPECT_EQ(kernel.count(Op::Write), 0u) << c.what;
        expectClean();
    }
}

TEST_F(Delete, NoNameNoFileNoMemory) {
    FilterDeleteRequest unnamed{nullptr, 1};
    EXPECT_EQ(fltDeletePage(&unnamed), RESULT_NO_FILE_NAME);
    EXPECT_EQ(kernel.callCount(), 0u);

    FilterDeleteRequest missing{"missing", 1};
    EXPECT_EQ(fltDeletePage(&missing), RESULT_OPEN_FAILED);
    EXPECT_FALSE(kernel.hasFile("missing")) << "a missing file is not created";

    kernel.failNth(Op::Alloc, 1, Fault::Null);
    EXPECT_EQ(remove(shortHeaderDcx(), 1), RESULT_NO_MEMORY);
    EXPECT_EQ(kernel.file("f"), shortHeaderDcx());
}

// A short directory write is reported, not taken for success; a file that
// cannot be read has no directory to delete from.
TEST_F(Delete, KernelFailures) {
    const struct {
        Op op;
        Fault fault;
        int32_t expected;
    } cases[] = {
        {Op::Write, Fault::Short, RESULT_WRITE_FAILED},
        {Op::Write, Fault::Error, RESULT_WRITE_FAILED},
        {Op::Read, Fault::Error, RESULT_NOT_MULTIPAGE},
    };
    for (const auto& c : cases) {
        kernel.reset();
        kernel.failNth(c.op, 1, c.fault);
        EXPECT_EQ(remove(shortHeaderDcx(), 2), c.expected);
        expectClean();
    }
    // A short read is a short file: the directory read so far still counts.
    kernel.reset();
    kernel.failNth(Op::Read, 1, Fault::Short);
    EXPECT_EQ(remove(shortHeaderDcx(), 2), RESULT_SUCCESS);
}

}  // namespace
