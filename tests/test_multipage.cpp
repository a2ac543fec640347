// prepareMultiPageSave: the directory entered, the growth of a short directory
// area, the kernel calls in order and every failure path.
#include <string>
#include <vector>

#include "dcx/directory.h"
#include "filter/internal.h"
#include "filter/multipage.h"
#include "tests/support/host_test.h"

using fixtures::Bytes;
using fixtures::get32;
using fixtures::put32;
using testkernel::Fault;
using testkernel::Op;
using Trace = std::vector<std::string>;

namespace {

constexpr uint32_t kMagic = 0x3ADE68B1u;
constexpr uint32_t kReplace = PAGEFLAG_REPLACE;
constexpr uint32_t kInsert = PAGEFLAG_INSERT;
const std::string kOpenExisting = "open(f,32778,128)=3";  // 0x800A
const std::string kOpenNew = "open(f,33538,128)=3";       // 0x8302

// What QueryFileExists answers: the callback's result and its out-value.
// `truthful` answers 1 and whether the test kernel holds the file.
struct Answer {
    bool truthful = true;
    int32_t result = 1, fileExists = 1;
};
Answer answer;
int32_t reservedSeen = -1;

int32_t QX_CALL queryExists(const char* name, int32_t* fileExists, int32_t reserved) {
    reservedSeen = reserved;
    if (answer.truthful) {
        *fileExists = testkernel::Kernel::get().hasFile(name) ? 1 : 0;
        return 1;
    }
    *fileExists = answer.fileExists;
    return answer.result;
}

// Bytes that differ from offset to offset, so that a misplaced copy shows.
Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 131 + seed * 7 + (i >> 8)) | 1);
    return b;
}

// A DCX file of `size` bytes whose directory holds `offsets` and a
// terminator; every other byte holds the pattern.
Bytes dcxFile(uint32_t size, const std::vector<uint32_t>& offsets) {
    Bytes f = pattern(size, 5);
    put32(f, 0, kMagic);
    for (size_t i = 0; i < offsets.size(); ++i) put32(f, 4 * (i + 1), offsets[i]);
    if (4 * (offsets.size() + 2) <= size) put32(f, 4 * (offsets.size() + 1), 0);
    return f;
}

std::vector<uint32_t> words(const Bytes& f, size_t n) {
    std::vector<uint32_t> w;
    for (size_t i = 0; i < n && 4 * i + 4 <= f.size(); ++i) w.push_back(get32(f, 4 * i));
    return w;
}

bool allZero(const Bytes& f, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (f[i] != 0) return false;
    return true;
}

// "seek(p,0)=p", the landed seek.
std::string seekTo(uint32_t p) {
    return "seek(" + std::to_string(p) + ",0)=" + std::to_string(p);
}
std::string call(const char* op, uint32_t n) {
    return std::string(op) + "(" + std::to_string(n) + ")=" + std::to_string(n);
}

class PrepareSave : public KernelTest {
  protected:
    FilterSaveRequest request{};
    int32_t file = -1;

    void SetUp() override {
        KernelTest::SetUp();
        answer = Answer{};
        reservedSeen = -1;
        request.FileName = "f";
        request.QueryFileExists = queryExists;
    }

    // Runs prepareMultiPageSave; on success checks that the file is open at its
    // end, then closes it.
    int32_t prepare(uint32_t pageFlags, int32_t pageNumber, uint32_t saveFlags = 0) {
        request.PageFlags = pageFlags;
        request.PageNumber = pageNumber;
        request.SaveFlags = saveFlags;
        file = -1;
        qx::PreparedPage prepared = qx::prepareMultiPageSave(request);
        const int32_t r = prepared.result;
        file = prepared.file.release();
        EXPECT_EQ(reservedSeen, 0);
        if (r == RESULT_SUCCESS) {
            EXPECT_GE(file, 0);
            EXPECT_EQ(kernel.openFiles(), 1u);
            EXPECT_EQ(kernel.liveBlocks(), 0u);
            const auto& last = kernel.calls().back();
            EXPECT_EQ(last.op, Op::Seek);
            EXPECT_EQ(uint64_t(last.result), kernel.file("f").size()) << "left at the end";
            krnCloseFile(file);
        } else {
            EXPECT_EQ(kernel.openFiles(), 0u);
            EXPECT_EQ(kernel.liveBlocks(), 0u);
        }
        return r;
    }
    Bytes result() const { return kernel.file("f"); }
};

