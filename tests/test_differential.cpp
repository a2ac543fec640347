// The fast decoder, plane merge and encoder against plain byte-at-a-time
// references of the format's rules, on random and adversarial inputs: every
// output byte, every state field and every read asked of the kernel agree.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "kernel/io.h"
#include "pcx/decoder.h"
#include "pcx/encoder.h"
#include "pcx/paths.h"
#include "pcx/planes.h"
#include "pcx/simd.h"
#include "pcx/writer.h"
#include "tests/support/kernel_test.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

using fixtures::Bytes;
using testkernel::Fault;
using testkernel::Op;

namespace {

// ---- References, one byte at a time -----------------------------------------

struct RefState {
    uint8_t* ReadBuffer;
    uint32_t Filled, Position;
    uint8_t PendingValue;
    uint32_t PendingCount;
    // For a page that ends before the stream: the stream's bytes taken so
    // far, the page's length, and whether the pending run is past it.
    uint64_t taken = 0;
    uint64_t bound = UINT64_MAX;
    bool pendingPast = false;
};

// Takes one byte; false when the data has ended.
bool refTake(int32_t file, RefState& s, uint8_t& byte) {
    if (s.Position < s.Filled) {
        byte = s.ReadBuffer[s.Position++];
        ++s.taken;
        return true;
    }
    const int32_t got = krnReadFile(file, s.ReadBuffer, s.Filled);
    if (got <= 0) {
        s.Filled = 0;
        return false;
    }
    s.Filled = static_cast<uint32_t>(got);
    byte = s.ReadBuffer[0];
    s.Position = 1;
    ++s.taken;
    return true;
}

// The reference for a page whose bytes end at s.bound in the stream: every
// byte is taken as before, those past the bound decode as zeros, and the
// result counts the bytes before the first of them, as if the data ended
// there.
int32_t refDecodeBounded(uint8_t* dst, int32_t file, int32_t n, RefState& s) {
    if (n <= 0) return 0;
    std::memset(dst, 0, size_t(n));
    int32_t i = 0, own = -1;
    auto run = [&] {
        if (s.pendingPast && own < 0 && s.PendingCount) own = i;
        for (; s.PendingCount && i < n; --s.PendingCount) dst[i++] = s.PendingValue;
    };
    run();
    if (s.PendingCount) return own < 0 ? n : own;
    while (i < n) {
        uint8_t byte;
        uint64_t at = s.taken;
        if (!refTake(file, s, byte)) break;
        const bool mine = at < s.bound;
        if (!mine && own < 0) own = i;
        if (byte < 0xC0) {
            dst[i++] = mine ? byte : 0;
            continue;
        }
        uint8_t value;
        at = s.taken;
        if (!refTake(file, s, value)) break;
        s.pendingPast = at >= s.bound;
        s.PendingValue = s.pendingPast ? 0 : value;
        s.PendingCount = byte & 0x3F;
        run();
    }
    return own < 0 ? i : own;
}

// The reference decoder over the kernel, refilling as the module does: a
// refill asks for as many bytes as the last one delivered.
int32_t refDecode(uint8_t* dst, int32_t file, int32_t n, RefState& s) {
    if (n <= 0) return 0;
    reference::Decoder decoder{s.PendingValue, s.PendingCount};
    const size_t got =
        decoder.decodeRow(dst, size_t(n), [&](uint8_t& b) { return refTake(file, s, b); });
    s.PendingValue = decoder.pendingValue;
    s.PendingCount = decoder.pendingCount;
    return int32_t(got);
}

Bytes refEncode(const uint8_t* src, int32_t length) {
    return reference::encode(src, size_t(length));
}

void refAssemble(const uint8_t* planes, int32_t b, int32_t n, int32_t product, uint8_t* out) {
    for (int32_t j = 0; j < n; ++j) {
        if (product == 3 || product == 4) {
            for (int m = 0; m < 4; ++m) {
                uint8_t byte = 0;
                for (int k = 0; k < (product == 4 ? 4 : 3); ++k) {
                    const uint8_t src = planes[k * b + j];
                    byte |= static_cast<uint8_t>(((src >> (7 - 2 * m)) & 1) << (4 + k));
                    byte |= static_cast<uint8_t>(((src >> (6 - 2 * m)) & 1) << k);
                }
                out[4 * j + m] = byte;
            }
        } else {
            for (int k = 0; k < 3; ++k) out[3 * j + k] = planes[k * b + j];
        }
    }
}

// ---- Inputs ------------------------------------------------------------------

// A coded stream of tokens chosen to meet every path: literal spans of every
// length around the widths a fast path works in, count bytes of 0, 1, 63 and
// anything between, value bytes of both halves, and now and then noise.
Bytes randomStream(std::mt19937& rng, size_t tokens) {
    Bytes out;
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    for (size_t t = 0; t < tokens; ++t) {
        switch (pick(6)) {
            case 0:
            case 1: {  // a span of literals
                const uint32_t length = pick(4) == 0 ? pick(80) : 1 + pick(9);
                for (uint32_t k = 0; k < length; ++k)
                    out.push_back(static_cast<uint8_t>(pick(0xC0)));
                break;
            }
            case 2:
            case 3: {  // a run
                static const uint8_t counts[] = {0, 1, 2, 63, 62, 31, 8, 16};
                const uint8_t count = pick(2) ? counts[pick(8)] : static_cast<uint8_t>(pick(64));
                out.push_back(static_cast<uint8_t>(0xC0 | count));
                out.push_back(static_cast<uint8_t>(pick(2) ? 0xC0 + pick(64) : pick(256)));
                break;
            }
            case 4:  // a single high value as the encoder writes it
                out.push_back(0xC1);
                out.push_back(static_cast<uint8_t>(0xC0 + pick(64)));
                break;
            default:  // noise
                for (uint32_t k = pick(12); k > 0; --k)
                    out.push_back(static_cast<uint8_t>(pick(256)));
                break;
        }
    }
    return out;
}

// The reads of the call log: count asked and count delivered.
std::vector<std::pair<int64_t, int64_t>> reads(const testkernel::Kernel& kernel) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& c : kernel.calls())
        if (c.op == Op::Read) out.emplace_back(c.a, c.result);
    return out;
}

