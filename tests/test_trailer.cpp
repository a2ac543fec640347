// pcxCodedDataEnd and pcxCodedDataReach: where the tokens of a page's data
// end, as the decoder takes them, without reading at or past the page's end.
#include <algorithm>
#include <random>

#include "kernel/io.h"
#include "pcx/decoder.h"
#include "pcx/paths.h"
#include "pcx/trailer.h"
#include "tests/support/kernel_test.h"

using fixtures::Bytes;
using testkernel::Op;

namespace {

constexpr uint32_t kFrom = 4228;  // where the data starts in the file

class CodedDataEnd : public KernelTest {
  protected:
    // Puts `stream` at kFrom in a file that goes on past it, and scans it
    // with the page ending `limit` bytes after kFrom. Returns the end found,
    // relative to kFrom, or -1.
    int64_t scan(const Bytes& stream, uint32_t limit, uint64_t decoded, uint32_t capacity,
                 uint64_t* bytesRead = nullptr) {
        // Sized once and filled in place: growing it by insert trips a false
        // array-bounds warning of g++ 12 in instrumented builds.
        Bytes file(kFrom + stream.size() + 200, 0x01);  // literals past the page's end
        std::fill(file.begin(), file.begin() + kFrom, uint8_t{0});
        for (size_t i = 0; i < stream.size(); ++i) file[kFrom + i] = stream[i];
        kernel.putFile("f", file);
        const int32_t h = kernel.openForHost("f");
        krnSeekFile(h, kFrom, KRN_SEEK_SET);
        kernel.clearLog();
        Bytes buffer(capacity);
        uint32_t end = 0xDEAD;
        const bool found = qx::pcxCodedDataEnd(qx::kernelReader(h), kFrom, kFrom + limit, decoded,
                                               buffer.data(), capacity, end);
        if (bytesRead) {
            *bytesRead = 0;
            for (const auto& c : kernel.calls())
                if (c.op == Op::Read && c.result > 0) *bytesRead += uint64_t(c.result);
        }
        krnCloseFile(h);
        if (!found) {
            EXPECT_EQ(end, 0xDEADu) << "untouched";
        }
        return found ? int64_t(end) - kFrom : -1;
    }