TEST_F(PrepareSave, NewFileGetsTheFullBlockAndPageOne) {
    ASSERT_EQ(prepare(0, 2), RESULT_SUCCESS);
    EXPECT_EQ(kernel.trace(),
              (Trace{kOpenNew, "alloc(4100)=1", "seek(0,0)=0", "read(4100)=0", "seek(0,2)=0",
                     "alloc(32768)=1", "seek(0,2)=0", "seek(0,0)=0", "write(4100)=4100", "free",
                     "seek(0,0)=0", "write(12)=12", "free", "seek(0,2)=4100", "close"}));
    const Bytes f = result();
    ASSERT_EQ(f.size(), 4100u);
    EXPECT_EQ(words(f, 3), (std::vector<uint32_t>{kMagic, 4100, 0}));
    EXPECT_TRUE(allZero(f, 12, 4100));
    EXPECT_EQ(request.PageFlags, 0u);
    EXPECT_EQ(request.PageNumber, 2);
}

// Replace or insert into a file with no page appends page 1, and clears both
// bits; an empty existing file is a new file; other PageFlags bits stay.
TEST_F(PrepareSave, NothingToReplaceOrInsertAppendsPageOne) {
    const struct {
        bool exists;
        uint32_t flags;
        int32_t page;
    } cases[] = {
        {false, kReplace, 1},       {false, kInsert, 3}, {false, kReplace | kInsert | 0x11, -5},
        {true, kInsert | 0x100, 0}, {true, 0, 1},
    };
    for (const auto& c : cases) {
        kernel.reset();
        if (c.exists) kernel.putFile("f", {});
        ASSERT_EQ(prepare(c.flags, c.page), RESULT_SUCCESS);
        EXPECT_EQ(kernel.trace()[0], c.exists ? kOpenExisting : kOpenNew);
        EXPECT_EQ(words(result(), 3), (std::vector<uint32_t>{kMagic, 4100, 0}));
        EXPECT_EQ(request.PageFlags, c.flags & ~(kReplace | kInsert));
        EXPECT_EQ(request.PageNumber, c.page < 1 ? 1 : c.page);
        expectClean();
    }
}

// The plain page of S bytes moves to 4100 and becomes page 1; the new page
// goes at the end, as the directory says.
TEST_F(PrepareSave, PlainFileBecomesPageOne) {
    for (uint32_t s : {1u, 302u, 4099u, 4100u}) {
        kernel.reset();
        const Bytes old = pattern(s, s);
        kernel.putFile("f", old);
        ASSERT_EQ(prepare(kReplace, 7, SAVEFLAG_APPEND_PAGE), RESULT_SUCCESS);
        const std::string size = std::to_string(s);
        EXPECT_EQ(kernel.trace(), (Trace{kOpenExisting,
                                         "alloc(4100)=1",
                                         "seek(0,0)=0",
                                         "read(4100)=" + size,
                                         "seek(0,2)=" + size,
                                         "alloc(32768)=1",
                                         "seek(0,2)=" + size,
                                         seekTo(s),
                                         "write(4100)=4100",
                                         "seek(0,0)=0",
                                         call("read", s),
                                         seekTo(4100),
                                         call("write", s),
                                         "seek(0,0)=0",
                                         "write(4100)=4100",
                                         "free",
                                         "seek(0,0)=0",
                                         "write(16)=16",
                                         "free",
                                         "seek(0,2)=" + std::to_string(s + 4100),
                                         "close"}))
            << s;
        const Bytes f = result();
        ASSERT_EQ(f.size(), s + 4100);
        EXPECT_EQ(words(f, 4), (std::vector<uint32_t>{kMagic, 4100, s + 4100, 0})) << s;
        EXPECT_TRUE(allZero(f, 16, 4100)) << s;
        EXPECT_EQ(Bytes(f.begin() + 4100, f.end()), old) << s;
        EXPECT_EQ(request.PageFlags, 0u);
        expectClean();
    }
}