struct DecodeRun {
    std::vector<Bytes> rows;
    std::vector<int32_t> results;
    std::vector<RefState>
        states;  // ReadBuffer not compared; PendingValue is, though it means nothing without a run
    std::vector<std::pair<int64_t, int64_t>> reads;
};

struct DecodePlan {
    Bytes stream;
    uint32_t capacity;
    std::vector<int32_t> counts;  // N of each call
    uint64_t faultAt;             // 0: no fault; else the read that fails
    Fault fault;
    uint32_t bound = qx::kRleUnbounded;  // bytes of the stream that are the page's
};

constexpr size_t kGuard = 16;
constexpr uint8_t kCanary = 0xA5;

template <typename Decode, typename State>
DecodeRun runDecode(testkernel::Kernel& kernel, const DecodePlan& plan, Decode decode, State& s) {
    kernel.reset();
    kernel.putFile("f", plan.stream);
    if (plan.faultAt) kernel.failNth(Op::Read, plan.faultAt, plan.fault);
    const int32_t file = kernel.openForHost("f");
    DecodeRun run;
    for (int32_t n : plan.counts) {
        Bytes row(size_t(n > 0 ? n : 0) + kGuard, kCanary);
        run.results.push_back(decode(row.data(), file, n, s));
        run.rows.push_back(row);
        run.states.push_back(
            RefState{nullptr, s.Filled, s.Position, s.PendingValue, s.PendingCount});
    }
    run.reads = reads(kernel);
    krnCloseFile(file);
    return run;
}

DecodePlan randomPlan(std::mt19937& rng) {
    DecodePlan plan;
    plan.stream = randomStream(rng, 1 + rng() % 400);
    if (rng() % 3 == 0) plan.stream.resize(rng() % (plan.stream.size() + 1));  // cut anywhere
    static const uint32_t capacities[] = {0, 1, 2, 3, 5, 16, 17, 64, 100, 4096};
    plan.capacity = capacities[rng() % 10];
    const int32_t width = 1 + int32_t(rng() % 150);
    for (int k = 0; k < 60; ++k) {
        const uint32_t r = rng() % 20;
        plan.counts.push_back(r == 0   ? 0
                              : r == 1 ? -int32_t(rng() % 3)
                              : r == 2 ? 1 + int32_t(rng() % 300)
                                       : width);
    }
    plan.faultAt = rng() % 4 == 0 ? 1 + rng() % 6 : 0;
    static const Fault faults[] = {Fault::Short, Fault::Zero, Fault::Error};
    plan.fault = faults[rng() % 3];
    // A page that ends before the stream does, as a short page of a DCX file.
    if (rng() % 3 == 0) plan.bound = uint32_t(rng() % (plan.stream.size() + 1));
    return plan;
}

