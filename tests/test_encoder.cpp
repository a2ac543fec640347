// The run-length encoder and the output of one scanline.
#include <random>

#include "abi/qxpcx.h"
#include "kernel/io.h"
#include "pcx/encoder.h"
#include "pcx/paths.h"
#include "pcx/writer.h"
#include "tests/support/kernel_test.h"

using fixtures::Bytes;
using testkernel::Fault;
using testkernel::Op;

namespace {

// Takes non-empty input only: with an empty row, the checks for at least one byte and at most
// twice the length could not both hold.
Bytes encode(const Bytes& in) {
    // Twice the length is the worst case, a row of lone bytes of 0xC0 and above that each need a
    // count byte: C0 becomes C1 C0. The eight bytes after that keep their 0x5A unless the encoder
    // writes too far.
    Bytes out(2 * in.size() + 8, 0x5A);
    const int32_t n = qx::pcxEncodeScanline(in.data(), int32_t(in.size()), out.data());
    EXPECT_GE(n, 1);
    EXPECT_LE(size_t(n), 2 * in.size());
    for (size_t i = 2 * in.size(); i < out.size(); ++i)
        EXPECT_EQ(out[i], 0x5A) << "byte " << i << " written past twice the length";
    out.resize(size_t(n));
    return out;
}

Bytes repeat(size_t n, uint8_t v) {
    return Bytes(n, v);
}

Bytes join(std::initializer_list<Bytes> parts) {
    return fixtures::concat(parts);
}

// A run is coded as 0xC0 plus its length, at most 63, then the value; a lone byte below 0xC0
// stands for itself. So 65 bytes of 0x20 give FF 20 for the first 63 and C2 20 for the other two,
// while 64 leave a single byte, written bare as 20 but as C1 E0 when the value is E0.
TEST(Encoder, ChosenCodes) {
    const struct {
        const char* what;
        Bytes in, out;
    } cases[] = {
        {"mixed", {0x05, 0x05, 0x05, 0xC7, 0x00}, {0xC3, 0x05, 0xC1, 0xC7, 0x00}},
        {"pair", {0x10, 0x10}, {0xC2, 0x10}},
        {"literal BF", {0xBF}, {0xBF}},
        {"single C0", {0xC0}, {0xC1, 0xC0}},
        {"single FF", {0xFF}, {0xC1, 0xFF}},
        {"63", repeat(63, 0x20), {0xFF, 0x20}},
        {"64", repeat(64, 0x20), {0xFF, 0x20, 0x20}},
        {"64 of E0", repeat(64, 0xE0), {0xFF, 0xE0, 0xC1, 0xE0}},
        {"126", repeat(126, 0x20), {0xFF, 0x20, 0xFF, 0x20}},
        {"127", repeat(127, 0x00), {0xFF, 0x00, 0xFF, 0x00, 0x00}},
        {"65", repeat(65, 0x20), {0xFF, 0x20, 0xC2, 0x20}},
        // Eight differing neighbours at once, with and without a high byte.
        {"ten literals", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"literals with high",
         {1, 2, 0xC0, 4, 5, 6, 7, 0xFE, 9, 10},
         {1, 2, 0xC1, 0xC0, 4, 5, 6, 7, 0xC1, 0xFE, 9, 10}},
        {"run after literals",
         join({{1, 2, 3, 4, 5, 6, 7, 8, 9}, repeat(12, 0xAA), {3}}),
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xCC, 0xAA, 3}},
        {"run at the end", join({{9, 8, 7}, repeat(20, 7)}), {9, 8, 0xD5, 7}},
    };
    for (const auto& c : cases) EXPECT_EQ(encode(c.in), c.out) << c.what;
}

