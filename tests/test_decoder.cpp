// The run-length decoder: runs, literals, runs across plane-rows, the end of
// the data and the refill rule.
#include <algorithm>
#include <cstring>
#include <random>

#include "kernel/io.h"
#include "pcx/decoder.h"
#include "pcx/paths.h"
#include "tests/support/kernel_test.h"

using fixtures::Bytes;
using testkernel::Fault;
using testkernel::Op;

namespace {

class Decoder : public KernelTest {
  protected:
    int32_t file = -1;
    Bytes buffer;
    qx::RleDecodeState state{};

    void TearDown() override {
        if (file >= 0) krnCloseFile(file);
        KernelTest::TearDown();
    }
    void begin(const Bytes& stream, uint32_t capacity = 4096) {
        if (file >= 0) krnCloseFile(file);
        kernel.putFile("f", stream);
        file = kernel.openForHost("f");
        buffer.assign(capacity, 0xA5);
        qx::rleBeginPage(state, buffer.data(), capacity);
    }
    // One call into a destination pre-filled with 0xEE.
    Bytes decode(int32_t n, int32_t* result = nullptr) {
        Bytes out(n > 0 ? size_t(n) : 4, 0xEE);
        const int32_t r = qx::pcxDecodeScanline(out.data(), qx::kernelReader(file), n, state);
        if (result) *result = r;
        return out;
    }
};

// Each case: a stream, then calls with N and the bytes and count expected.
struct Step {
    int32_t n;
    Bytes out;
    int32_t result;
    uint32_t pending;
};
struct Case {
    const char* what;
    Bytes stream;
    std::vector<Step> steps;
};

TEST_F(Decoder, Streams) {
    const Case cases[] = {
        {"literals", {1, 2, 3}, {{3, {1, 2, 3}, 3, 0}}},
        {"a run", {0xC5, 0xAA}, {{5, Bytes(5, 0xAA), 5, 0}}},
        {"a run across plane-rows",
         {0xC8, 0x11, 0x22},
         {{5, Bytes(5, 0x11), 5, 3}, {5, {0x11, 0x11, 0x11, 0x22, 0}, 4, 0}}},
        {"a run that ends with the row", {0xC3, 7, 9}, {{3, {7, 7, 7}, 3, 0}, {1, {9}, 1, 0}}},
        {"a value byte above 0xBF", {0xC1, 0xC7}, {{1, {0xC7}, 1, 0}}},
        {"count 0 consumes its value", {0xC0, 0x55, 0x07}, {{1, {0x07}, 1, 0}}},
        {"data ends early", {4, 5}, {{5, {4, 5, 0, 0, 0}, 2, 0}, {3, {0, 0, 0}, 0, 0}}},
        {"a count byte without its value",
         {9, 0xC4},
         {{5, {9, 0, 0, 0, 0}, 1, 0}, {2, {0, 0}, 0, 0}}},
        {"a run pending when the data ends",
         {0xC6, 0x33},
         {{4, Bytes(4, 0x33), 4, 2}, {4, {0x33, 0x33, 0, 0}, 2, 0}, {2, {0, 0}, 0, 0}}},
        {"a long run over many rows",
         {0xFF, 0x01},
         {{20, Bytes(20, 1), 20, 43},
          {20, Bytes(20, 1), 20, 23},
          {30,
           [] {
               Bytes b(30, 0);
               std::fill(b.begin(), b.begin() + 23, 1);
               return b;
           }(),
           23, 0}}},
        {"literals and runs mixed",
         {0x10, 0xC2, 0x20, 0x30, 0xC1, 0xC0, 0xBF},
         {{6, {0x10, 0x20, 0x20, 0x30, 0xC0, 0xBF}, 6, 0}}},
    };
    for (const Case& c : cases) {
        begin(c.stream);
        int k = 0;
        for (const Step& s : c.steps) {
            int32_t r;
            EXPECT_EQ(decode(s.n, &r), s.out) << c.what << ", call " << k;
            EXPECT_EQ(r, s.result) << c.what << ", call " << k;
            EXPECT_EQ(state.PendingCount, s.pending) << c.what << ", call " << k;
            ++k;
        }
    }
}

TEST_F(Decoder, CountOfZeroOrLessTouchesNothing) {
    begin({0xC8, 0x11, 5});
    decode(5);
    const qx::RleDecodeState before = state;
    const uint64_t calls = kernel.callCount();
    for (int32_t n : {0, -1, INT32_MIN}) {
        Bytes out(4, 0xEE);
        EXPECT_EQ(qx::pcxDecodeScanline(out.data(), qx::kernelReader(file), n, state), 0);
        EXPECT_EQ(out, Bytes(4, 0xEE));
        EXPECT_EQ(state.PendingCount, before.PendingCount);
        EXPECT_EQ(state.Position, before.Position);
        EXPECT_EQ(state.Filled, before.Filled);
    }
    EXPECT_EQ(kernel.callCount(), calls) << "no read";
    EXPECT_EQ(decode(4), (Bytes{0x11, 0x11, 0x11, 5})) << "the run is still pending";
}

// The first refill asks for the capacity, every later one for what the last
// one delivered; once one delivers nothing, the data stays ended.
TEST_F(Decoder, RefillAsksForTheLastCountDelivered) {
    Bytes stream(100, 0x42);
    begin(stream, 64);
    EXPECT_EQ(decode(64), Bytes(64, 0x42));
    EXPECT_EQ(decode(64), [] {
        Bytes b(64, 0);
        std::fill(b.begin(), b.begin() + 36, 0x42);
        return b;
    }());
    decode(10);
    const std::vector<std::string> trace = kernel.trace();
    EXPECT_EQ(std::vector<std::string>(trace.begin() + 1, trace.end()),
              (std::vector<std::string>{"read(64)=64", "read(64)=36", "read(36)=0", "read(0)=0"}));
}

TEST_F(Decoder, ShortFileThenAskedForThatMuch) {
    begin(Bytes(100, 7), 4096);
    decode(100);
    decode(1);
    const std::vector<std::string> trace = kernel.trace();
    EXPECT_EQ(std::vector<std::string>(trace.begin() + 1, trace.end()),
              (std::vector<std::string>{"read(4096)=100", "read(100)=0"}));
}

TEST_F(Decoder, ReadErrorIsTheEndOfTheData) {
    begin({1, 2, 3, 4}, 2);
    kernel.failNth(Op::Read, 2, Fault::Error);
    int32_t r;
    EXPECT_EQ(decode(4, &r), (Bytes{1, 2, 0, 0}));
    EXPECT_EQ(r, 2);
    EXPECT_EQ(state.Filled, 0u);
    EXPECT_EQ(decode(2, &r), (Bytes{0, 0}));
    EXPECT_EQ(r, 0);
}

TEST_F(Decoder, NoReadBufferMeansNoData) {
    begin({1, 2, 3}, 0);
    int32_t r;
    EXPECT_EQ(decode(3, &r), (Bytes{0, 0, 0}));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(kernel.calls().back().text(), "read(0)=0");
}

// After the end of the data, the shortcut for a destination that already
// holds zeros makes the same refill and returns the same count.
TEST_F(Decoder, EndedScanlineMakesTheSameRefill) {
    begin({0xC3, 6}, 8);
    decode(2);
    EXPECT_FALSE(qx::rleDataEnded(state)) << "a run is pending";
    EXPECT_EQ(decode(2), (Bytes{6, 0}));
    ASSERT_TRUE(qx::rleDataEnded(state));
    kernel.clearLog();
    EXPECT_EQ(decode(3), Bytes(3, 0));
    EXPECT_EQ(qx::pcxDecodeEndedScanline(qx::kernelReader(file), 3, state), 0);
    EXPECT_EQ(qx::pcxDecodeEndedScanline(qx::kernelReader(file), 0, state), 0);
    EXPECT_EQ(kernel.trace(), (std::vector<std::string>{"read(0)=0", "read(0)=0"}));
    EXPECT_TRUE(qx::rleDataEnded(state));
}

// A capacity of 0xFFFFFFFF must not make Position wrap to 0, which would
// take bytes from a buffer that was never filled.
TEST_F(Decoder, LargestCapacityStillRefillsFirst) {
    begin({0xC2, 9, 8}, 16);
    qx::rleBeginPage(state, buffer.data(), UINT32_MAX);
    EXPECT_GT(state.Position, state.Filled);
    EXPECT_EQ(decode(3), (Bytes{9, 9, 8}));
    EXPECT_EQ(kernel.calls().back().text(), "read(4294967294)=3");
}

// A reader that claims 3 bytes more than each request, though it copies no
// more than was asked and nothing at all once its bytes are gone, after a
// failed read: the claims are held to the requests, and once the data have
// ended (a refill of 0 bytes) nothing is taken from the read buffer again,
// not even from a page given no buffer at all.
TEST(DecoderReader, ClaimsBeyondTheRequestAreHeldToIt) {
    struct Overclaiming {
        Bytes bytes;
        size_t at = 0;
        int calls = 0;
        bool failed = false;
        static int32_t read(void* context, void* buffer, uint32_t count) noexcept {
            auto& r = *static_cast<Overclaiming*>(context);
            ++r.calls;
            const size_t n = std::min<size_t>(count, r.bytes.size() - r.at);
            if (n == 0 && !r.failed) {
                r.failed = true;
                return -1;
            }
            if (n) std::memcpy(buffer, r.bytes.data() + r.at, n);
            r.at += n;
            return int32_t(n) + 3;
        }
        static int32_t seek(void*, uint32_t, int32_t) noexcept { return -1; }
    };
    for (const uint32_t capacity : {2u, 0u}) {
        SCOPED_TRACE(capacity);
        Overclaiming source{{1, 2, 0xC3, 7}};
        const qx::StreamReader reader{&source, &Overclaiming::read, &Overclaiming::seek};
        Bytes buffer(capacity, 0xC5);
        qx::RleDecodeState state{};
        qx::rleBeginPage(state, capacity ? buffer.data() : nullptr, capacity);
        Bytes out(6, 0xEE);
        const int32_t made = qx::pcxDecodeScanline(out.data(), reader, 6, state);
        EXPECT_EQ(out, capacity ? (Bytes{1, 2, 7, 7, 7, 0}) : Bytes(6, 0));
        EXPECT_EQ(made, capacity ? 5 : 0);
        const int before = source.calls;
        // After the end: one refill of 0 bytes a call, whatever it claims.
        EXPECT_EQ(qx::pcxDecodeScanline(out.data(), reader, 6, state), 0);
        EXPECT_EQ(out, Bytes(6, 0));
        EXPECT_EQ(source.calls - before, 1);
    }
}

// A run or a span of literals that straddles a refill comes out the same as
// with one big buffer: random streams against a byte-at-a-time decoding.
TEST_F(Decoder, AgreesWithByteAtATimeDecoding) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 200; ++round) {
        Bytes stream(rng() % 300);
        for (uint8_t& b : stream) b = uint8_t(rng() % 3 == 0 ? 0xC0 | (rng() % 64) : rng() % 256);
        std::vector<int32_t> rows(1 + rng() % 12);
        for (int32_t& n : rows) n = int32_t(1 + rng() % 40);
        const uint32_t capacity = 1 + rng() % 17;
        begin(stream, capacity);
        Bytes got;
        for (int32_t n : rows) {
            const Bytes row = decode(n);
            got.insert(got.end(), row.begin(), row.end());
        }
        ASSERT_EQ(got, reference::decodeRows(stream, rows))
            << "round " << round << ", capacity " << capacity;
    }
}

}  // namespace