TEST_F(PrepareSave, PlainFileReplacedOrInserted) {
    const uint32_t s = 302;
    const struct {
        uint32_t flags;
        std::vector<uint32_t> dir;
    } cases[] = {
        {kReplace, {kMagic, s + 4100, 0}},
        {kInsert, {kMagic, s + 4100, 4100, 0}},
        {kReplace | kInsert, {kMagic, s + 4100, 0}},
    };
    for (const auto& c : cases) {
        kernel.reset();
        kernel.putFile("f", pattern(s, 1));
        ASSERT_EQ(prepare(c.flags, 1), RESULT_SUCCESS);
        const Bytes f = result();
        EXPECT_EQ(words(f, c.dir.size()), c.dir);
        EXPECT_EQ(kernel.calls()[kernel.callCount() - 4].a, int64_t(4 * c.dir.size()));
        EXPECT_EQ(Bytes(f.begin() + 4100, f.end()), pattern(s, 1)) << "the old page stays";
        EXPECT_EQ(request.PageFlags, c.flags) << "a replace or insert of page 1 is kept";
        expectClean();
    }
}

// Pages at 20, 1000 and 3000 of a 4216-byte file, moved through a WorkBuffer
// of 2048 bytes: from the top down, then the zeros.
TEST_F(PrepareSave, ShortHeaderGrowsThroughASmallWorkBuffer) {
    const uint32_t s = 4216, d = 4080;
    const Bytes old = dcxFile(s, {20, 1000, 3000});
    kernel.putFile("f", old);
    kernel.failAllocIf([](uint32_t size) { return size > 2048 && size != 4100; });
    ASSERT_EQ(prepare(0, 1), RESULT_SUCCESS);

    Trace expected{kOpenExisting, "alloc(4100)=1", "seek(0,0)=0", "read(4100)=4100",
                   "seek(0,2)=4216"};
    for (uint32_t size = 32768; size > 2048; size -= 1024)
        expected.push_back("alloc(" + std::to_string(size) + ")=0");
    // The extension first: D zero bytes from the end, a WorkBuffer at a time.
    const Trace rest{
        "alloc(2048)=1", "seek(0,2)=4216", seekTo(s), "write(2048)=2048", "write(2032)=2032",
        // 2048 bytes from 2168, 2048 from 120, the last 100 from 20
        seekTo(2168), "read(2048)=2048", seekTo(2168 + d), "write(2048)=2048", seekTo(120),
        "read(2048)=2048", seekTo(120 + d), "write(2048)=2048", seekTo(20), "read(100)=100",
        seekTo(4100), "write(100)=100", seekTo(20), "write(2048)=2048", "write(2032)=2032", "free",
        "seek(0,0)=0", "write(24)=24", "free", "seek(0,2)=8296", "close"};
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(kernel.trace(), expected);

    const Bytes f = result();
    ASSERT_EQ(f.size(), s + d);
    EXPECT_EQ(words(f, 6), (std::vector<uint32_t>{kMagic, 4100, 1000 + d, 3000 + d, s + d, 0}));
    EXPECT_TRUE(allZero(f, 24, 4100));
    EXPECT_EQ(Bytes(f.begin() + 4100, f.end()), Bytes(old.begin() + 20, old.end()));
}

TEST_F(PrepareSave, NoWorkBufferAtAnySize) {
    const Bytes old = dcxFile(4216, {20, 1000, 3000});
    kernel.putFile("f", old);
    kernel.failAllocIf([](uint32_t size) { return size != 4100; });
    EXPECT_EQ(prepare(0, 1), RESULT_NO_MEMORY);
    size_t attempts = 0;
    for (const auto& c : kernel.calls())
        if (c.op == Op::Alloc && c.a != 4100) {
            EXPECT_EQ(c.a, 32768 - 1024 * int64_t(attempts++));
        }
    EXPECT_EQ(attempts, 32u);
    EXPECT_EQ(result(), old);
    EXPECT_EQ(kernel.count(Op::Write), 0u);
}