// Every path of a coder that this processor runs, and its dispatcher if any.
template <typename Function>
struct Path {
    const char* name;
    Function run;
};
template <typename Function>
std::vector<Path<Function>> pathsOf(Function chosen, Function baseline, Function ssse3,
                                    Function avx2 = nullptr, Function avx512 = nullptr) {
    std::vector<Path<Function>> paths{{"baseline", baseline}};
    if (chosen) paths.push_back({"chosen", chosen});
#if QX_SSSE3_PATH
    if (qx::simd::cpuHasSsse3()) paths.push_back({"ssse3", ssse3});
#else
    (void)ssse3;
#endif
#if QX_AVX2_PATH
    if (avx2 && qx::simd::cpuHasAvx2()) paths.push_back({"avx2", avx2});
    if (avx512 && qx::simd::cpuHasAvx512()) paths.push_back({"avx512", avx512});
#else
    (void)avx2;
    (void)avx512;
#endif
    return paths;
}

// Names, in every run, the paths this processor runs and so the differential
// tests here cover, and those they cannot: not built in, or not run here.
class PathReport : public ::testing::Environment {
  public:
    void SetUp() override {
        std::string run = "baseline", lacked;
        const std::pair<const char*, bool> others[] = {
#if QX_SSSE3_PATH
            {"ssse3", qx::simd::cpuHasSsse3()},
            {"avx2", qx::simd::cpuHasAvx2()},
            {"avx512", qx::simd::cpuHasAvx512()},
#else
            {"ssse3", false},
            {"avx2", false},
            {"avx512", false},
#endif
        };
        for (const auto& [name, here] : others) (here ? run : lacked) += std::string(" ") + name;
        std::printf("codec paths tested against the references: %s; not run here:%s (chosen: %s)\n",
                    run.c_str(), lacked.empty() ? " none" : lacked.c_str(),
                    qx::pcxChoosePath().name);
    }
};
[[maybe_unused]] ::testing::Environment* const kPathReport =
    ::testing::AddGlobalTestEnvironment(new PathReport);

using Decode = int32_t (*)(uint8_t*, const qx::StreamReader&, int32_t,
                           qx::RleDecodeState&) noexcept;
using DecodePath = Path<Decode>;
std::vector<DecodePath> decodePaths() {
#if QX_SSSE3_PATH
    Decode ssse3 = qx::pcxDecodeScanlineSsse3;
#else
    Decode ssse3 = nullptr;
#endif
#if QX_AVX2_PATH
    Decode avx2 = qx::pcxDecodeScanlineAvx2, avx512 = qx::pcxDecodeScanlineAvx512;
#else
    Decode avx2 = nullptr, avx512 = nullptr;
#endif
    return pathsOf<Decode>(qx::pcxDecodeScanline, qx::pcxDecodeScanlineBaseline, ssse3, avx2,
                           avx512);
}

class Differential : public KernelTest {
  protected:
    // Runs the plan through the reference and each path of the decoder and
    // reports the first difference.
    void compare(const DecodePlan& plan, const std::string& label) {
        static const std::vector<DecodePath> paths = decodePaths();
        Bytes refBuffer(plan.capacity + 1);
        RefState ref{refBuffer.data(), plan.capacity, plan.capacity + 1, 0, 0};
        ref.bound = plan.bound;
        const DecodeRun want = plan.bound == qx::kRleUnbounded
                                   ? runDecode(kernel, plan, refDecode, ref)
                                   : runDecode(kernel, plan, refDecodeBounded, ref);
        for (const DecodePath& path : paths) {
            compareWith(path, plan, want, label);
            if (HasFatalFailure()) return;
        }
    }