// Random rows from small and large alphabets, at every length near the
// eight-byte steps, give the byte-at-a-time result.
TEST(Encoder, AgreesWithTheByteRules) {
    // The fixed seed makes each round repeatable, so the round number in a failure message is
    // enough to find its row again.
    std::mt19937 rng(12345);
    // Three entries make equal neighbours frequent. 0x10 stands twice in the last alphabet, so it
    // is drawn two times in three and forms longer runs.
    const uint8_t alphabets[][3] = {{0x00, 0x01, 0xC0}, {0xFF, 0xFE, 0x7F}, {0x10, 0x10, 0xE0}};
    for (int round = 0; round < 3000; ++round) {
        // Never 0, which the checks in encode() could not accept.
        const size_t length = 1 + rng() % (round < 1000 ? 24 : 300);
        Bytes in(length);
        // Kind 3 draws from all byte values and must not index `alphabets`, whose rows are 0 to 2.
        const int kind = round % 4;
        for (auto& b : in) b = kind == 3 ? uint8_t(rng()) : alphabets[kind][rng() % 3];
        // Long runs now and then.
        if (round % 7 == 0) {
            // The run is cut at the row's end: with length 10 and at 7, n is at most 3. In the
            // longer rows it can pass 63 and so need several codes.
            const size_t at = rng() % length, n = std::min(length - at, size_t(rng() % 200));
            std::fill_n(in.begin() + long(at), n, uint8_t(rng()));
        }
        ASSERT_EQ(encode(in), reference::encode(in)) << "round " << round << ", length " << length;
    }
}

// The bytes after the row equal its last run: if the bulk compare read on,
// the run would come out too long.
TEST(Encoder, ReadsNothingPastTheRow) {
    for (size_t length = 1; length <= 40; ++length) {
        Bytes buffer(length + 16, 0x33);
        // The reference gets a copy that ends with the row, while the encoder gets the longer
        // buffer. For length 5 both must give C5 33.
        const Bytes in(buffer.begin(), buffer.begin() + long(length));
        Bytes out(2 * length);
        const int32_t n = qx::pcxEncodeScanline(buffer.data(), int32_t(length), out.data());
        out.resize(size_t(n));
        EXPECT_EQ(out, reference::encode(in)) << length;
    }
}

// The bits are rounded up to whole bytes and those to an even count: 17 pixels at 1 bit take 3
// bytes, so 4. Depth 24 counts one plane, the same as depth 8. Widths of zero or less give 0, and
// INT32_MAX stays odd because the next even number does not fit.
TEST(Encoder, PlaneRowLength) {
    const struct {
        int32_t width, depth, length;
    } cases[] = {
        {1, 1, 2},         {8, 1, 2},        {9, 1, 2},         {16, 1, 2},
        {17, 1, 4},        {5, 4, 4},        {4, 4, 2},         {1, 4, 2},
        {3, 8, 4},         {640, 8, 640},    {641, 8, 642},     {3, 24, 4},
        {4, 24, 4},        {0, 8, 0},        {-5, 24, 0},       {32766, 8, 32766},
        {32767, 8, 32768}, {32768, 1, 4096}, {32768, 4, 16384}, {INT32_MAX, 8, INT32_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qx::pcxPlaneRowLength(c.width, c.depth), c.length)
            << c.width << " at " << c.depth;
    // The plane-row is 642 bytes here, so the worst case of 1284 fits.
    EXPECT_EQ(qx::pcxEncodeBufferSize(641), 1286u);
}

class WriteRow : public KernelTest {
  protected:
    int32_t file = -1;
    void SetUp() override {
        KernelTest::SetUp();
        file = krnOpenFile(
            "out", KRN_OPEN_BINARY | KRN_OPEN_CREATE | KRN_OPEN_TRUNCATE | KRN_OPEN_READWRITE,
            KRN_PERM_WRITE);
        // Drops the open from the log, so that the tests see only the calls made by pcxWriteRow.
        kernel.clearLog();
    }
    // `file` must hold the current handle at this point, so a test that resets the kernel has to
    // open the file again.
    void TearDown() override {
        krnCloseFile(file);
        KernelTest::TearDown();
    }
    Bytes written() const { return kernel.file("out"); }
    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        for (const auto& c : kernel.calls())
            if (c.op == Op::Write) out.push_back(c.text());
        return out;
    }
};