// A DCX file with the full block and pages at 4100, 5000 and 6000: no growth.
TEST_F(PrepareSave, EntersThePageByMode) {
    const uint32_t s = 7000;
    const struct {
        uint32_t flags, saveFlags;
        int32_t page;
        std::vector<uint32_t> dir;
        uint32_t flagsAfter;
        int32_t pageAfter;
    } cases[] = {
        {kReplace, 0, 2, {kMagic, 4100, s, 6000, 0}, kReplace, 2},
        {kInsert, 0, 2, {kMagic, 4100, s, 5000, 6000, 0}, kInsert, 2},
        {kInsert, 0, 1, {kMagic, s, 4100, 5000, 6000, 0}, kInsert, 1},
        {kInsert, 0, 3, {kMagic, 4100, 5000, s, 6000, 0}, kInsert, 3},
        {kInsert, 0, 4, {kMagic, 4100, 5000, 6000, s, 0}, 0, 4},
        {kReplace, 0, 3, {kMagic, 4100, 5000, s, 0}, kReplace, 3},
        {kReplace, 0, 0, {kMagic, s, 5000, 6000, 0}, kReplace, 1},
        {kReplace | kInsert, 0, 1, {kMagic, s, 5000, 6000, 0}, kReplace | kInsert, 1},
        {kReplace, SAVEFLAG_APPEND_PAGE, 2, {kMagic, 4100, 5000, 6000, s, 0}, 0, 2},
        {0, 0, 9, {kMagic, 4100, 5000, 6000, s, 0}, 0, 9},
    };
    for (const auto& c : cases) {
        kernel.reset();
        const Bytes old = dcxFile(s, {4100, 5000, 6000});
        kernel.putFile("f", old);
        ASSERT_EQ(prepare(c.flags, c.page, c.saveFlags), RESULT_SUCCESS);
        const Bytes f = result();
        const size_t n = 4 * c.dir.size();
        EXPECT_EQ(words(f, c.dir.size()), c.dir) << c.flags << " page " << c.page;
        EXPECT_EQ(Bytes(f.begin() + n, f.end()), Bytes(old.begin() + n, old.end()));
        EXPECT_EQ(kernel.trace(), (Trace{kOpenExisting, "alloc(4100)=1", "seek(0,0)=0",
                                         "read(4100)=4100", "seek(0,2)=7000", "seek(0,0)=0",
                                         call("write", n), "free", "seek(0,2)=7000", "close"}));
        EXPECT_EQ(request.PageFlags, c.flagsAfter);
        EXPECT_EQ(request.PageNumber, c.pageAfter);
        expectClean();
    }
}

// Directories at and near the limit.
TEST_F(PrepareSave, FullAndNearlyFullDirectories) {
    auto listing = [](uint32_t pages) {
        std::vector<uint32_t> offsets;
        for (uint32_t i = 0; i < pages; ++i) offsets.push_back(4100 + 10 * i);
        return offsets;
    };
    const uint32_t s = 4100 + 10 * 1023;
    Bytes full = dcxFile(s, listing(1023));
    put32(full, 4096, 0xDEADBEEF);  // word 1024, which no reader takes for a page
    for (uint32_t flags : {0u, kInsert}) {
        kernel.reset();
        kernel.putFile("f", full);
        EXPECT_EQ(prepare(flags, 5), RESULT_WRITE_FAILED);
        EXPECT_EQ(result(), full);
        EXPECT_EQ(kernel.count(Op::Write), 0u);
        expectClean();
    }

    kernel.reset();
    kernel.putFile("f", full);
    ASSERT_EQ(prepare(kReplace, 5), RESULT_SUCCESS);
    Bytes expected = full;
    put32(expected, 20, s);
    EXPECT_EQ(result(), expected);
    EXPECT_EQ(kernel.count(Op::Write), 1u);
    expectClean();

    kernel.reset();
    const uint32_t s2 = 4100 + 10 * 1022;
    Bytes nearly = dcxFile(s2, listing(1022));
    put32(nearly, 4096, 0xDEADBEEF);
    kernel.putFile("f", nearly);
    ASSERT_EQ(prepare(0, 1), RESULT_SUCCESS);
    const Bytes f = result();
    EXPECT_EQ(get32(f, 4 * 1023), s2);
    EXPECT_EQ(get32(f, 4096), 0u);
    EXPECT_EQ(kernel.calls()[kernel.callCount() - 4].a, 4100);
}