    void compareWith(const DecodePath& path, const DecodePlan& plan, const DecodeRun& want,
                     const std::string& label) {
        Bytes fastBuffer(plan.capacity + 1);
        qx::RleDecodeState fast{};
        qx::rleBeginPage(fast, fastBuffer.data(), plan.capacity, plan.bound);
        const auto onKernel = [&path](uint8_t* d, int32_t file, int32_t n, qx::RleDecodeState& st) {
            return path.run(d, qx::kernelReader(file), n, st);
        };
        const DecodeRun got = runDecode(kernel, plan, onKernel, fast);
        ASSERT_EQ(got.reads, want.reads) << path.name << " " << label;
        for (size_t k = 0; k < plan.counts.size(); ++k) {
            const std::string at = std::string(path.name) + " " + label + ", call " +
                                   std::to_string(k) + " N=" + std::to_string(plan.counts[k]);
            ASSERT_EQ(got.results[k], want.results[k]) << at;
            ASSERT_EQ(got.rows[k], want.rows[k]) << at;
            ASSERT_EQ(got.states[k].Filled, want.states[k].Filled) << at;
            ASSERT_EQ(got.states[k].Position, want.states[k].Position) << at;
            ASSERT_EQ(got.states[k].PendingCount, want.states[k].PendingCount) << at;
            ASSERT_EQ(got.states[k].PendingValue, want.states[k].PendingValue) << at;
        }
    }
};

TEST_F(Differential, DecoderOnRandomStreams) {
    std::mt19937 rng(20261222);
    for (int trial = 0; trial < 1500; ++trial) {
        compare(randomPlan(rng), "trial " + std::to_string(trial));
        if (HasFatalFailure()) return;
    }
}

// Streams the random ones rarely give: all literals, all long runs, all
// single high values, count bytes alone at the end, a run of 63 across many
// short rows.
TEST_F(Differential, DecoderOnAdversarialStreams) {
    struct Case {
        const char* name;
        Bytes stream;
    };
    Bytes literals(5000), runs, highs, dangling(300, 0x11), across;
    for (size_t k = 0; k < literals.size(); ++k) literals[k] = static_cast<uint8_t>(k % 0xC0);
    for (int k = 0; k < 1000; ++k) runs.insert(runs.end(), {0xFF, static_cast<uint8_t>(k)});
    for (int k = 0; k < 1000; ++k)
        highs.insert(highs.end(), {0xC1, static_cast<uint8_t>(0xC0 + k % 64)});
    dangling.push_back(0xC5);
    // A photo's coding: noise on a gradient, so singles, pairs of C1 or C2
    // and a value, and now and then a longer run.
    std::mt19937 rng(5);
    Bytes noisy(6000);
    for (size_t k = 0; k < noisy.size(); ++k)
        noisy[k] = static_cast<uint8_t>(std::min<size_t>(255, 150 + k / 60 + rng() % 13));
    const Bytes photo = refEncode(noisy.data(), int32_t(noisy.size()));
    for (int k = 0; k < 50; ++k) across.insert(across.end(), {0xFF, 0x77, 0xC0, 0x01, 0x42});
    const Case cases[] = {{"literals", literals},       {"runs", runs},     {"highs", highs},
                          {"dangling count", dangling}, {"across", across}, {"photo", photo}};
    for (const Case& c : cases)
        for (uint32_t capacity : {1u, 2u, 7u, 64u, 4096u})
            for (int32_t width : {1, 2, 3, 8, 15, 16, 17, 33, 63, 64, 65, 640}) {
                DecodePlan plan{c.stream, capacity, std::vector<int32_t>(40, width), 0,
                                Fault::Short};
                compare(plan, std::string(c.name) + " capacity " + std::to_string(capacity) +
                                  " width " + std::to_string(width));
                if (HasFatalFailure()) return;
                plan.bound = uint32_t(c.stream.size() / 3 + width);
                compare(plan, std::string(c.name) + " capacity " + std::to_string(capacity) +
                                  " width " + std::to_string(width) + " bounded");
                if (HasFatalFailure()) return;
            }
}