    // What the decoder takes to make `decoded` bytes of `stream`: its bytes
    // consumed, or -1 when the data ends first; in `madeOut` the bytes it made.
    int64_t decoderEnd(const Bytes& stream, uint64_t decoded, int32_t* madeOut = nullptr) {
        kernel.putFile("d", stream);
        const int32_t h = kernel.openForHost("d");
        Bytes buffer(stream.size() + 1);
        qx::RleDecodeState state{};
        qx::rleBeginPage(state, buffer.data(), uint32_t(buffer.size()));
        Bytes out(decoded);
        const int32_t made =
            qx::pcxDecodeScanline(out.data(), qx::kernelReader(h), int32_t(decoded), state);
        krnCloseFile(h);
        if (madeOut) *madeOut = made;
        return uint64_t(made) == decoded ? int64_t(state.Position) : -1;
    }
};

TEST_F(CodedDataEnd, Streams) {
    const struct {
        const char* what;
        Bytes stream;
        uint64_t decoded;
        int64_t end;
    } cases[] = {
        {"literals", {1, 2, 3, 0x0C}, 3, 3},
        {"a run", {0xC5, 9, 0x0C}, 5, 2},
        {"a run past the end counts whole", {1, 0xC9, 9, 0x0C}, 5, 3},
        {"count-0 runs before the end are taken", {0xC0, 7, 1, 0xC0, 7}, 1, 3},
        {"a run with a count-byte value", {0xC2, 0xC3, 0x0C}, 2, 2},
        {"data ending early", {0xC2, 1, 2}, 4, -1},
        {"a count byte without its value", {1, 0xC5}, 4, -1},
        {"nothing to take", {}, 1, -1},
    };
    for (const auto& c : cases)
        for (uint32_t capacity : {1u, 2u, 3u, 4096u})
            EXPECT_EQ(scan(c.stream, uint32_t(c.stream.size()), c.decoded, capacity), c.end)
                << c.what << ", capacity " << capacity;
}

// Where the data end first: what the whole tokens made and where they stop;
// a count byte without its value byte is not taken.
TEST(CodedDataReach, ShortData) {
    const struct {
        const char* what;
        Bytes stream;
        uint64_t made;
        uint32_t end;
    } cases[] = {
        {"nothing", {}, 0, 0},
        {"a run and a literal", {0xC2, 1, 2}, 3, 3},
        {"a count byte without its value", {1, 0xC5}, 1, 1},
        {"a run cut from its value", {0xC9, 7, 0xC3}, 9, 2},
    };
    for (const auto& c : cases)
        for (uint32_t capacity : {1u, 2u, 4096u}) {
            qx::MemoryReader memory(c.stream.data(), uint32_t(c.stream.size()));
            Bytes buffer(capacity);
            const qx::CodedReach reach = qx::pcxCodedDataReach(
                memory.reader(), 0, uint32_t(c.stream.size()), 100, buffer.data(), capacity);
            EXPECT_FALSE(reach.complete) << c.what;
            EXPECT_EQ(reach.made, c.made) << c.what << ", capacity " << capacity;
            EXPECT_EQ(reach.end, c.end) << c.what << ", capacity " << capacity;
        }
}

// The scan reads no further than the page's end, however many bytes the
// header asks for: 65535 rows of 127 planes of 32767 bytes of 9-byte runs.
TEST_F(CodedDataEnd, StopsAtThePageEnd) {
    const Bytes runs(3000, 0xC9);
    uint64_t read = 0;
    EXPECT_EQ(scan(runs, 1000, 65535ull * 127 * 32767, 64, &read), -1);
    EXPECT_EQ(read, 1000u);
    EXPECT_EQ(scan(runs, 1000, 4500, 4096, &read), 1000);
    EXPECT_EQ(read, 1000u);
    EXPECT_EQ(scan(runs, 1000, 4501, 4096, &read), -1);
    EXPECT_EQ(scan(runs, 0, 1, 4096), -1) << "an empty page";
    EXPECT_EQ(scan(runs, 1000, 9, 0), -1) << "no read buffer";
}

// Random streams, long enough to be taken 64 bytes at a time, with bursts of
// count bytes, cut at random and read through buffers of every kind of size:
// the end is where the decoder stops, or there is none when it runs dry.
TEST_F(CodedDataEnd, AgreesWithTheDecoder) {
    std::mt19937 rng(20261222);
    const uint32_t capacities[] = {1, 7, 63, 64, 65, 129, 4096, 65536};
    for (int round = 0; round < 300; ++round) {
        Bytes stream;
        const size_t length = rng() % 20000;
        while (stream.size() < length) {
            switch (rng() % 4) {
                case 0:  // a burst of count bytes, runs with count-byte values
                    for (uint32_t n = rng() % 9; n; --n) stream.push_back(uint8_t(0xC0 | rng()));
                    break;
                case 1:  // a run
                    stream.push_back(uint8_t(0xC0 | rng()));
                    stream.push_back(uint8_t(rng()));
                    break;
                default:  // literals
                    for (uint32_t n = rng() % 20; n; --n) stream.push_back(uint8_t(rng() % 0xC0));
            }
        }
        const Bytes cut(
            stream.begin(),
            stream.begin() + long(rng() % 8 ? stream.size() : rng() % (stream.size() + 1)));
        const uint64_t decoded = 1 + rng() % (8 * length + 10);
        int32_t made = 0;
        const int64_t expected = decoderEnd(cut, decoded, &made);
        const uint32_t capacity = capacities[rng() % 8];
        ASSERT_EQ(scan(stream, uint32_t(cut.size()), decoded, capacity), expected)
            << "round " << round << ", " << cut.size() << " bytes, " << decoded
            << " decoded, capacity " << capacity;
        // Where the data end first, the reach makes what the decoder made.
        qx::MemoryReader memory(cut.data(), uint32_t(cut.size()));
        Bytes buffer(capacity);
        const qx::CodedReach reach = qx::pcxCodedDataReach(memory.reader(), 0, uint32_t(cut.size()),
                                                           decoded, buffer.data(), capacity);
        ASSERT_EQ(reach.complete, expected != -1) << "round " << round;
        if (!reach.complete) {
            ASSERT_EQ(reach.made, uint64_t(made)) << "round " << round;
        }
    }
}

}  // namespace