// Files whose directory has no room even for one page.
TEST_F(PrepareSave, TinyDcxFiles) {
    const struct {
        Bytes file;
        uint32_t zerosFrom;
    } cases[] = {
        {Bytes{0xB1, 0x68, 0xDE, 0x3A, 0, 0, 0, 0}, 8},  // magic and terminator
        {Bytes{0xB1, 0x68, 0xDE, 0x3A}, 4},              // the magic alone
    };
    for (const auto& c : cases) {
        kernel.reset();
        kernel.putFile("f", c.file);
        ASSERT_EQ(prepare(0, 1), RESULT_SUCCESS);
        const std::string size = std::to_string(c.file.size());
        EXPECT_EQ(kernel.trace(),
                  (Trace{kOpenExisting, "alloc(4100)=1", "seek(0,0)=0", "read(4100)=" + size,
                         "seek(0,2)=" + size, "alloc(32768)=1", "seek(0,2)=" + size,
                         seekTo(c.zerosFrom), call("write", 4100 - c.zerosFrom), "free",
                         "seek(0,0)=0", "write(12)=12", "free", "seek(0,2)=4100", "close"}));
        const Bytes f = result();
        ASSERT_EQ(f.size(), 4100u);
        EXPECT_EQ(words(f, 3), (std::vector<uint32_t>{kMagic, 4100, 0}));
        EXPECT_TRUE(allZero(f, 12, 4100));
        expectClean();
    }
}

// Only an answer of 1 with FileExists 1 opens the existing file; any other
// answer empties it.
TEST_F(PrepareSave, QueryFileExistsDecidesTheOpen) {
    const struct {
        int32_t result, fileExists;
        bool existing;
    } cases[] = {{1, 1, true},  {0, 1, false}, {1, 0, false},
                 {1, 2, false}, {2, 1, false}, {-1, 1, false}};
    for (const auto& c : cases) {
        kernel.reset();
        kernel.putFile("f", pattern(500, 2));
        answer = Answer{false, c.result, c.fileExists};
        ASSERT_EQ(prepare(0, 2), RESULT_SUCCESS);
        EXPECT_EQ(kernel.trace()[0], c.existing ? kOpenExisting : kOpenNew);
        EXPECT_EQ(result().size(), c.existing ? 4600u : 4100u);
        expectClean();
    }
}

TEST_F(PrepareSave, OpenFailures) {
    for (bool exists : {true, false}) {
        kernel.reset();
        if (exists) kernel.putFile("f", pattern(500, 2));
        kernel.failNth(Op::Open, 1, Fault::OpenFail);
        EXPECT_EQ(prepare(kInsert, -3), RESULT_CREATE_FAILED);
        EXPECT_EQ(kernel.callCount(), 1u);
        EXPECT_EQ(request.PageNumber, -3) << "raised only once the file is open";
        expectClean();
    }
    // Told the file exists when it does not: the 0x800A open fails.
    answer = Answer{false, 1, 1};
    EXPECT_EQ(prepare(0, 1), RESULT_CREATE_FAILED);
    EXPECT_FALSE(kernel.hasFile("f"));
}