// A count whose run crosses the row's end after literals, for rows of every
// width up to past four 64-byte windows, so that the row's end meets every
// place in a window: the run's first byte is the row's last (or one before)
// and the rest goes to the next row, as pending bytes. A window whose last
// byte is the count hands its value byte to the next window, so this is
// where a fixed stride meets the row's end.
TEST_F(Differential, DecoderOnRunsThatCrossTheRowAtAWindowsEnd) {
    for (int32_t width = 60; width <= 330; ++width)
        for (int32_t before : {1, 2})
            for (uint8_t count : {0xC1, 0xC2, 0xC3, 0xC0}) {
                Bytes stream;
                for (int32_t k = 0; k < width - before; ++k)
                    stream.push_back(static_cast<uint8_t>(k % 0xC0));
                stream.insert(stream.end(), {count, 0x99});
                for (int32_t k = 0; k < 3 * width; ++k)
                    stream.push_back(static_cast<uint8_t>(0x10 + k % 0x80));
                const DecodePlan plan{stream, 4096, std::vector<int32_t>(4, width), 0,
                                      Fault::Short};
                compare(plan, "width " + std::to_string(width) + ", count " +
                                  std::to_string(count) + " at " + std::to_string(width - before));
                if (HasFatalFailure()) return;
            }
}

// A window dense with longer runs, as a drawing codes, right after one whose
// last byte is a count (the first token of a page comes before the windows,
// so the count is at 63 or 64): the count's value byte, kept after a C1 or C2 and
// dropped after a longer run, is then taken before the dense window's tokens.
TEST_F(Differential, DecoderOnDenseRunsAfterACountAtAWindowsEnd) {
    for (int32_t windows : {0, 1, 2})
        for (int32_t before : {0, 1, 2})
            for (uint8_t count : {0xC1, 0xC2, 0xC3, 0xC0}) {
                Bytes stream;
                for (int32_t k = 0; k < 64 * windows + 64 - before; ++k)
                    stream.push_back(static_cast<uint8_t>(k % 0xC0));
                stream.insert(stream.end(), {count, 0x99});
                for (int32_t k = 0; k < 400; ++k) {
                    const uint8_t v = static_cast<uint8_t>(k);
                    stream.insert(stream.end(), {0xC6, v, 0x21, 0xC3, uint8_t(v + 1), 0xC1,
                                                 uint8_t(v | 0xC0), 0xC0, uint8_t(v + 2)});
                }
                for (int32_t width : {900, 1001}) {
                    const DecodePlan plan{stream, 4096, std::vector<int32_t>(6, width), 0,
                                          Fault::Short};
                    compare(plan, "windows " + std::to_string(windows) + ", count " +
                                      std::to_string(count) + " at " + std::to_string(64 - before) +
                                      ", width " + std::to_string(width));
                    if (HasFatalFailure()) return;
                }
            }
}

// ---- Encoder -----------------------------------------------------------------

Bytes randomRow(std::mt19937& rng, int32_t length) {
    Bytes row(static_cast<size_t>(length));
    const uint32_t style = rng() % 4;
    for (int32_t k = 0; k < length;) {
        const uint8_t v = static_cast<uint8_t>(style == 0   ? rng() % 4
                                               : style == 1 ? 0xBE + rng() % 4
                                                            : rng());
        int32_t run = style == 3 ? 1 : 1 + int32_t(rng() % (rng() % 3 == 0 ? 130 : 4));
        for (; run > 0 && k < length; --run) row[size_t(k++)] = v;
    }
    return row;
}

using Encode = int32_t (*)(const uint8_t*, int32_t, uint8_t*) noexcept;
using EncodePath = Path<Encode>;
std::vector<EncodePath> encodePaths() {
#if QX_SSSE3_PATH
    Encode ssse3 = qx::pcxEncodeScanlineSsse3;
#else
    Encode ssse3 = nullptr;
#endif
#if QX_AVX2_PATH
    Encode avx2 = qx::pcxEncodeScanlineAvx2, avx512 = qx::pcxEncodeScanlineAvx512;
#else
    Encode avx2 = nullptr, avx512 = nullptr;
#endif
    return pathsOf<Encode>(qx::pcxEncodeScanline, qx::pcxEncodeScanlineBaseline, ssse3, avx2,
                           avx512);
}