// Width 3 at 8 bits: the fourth byte of the plane-row is the fetched row's
// own, and joins the third pixel's run when it is equal.
TEST_F(WriteRow, PaddingByteComesFromTheRow) {
    Bytes encodeBuffer(qx::pcxEncodeBufferSize(3));
    const int32_t length = qx::pcxPlaneRowLength(3, 8);
    const Bytes rowA{0x01, 0x02, 0x03, 0x03, 0x99}, rowB{0x01, 0x02, 0x03, 0x07, 0x99};
    ASSERT_EQ(qx::pcxWriteRow(qx::kernelWriter(file), qx::pcxChoosePath(), rowA.data(), 8, 3,
                              length, nullptr, encodeBuffer.data()),
              true);
    ASSERT_EQ(qx::pcxWriteRow(qx::kernelWriter(file), qx::pcxChoosePath(), rowB.data(), 8, 3,
                              length, nullptr, encodeBuffer.data()),
              true);
    // Row A ends in 03 03, coded C2 03; row B ends in 03 07, two literals. The 0x99 lies past the
    // four-byte plane-row and must not appear.
    EXPECT_EQ(written(), (Bytes{0x01, 0x02, 0xC2, 0x03, 0x01, 0x02, 0x03, 0x07}));
    EXPECT_EQ(writes(), (std::vector<std::string>{"write(4)=4", "write(4)=4"}));
}

TEST_F(WriteRow, TrueColourIsThreePlanes) {
    Bytes encodeBuffer(qx::pcxEncodeBufferSize(3)), planeBuffer(12, 0);
    const Bytes row{0x10, 0x20, 0x30, 0x10, 0x20, 0x30, 0x10, 0x20, 0x30};
    ASSERT_EQ(qx::pcxWriteRow(qx::kernelWriter(file), qx::pcxChoosePath(), row.data(), 24, 3, 4,
                              planeBuffer.data(), encodeBuffer.data()),
              true);
    // The interleaved pixels are split by component: the first plane is 10 10 10 and a fourth byte
    // of 00, coded C3 10 00. Each plane goes out in a write of its own.
    EXPECT_EQ(written(), (Bytes{0xC3, 0x10, 0x00, 0xC3, 0x20, 0x00, 0xC3, 0x30, 0x00}));
    EXPECT_EQ(writes(), (std::vector<std::string>{"write(3)=3", "write(3)=3", "write(3)=3"}));
}

// All bytes equal: no run reaches from one plane into the next.
TEST_F(WriteRow, NoRunAcrossPlanes) {
    Bytes encodeBuffer(qx::pcxEncodeBufferSize(4)), planeBuffer(12, 0);
    const Bytes row(12, 0x44);
    ASSERT_EQ(qx::pcxWriteRow(qx::kernelWriter(file), qx::pcxChoosePath(), row.data(), 24, 4, 4,
                              planeBuffer.data(), encodeBuffer.data()),
              true);
    // Coded as one stretch, the twelve equal bytes would have given CC 44.
    EXPECT_EQ(written(), (Bytes{0xC4, 0x44, 0xC4, 0x44, 0xC4, 0x44}));
}

TEST_F(WriteRow, ShortWriteStopsTheScanline) {
    const Bytes row{1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Each plane-row is one write, so failing write 1, 2 or 3 stops the scanline at that plane.
    for (int failing : {1, 2, 3}) {
        SCOPED_TRACE(failing);
        Bytes encodeBuffer(qx::pcxEncodeBufferSize(3)), planeBuffer(12, 0);
        kernel.clearLog();
        kernel.failNth(Op::Write, uint64_t(failing), Fault::Short);
        EXPECT_EQ(qx::pcxWriteRow(qx::kernelWriter(file), qx::pcxChoosePath(), row.data(), 24, 3, 4,
                                  planeBuffer.data(), encodeBuffer.data()),
                  false);
        // The failed write is itself counted, hence `failing` and not one less.
        EXPECT_EQ(kernel.count(Op::Write), size_t(failing)) << "no later plane-row is written";
        kernel.reset();
        // The next round and TearDown both use `file`, so it needs a fresh handle after the reset.
        file = krnOpenFile("out", KRN_OPEN_BINARY | KRN_OPEN_CREATE | KRN_OPEN_READWRITE,
                           KRN_PERM_WRITE);
    }
    // An error return must fail the row just as a short count does, here with a single plane and
    // no plane buffer.
    Bytes encodeBuffer(qx::pcxEncodeBufferSize(8));
    kernel.failNth(Op::Write, 1, Fault::Error);
    EXPECT_EQ(qx::pcxWriteRow(qx::kernelWriter(file), qx::pcxChoosePath(), row.data(), 8, 8, 8,
                              nullptr, encodeBuffer.data()),
              false);
}

}  // namespace