// Every checked call of the growth, failed in turn, on the plain file of the
// trace above; the directory block, the read error and the directory write.
// Page 0 takes the same road as page 1, and stays raised on every failure
// after the open.
TEST_F(PrepareSave, EveryFailureClosesTheFileAndFreesItsBlocks) {
    const uint32_t s = 302;
    const Bytes old = pattern(s, 3);
    // Call numbers in the trace of PlainFileBecomesPageOne.
    const struct {
        uint64_t call;
        Fault fault;
        int32_t expected;
        bool untouched;
    } cases[] = {
        {2, Fault::Null, RESULT_NO_MEMORY, true},        // the directory block
        {4, Fault::Error, RESULT_READ_FAILED, true},     // the directory read
        {5, Fault::SeekFail, RESULT_SEEK_FAILED, true},  // the file's size
        // The growth's size from a failed seek: no 32-bit end to extend to.
        {7, Fault::SeekFail, RESULT_SEEK_FAILED, true},
        {8, Fault::SeekElsewhere, RESULT_SEEK_FAILED, true},  // to S, the end
        {8, Fault::SeekFail, RESULT_SEEK_FAILED, true},
        // The extension: nothing has moved when it comes up short (the
        // zeros that were written stay past the old end; see below).
        {9, Fault::Zero, RESULT_WRITE_FAILED, true},
        {10, Fault::SeekElsewhere, RESULT_SEEK_FAILED, false},  // to the piece
        {11, Fault::Short, RESULT_READ_FAILED, false},
        {11, Fault::Error, RESULT_READ_FAILED, false},
        {12, Fault::SeekFail, RESULT_SEEK_FAILED, false},  // to its new place
        {13, Fault::Short, RESULT_WRITE_FAILED, false},
        {14, Fault::SeekElsewhere, RESULT_SEEK_FAILED, false},  // to F for the zeros
        {15, Fault::Short, RESULT_WRITE_FAILED, false},
        {18, Fault::Short, RESULT_WRITE_FAILED, false},  // the directory
        {18, Fault::Error, RESULT_WRITE_FAILED, false},
    };
    for (const auto& c : cases) {
        kernel.reset();
        kernel.putFile("f", old);
        kernel.failCall(c.call, c.fault);
        EXPECT_EQ(prepare(0, 0, SAVEFLAG_APPEND_PAGE), c.expected) << "call " << c.call;
        EXPECT_EQ(request.PageNumber, 1) << "call " << c.call;
        EXPECT_EQ(kernel.trace().back(), "close") << "call " << c.call;
        if (c.untouched) {
            EXPECT_EQ(result(), old) << "call " << c.call;
        }
        expectClean();
    }
}

// A growth whose extension comes up short, as on a full disk, has moved
// nothing: the old bytes stand where they were, followed by what part of the
// zeros was written.
TEST_F(PrepareSave, AShortExtensionMovesNothing) {
    for (const Bytes& old : {pattern(302, 3), dcxFile(9000, {20, 1000, 3000})}) {
        kernel.reset();
        kernel.putFile("f", old);
        kernel.failNth(Op::Write, 1, Fault::Short);
        EXPECT_EQ(prepare(0, 0, SAVEFLAG_APPEND_PAGE), RESULT_WRITE_FAILED);
        const Bytes f = result();
        EXPECT_EQ(kernel.count(Op::Write), 1u);
        EXPECT_EQ(kernel.count(Op::Read), 1u) << "only the directory was read";
        ASSERT_EQ(f.size(), old.size() + 4100 - (old[0] == 0xB1 ? 20 : 0) - 1);
        EXPECT_EQ(Bytes(f.begin(), f.begin() + long(old.size())), old);
        EXPECT_TRUE(allZero(f, old.size(), f.size()));
        expectClean();
    }
}

// A short directory read is a short file: its bytes, then zeros.
TEST_F(PrepareSave, ShortDirectoryReadIsAShortFile) {
    const Bytes old = dcxFile(7000, {4100, 5000, 6000});
    kernel.putFile("f", old);
    kernel.failNth(Op::Read, 1, Fault::Short);
    ASSERT_EQ(prepare(0, 1), RESULT_SUCCESS);
    EXPECT_EQ(words(result(), 5), (std::vector<uint32_t>{kMagic, 4100, 5000, 6000, 7000}));
}

// Damaged directories: whatever they list, the call ends, stays inside its
// buffers and leaves a directory that lists the new page at the file's end.
TEST_F(PrepareSave, DamagedDirectories) {
    const struct {
        const char* what;
        Bytes file;
        std::vector<uint32_t> dir;
        uint32_t size;
    } cases[] = {
        {"offsets past the end",
         dcxFile(6000, {4100, 90000, 5000}),
         {kMagic, 4100, 90000, 5000, 6000, 0},
         6000},
        {"all offsets past the end", dcxFile(30, {5000}), {kMagic, 5000, 30, 0}, 30},
        {"short file, offsets past the end", dcxFile(12, {5000}), {kMagic, 5000, 16, 0}, 16},
        {"offset inside the directory",
         dcxFile(5000, {4100, 2}),
         {kMagic, 4100 + 4098, 2 + 4098, 5000 + 4098, 0},
         5000 + 4098},
        {"unsorted, repeated",
         dcxFile(8000, {6000, 4100, 6000}),
         {kMagic, 6000, 4100, 6000, 8000, 0},
         8000},
        {"directory cut short",
         Bytes{0xB1, 0x68, 0xDE, 0x3A, 0x04, 0x10},
         {kMagic, 4100, 16, 0},
         16},
    };
    for (const auto& c : cases) {
        kernel.reset();
        kernel.putFile("f", c.file);
        ASSERT_EQ(prepare(0, 1), RESULT_SUCCESS) << c.what;
        const Bytes f = result();
        EXPECT_EQ(words(f, c.dir.size()), c.dir) << c.what;
        EXPECT_EQ(f.size(), c.size) << c.what;
        expectClean();
    }
}