// One page of memory between two that cannot be read, written or run.
struct GuardedPage {
    uint8_t* data = nullptr;
    size_t size = 0;
    GuardedPage() {
#if defined(_WIN32)
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        size = info.dwPageSize;
        base = static_cast<uint8_t*>(
            VirtualAlloc(nullptr, 3 * size, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS));
        DWORD old;
        if (base && VirtualProtect(base + size, size, PAGE_READWRITE, &old)) data = base + size;
#else
        size = size_t(sysconf(_SC_PAGESIZE));
        void* at = mmap(nullptr, 3 * size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) return;
        base = static_cast<uint8_t*>(at);
        if (mprotect(base + size, size, PROT_READ | PROT_WRITE) == 0) data = base + size;
#endif
    }
    ~GuardedPage() {
#if defined(_WIN32)
        if (base) VirtualFree(base, 0, MEM_RELEASE);
#else
        if (base) munmap(base, 3 * size);
#endif
    }
    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;

  private:
    uint8_t* base = nullptr;
};

void expectEncodesAsReference(const Bytes& row, const std::string& label) {
    static const std::vector<EncodePath> paths = encodePaths();
    const int32_t length = int32_t(row.size());
    const Bytes want = refEncode(row.data(), length);
    for (const EncodePath& path : paths) {
        Bytes out(2 * row.size() + kGuard, kCanary);
        const int32_t n = path.run(row.data(), length, out.data());
        ASSERT_EQ(n, int32_t(want.size())) << path.name << " " << label;
        ASSERT_EQ(Bytes(out.begin(), out.begin() + n), want) << path.name << " " << label;
        for (size_t k = 2 * row.size(); k < out.size(); ++k)
            ASSERT_EQ(out[k], kCanary) << path.name << " " << label << " byte " << k;
    }
}

TEST_F(Differential, EncoderOnRandomRows) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 4000; ++trial) {
        const int32_t length = 1 + int32_t(rng() % (trial % 10 == 0 ? 3000 : 70));
        expectEncodesAsReference(randomRow(rng, length), "trial " + std::to_string(trial));
        if (HasFatalFailure()) return;
    }
}

// Runs of every length up to 130 of a low and a high value, starting at every
// offset up to past the end of a 64-byte window, between differing neighbours,
// and the same runs ending the row (a run's scan then stops at the row's end).
TEST_F(Differential, EncoderOnRunsAtEveryOffset) {
    for (int32_t tail : {5, 0})
        for (uint8_t v : {0x20, 0xE0})
            for (int32_t run = 1; run <= 130; ++run)
                for (int32_t offset = 0; offset < 72; ++offset) {
                    Bytes row;
                    for (int32_t k = 0; k < offset; ++k)
                        row.push_back(static_cast<uint8_t>(k * 7 + 1));
                    row.insert(row.end(), size_t(run), v);
                    for (int32_t k = 0; k < tail; ++k)
                        row.push_back(static_cast<uint8_t>(0x30 + k));
                    expectEncodesAsReference(row, "run " + std::to_string(run) + " at " +
                                                      std::to_string(offset) + ", tail " +
                                                      std::to_string(tail));
                    if (HasFatalFailure()) return;
                }
}

// Rows cut from patterned rows at every length from 1 to 200, so that every
// path's steps and windows meet the row's end at every place in them, and
// items of every kind straddle their edges: singles and pairs as in a photo,
// single high values, text-like runs of 1 to 9, runs of 3, and runs of 31 to
// 33, 63 to 65 and 127 to 128 of low and high values.
TEST_F(Differential, EncoderOnRowsOfEveryLength) {
    std::mt19937 rng(19);
    std::vector<std::pair<const char*, Bytes>> patterns;
    Bytes photo, highs, text, threes, longRuns;
    for (int k = 0; photo.size() < 200; ++k) {
        const uint8_t v = static_cast<uint8_t>(0xB0 + k / 4 + rng() % 13);
        photo.insert(photo.end(), rng() % 6 == 0 ? 2 : 1, v);
    }
    for (int k = 0; highs.size() < 200; ++k) highs.push_back(static_cast<uint8_t>(0xC0 + k % 64));
    for (int k = 0; text.size() < 200; ++k)
        text.insert(text.end(), 1 + rng() % 9, static_cast<uint8_t>(k % 2 ? 0xFF : rng() % 256));
    for (int k = 0; threes.size() < 200; ++k) threes.insert(threes.end(), 3, uint8_t(k % 3 + 0xBF));
    for (size_t run : {31, 32, 33, 63, 64, 65, 127, 128})
        for (uint8_t v : {0x00, 0xC0}) {
            longRuns.insert(longRuns.end(), run, v);
            longRuns.push_back(0x41);
        }
    patterns = {{"photo", photo},
                {"highs", highs},
                {"text", text},
                {"threes", threes},
                {"long runs", longRuns}};
    for (const auto& [name, pattern] : patterns)
        for (size_t from : {size_t{0}, size_t{1}, size_t{17}})
            for (size_t length = 1; length <= 200 && from + length <= pattern.size(); ++length) {
                const Bytes row(pattern.begin() + long(from),
                                pattern.begin() + long(from + length));
                expectEncodesAsReference(row, std::string(name) + " from " + std::to_string(from) +
                                                  ", length " + std::to_string(length));
                if (HasFatalFailure()) return;
            }
}

// Rows that end on the last byte of a page before one that cannot be read,
// and rows that start on the first byte of a page after one: a path that
// read a byte outside the row would fault.
TEST_F(Differential, EncoderReadsOnlyTheRow) {
    GuardedPage page;
    ASSERT_TRUE(page.data) << "cannot map a page between two unreadable ones";
    static const std::vector<EncodePath> paths = encodePaths();
    std::mt19937 rng(23);
    for (int fill = 0; fill < 3; ++fill) {
        // A run through the whole page, text-like runs, and noise.
        for (size_t k = 0; k < page.size; ++k)
            page.data[k] = fill == 0   ? 0xC7
                           : fill == 1 ? static_cast<uint8_t>(k / 5 % 2 ? 0xFF : k / 10)
                                       : static_cast<uint8_t>(rng());
        for (size_t length = 1; length <= page.size; length += length < 300 ? 1 : 97)
            for (const uint8_t* row : {page.data + page.size - length, page.data}) {
                const Bytes want = refEncode(row, int32_t(length));
                for (const EncodePath& path : paths) {
                    Bytes out(2 * length);
                    const int32_t n = path.run(row, int32_t(length), out.data());
                    out.resize(size_t(n));
                    ASSERT_EQ(out, want) << path.name << " fill " << fill << ", length " << length
                                         << (row == page.data ? " at the start" : " at the end");
                }
            }
    }
}

// ---- Plane merge ----------------------------------------------------------------

TEST_F(Differential, PlaneMergeOnRandomRows) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 2000; ++trial) {
        static const int32_t products[] = {3, 4, 24, 6, 8, 16, 32, 5};
        const int32_t product = products[trial % 8];
        const int32_t b = 1 + int32_t(rng() % 90), planes = product == 4 ? 4 : 3;
        const int32_t n = trial % 7 == 0 ? int32_t(rng() % (b + 1)) - 1 : b;
        Bytes decoded(size_t(planes) * size_t(b) + 8);
        for (auto& byte : decoded) byte = static_cast<uint8_t>(rng());
        Bytes want(4 * size_t(b) + kGuard, kCanary), got = want;
        refAssemble(decoded.data(), b, n, product, want.data());
        qx::pcxAssemblePlanes(decoded.data(), b, n, product, got.data());
        ASSERT_EQ(got, want) << "product " << product << " B " << b << " n " << n;
    }
}