// An offset the growth would carry past 4 GiB (here exactly to 0, the list's
// end) is refused before the file is touched: the pages after it would be lost.
TEST_F(PrepareSave, GrowthThatWouldWrapAnOffsetIsRefused) {
    const Bytes before = dcxFile(5000, {2, 0xFFFFFFFFu - 4097, 3000});
    kernel.putFile("f", before);
    EXPECT_EQ(prepare(0, 1), RESULT_SEEK_FAILED);
    EXPECT_EQ(result(), before);
}

// The whole save through fltSave: the page written where the directory says.
class MultiPageSave : public HostTest {
  protected:
    FilterSaveRequest request{};

    void SetUp() override {
        HostTest::SetUp();
        host.serve(testhost::makeImage(8, 9, 3, [](int32_t x, int32_t y) { return x * 5 + y; }));
    }
    // One save of the served image, with a fresh host log.
    int32_t save(int32_t page, uint32_t pageFlags = 0, uint32_t saveFlags = 0) {
        expectHostClean();
        const testhost::Image image = host.image;
        host.reset();
        host.serve(image);
        request = host.request("f", 8);
        request.PageNumber = page;
        request.PageFlags = pageFlags;
        request.SaveFlags = saveFlags;
        return fltSave(&request);
    }
    // The bytes of page `page` as the locator bounds it.
    Bytes page(uint32_t number) {
        const int32_t h = kernel.openForHost("f");
        qx::PageExtent e{};
        EXPECT_EQ(qx::locatePage(h, number, e), RESULT_SUCCESS);
        krnCloseFile(h);
        const Bytes f = kernel.file("f");
        return Bytes(f.begin() + e.StartOffset, f.begin() + e.EndOffset);
    }
};

TEST_F(MultiPageSave, NewFileCallByCall) {
    ASSERT_EQ(save(2), RESULT_SUCCESS);
    const Trace trace = host.mergedTrace();
    const Trace head{
        "prepare(8)=1",     "alloc(22)=1",    kOpenNew,         "alloc(4100)=1", "seek(0,0)=0",
        "read(4100)=0",     "seek(0,2)=0",    "alloc(32768)=1", "seek(0,2)=0",   "seek(0,0)=0",
        "write(4100)=4100", "free",           "seek(0,0)=0",    "write(12)=12",  "free",
        "seek(0,2)=4100",   "write(128)=128", "fetch(0)=1"};
    ASSERT_GT(trace.size(), head.size());
    EXPECT_EQ(Trace(trace.begin(), trace.begin() + head.size()), head);
    EXPECT_EQ(Trace(trace.end() - 5, trace.end()),
              (Trace{"write(1)=1", "write(768)=768", "close", "release", "free"}));
    EXPECT_EQ(words(kernel.file("f"), 3), (std::vector<uint32_t>{kMagic, 4100, 0}));
    EXPECT_EQ(request.PageNumber, 2);
}