// Each path of the 24-bit plane split, at widths around its block of 16
// pixels: the plane's samples, and nothing stored from `width` on.
// The three-plane interleave on every path: each pixel's three bytes from
// the planes' bytes at its index, exactly 3 n bytes written (the canaries
// after them kept), and no byte read past a plane's n bytes: each plane ends
// on the last byte before an unreadable page.
TEST_F(Differential, InterleaveOnEveryPath) {
    using Interleave = qx::PlaneInterleave;
#if QX_SSSE3_PATH
    Interleave ssse3 = qx::pcxInterleaveSsse3;
#else
    Interleave ssse3 = nullptr;
#endif
#if QX_AVX512_PATH
    Interleave avx512 = qx::pcxInterleaveAvx512;
#else
    Interleave avx512 = nullptr;
#endif
    std::mt19937 rng(23);
    GuardedPage planes[3];
    for (const GuardedPage& page : planes) ASSERT_NE(page.data, nullptr);
    for (const Path<Interleave>& path :
         pathsOf<Interleave>(nullptr, qx::pcxInterleaveBaseline, ssse3, ssse3, avx512))
        for (uint32_t n = 0; n <= 700; n += n < 200 ? 1 : 61) {
            const uint8_t* p[3];
            for (size_t c = 0; c < 3; ++c) {
                uint8_t* at = planes[c].data + planes[c].size - n;
                for (uint32_t j = 0; j < n; ++j) at[j] = static_cast<uint8_t>(rng());
                p[c] = at;
            }
            Bytes got(3 * size_t(n) + kGuard, kCanary), want(got);
            for (uint32_t j = 0; j < n; ++j)
                for (size_t c = 0; c < 3; ++c) want[3 * size_t(j) + c] = p[c][j];
            path.run(p[0], p[1], p[2], n, got.data());
            ASSERT_EQ(got, want) << path.name << " n " << n;
        }
}

TEST_F(Differential, PlaneSplitOnEveryPath) {
    using Split = void (*)(const uint8_t*, int32_t, int32_t, uint8_t*) noexcept;
#if QX_SSSE3_PATH
    Split ssse3 = qx::pcxSplitPlaneSsse3;
#else
    Split ssse3 = nullptr;
#endif
#if QX_AVX512_PATH
    Split avx512 = qx::pcxSplitPlaneAvx512;
#else
    Split avx512 = nullptr;
#endif
    std::mt19937 rng(17);
    for (const Path<Split>& path :
         pathsOf<Split>(nullptr, qx::pcxSplitPlaneBaseline, ssse3, ssse3, avx512))
        for (int32_t width :
             {1, 7, 8, 15, 16, 17, 31, 32, 33, 42, 43, 63, 64, 65, 100, 127, 128, 129, 191, 641})
            for (int32_t plane = 0; plane < 3; ++plane) {
                Bytes row(3 * size_t(width)), got(size_t(width) + kGuard, kCanary);
                for (auto& byte : row) byte = static_cast<uint8_t>(rng());
                Bytes want(got);
                for (int32_t x = 0; x < width; ++x)
                    want[size_t(x)] = row[3 * size_t(x) + size_t(plane)];
                path.run(row.data(), plane, width, got.data());
                ASSERT_EQ(got, want) << path.name << " width " << width << " plane " << plane;
            }
}

// ---- Scanline output ---------------------------------------------------------------

TEST_F(Differential, WriteRowMatchesReferenceForEveryDepth) {
    std::mt19937 rng(13);
    for (int32_t depth : {1, 4, 8, 24})
        for (int32_t width : {1, 2, 3, 7, 8, 9, 16, 17, 100, 641}) {
            kernel.reset();
            const int32_t length = qx::pcxPlaneRowLength(width, depth);
            const size_t rowBytes = depth == 24 ? 3 * size_t(width) : size_t(length);
            Bytes plane(size_t(length), 0), encode(qx::pcxEncodeBufferSize(width));
            const int32_t file = krnOpenFile("out", 0x8302, 0x80);
            Bytes want;
            for (int y = 0; y < 6; ++y) {
                const Bytes row = randomRow(rng, int32_t(rowBytes));
                ASSERT_TRUE(qx::pcxWriteRow(qx::kernelWriter(file), qx::pcxChoosePath(), row.data(),
                                            depth, width, length, plane.data(), encode.data()));
                for (int p = 0; p < (depth == 24 ? 3 : 1); ++p) {
                    Bytes source(size_t(length), 0);
                    for (int32_t x = 0; x < (depth == 24 ? width : length); ++x)
                        source[size_t(x)] =
                            depth == 24 ? row[3 * size_t(x) + size_t(p)] : row[size_t(x)];
                    const Bytes coded = refEncode(source.data(), length);
                    want.insert(want.end(), coded.begin(), coded.end());
                }
            }
            krnCloseFile(file);
            ASSERT_EQ(kernel.file("out"), want) << "depth " << depth << " width " << width;
        }
}

}  // namespace