// A single-page file, then pages appended, inserted and replaced: each new
// page holds exactly the bytes a single-page save writes.
TEST_F(MultiPageSave, PagesAreSinglePageFiles) {
    ASSERT_EQ(save(1), RESULT_SUCCESS);
    const Bytes single = kernel.file("f");
    ASSERT_EQ(single[0], 0x0A);
    ASSERT_EQ(save(1, 0, SAVEFLAG_APPEND_PAGE), RESULT_SUCCESS);
    ASSERT_EQ(save(1, PAGEFLAG_INSERT), RESULT_SUCCESS);
    ASSERT_EQ(save(2, PAGEFLAG_REPLACE), RESULT_SUCCESS);
    const Bytes f = kernel.file("f");
    const uint32_t n = uint32_t(single.size());
    EXPECT_EQ(words(f, 5),
              (std::vector<uint32_t>{kMagic, 4100 + 2 * n, 4100 + 3 * n, 4100 + n, 0}));
    EXPECT_EQ(f.size(), 4100 + 4 * n);
    for (uint32_t p : {1u, 2u, 3u}) EXPECT_EQ(page(p), single) << p;
}

// The preparation's failure goes back through fltSave after the clean-up;
// the multi-page path's result is 1 even when no row is fetched.
TEST_F(MultiPageSave, ResultsOfTheHandOver) {
    Bytes full = dcxFile(4100 + 1023, std::vector<uint32_t>(1023, 4100));
    kernel.putFile("f", full);
    EXPECT_EQ(save(1, PAGEFLAG_INSERT), RESULT_WRITE_FAILED);
    EXPECT_EQ(kernel.file("f"), full);
    EXPECT_EQ(host.mergedTrace().back(), "free");
    EXPECT_EQ(host.count(testhost::Callback::Release), 1u);

    kernel.reset();
    host.reset();
    host.serve(testhost::makeImage(1, 9, 0, [](int32_t, int32_t) { return 0u; }));
    host.prepareResult = 7;
    request = host.request("f", 1);
    request.PageNumber = 3;
    EXPECT_EQ(fltSave(&request), RESULT_SUCCESS);
    EXPECT_EQ(kernel.file("f").size(), 4100u + 128);
}

// PrepareConversion that sets (or clears) the append bit, then serves as the
// test host does.
template <bool kSet>
int32_t QX_CALL prepareWithAppendBit(BitmapHandle* bitmap, BitmapHandle** view, int32_t depth,
                                     uint32_t* saveFlags, uint8_t** row, int32_t rows,
                                     uint32_t option1, uint32_t option2,
                                     ConversionPalette** palette) {
    *saveFlags = kSet ? *saveFlags | SAVEFLAG_APPEND_PAGE : *saveFlags & ~SAVEFLAG_APPEND_PAGE;
    return testhost::Host::prepare(bitmap, view, depth, saveFlags, row, rows, option1, option2,
                                   palette);
}

// The append bit decides the path as PrepareConversion leaves it: set there,
// page 1 goes to a new DCX file; cleared there, the file is a single page.
TEST_F(MultiPageSave, AppendBitAsTheConversionLeavesIt) {
    const struct {
        uint32_t saveFlags;
        PrepareConversionFn prepare;
        bool multi;
    } cases[] = {{0, prepareWithAppendBit<true>, true},
                 {SAVEFLAG_APPEND_PAGE, prepareWithAppendBit<false>, false}};
    for (const auto& c : cases) {
        kernel.reset();
        host.reset();
        host.serve(testhost::makeImage(8, 9, 3, [](int32_t x, int32_t) { return uint32_t(x); }));
        request = host.request("f", 8);
        request.PageNumber = 1;
        request.SaveFlags = c.saveFlags;
        request.PrepareConversion = c.prepare;
        ASSERT_EQ(fltSave(&request), RESULT_SUCCESS);
        EXPECT_EQ(get32(kernel.file("f"), 0) == kMagic, c.multi) << c.saveFlags;
        expectHostClean();
    }
}

// The directory is written before the page: a page write that fails leaves
// the page listed at the end of the file.
TEST_F(MultiPageSave, PageWriteFailureAfterTheDirectory) {
    kernel.failNth(Op::Write, 3, Fault::Short);  // zeros, directory, then the header
    EXPECT_EQ(save(1, 0, SAVEFLAG_APPEND_PAGE), RESULT_WRITE_FAILED);
    const Bytes f = kernel.file("f");
    EXPECT_EQ(words(f, 3), (std::vector<uint32_t>{kMagic, 4100, 0}));
    EXPECT_EQ(f.size(), 4100u + 127);
}

}  // namespace
