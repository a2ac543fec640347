// The fault-injection sweep. Each entry point runs once on a representative
// file and its kernel calls are counted; then, for every call k of that run
// and every way that call can fail, it runs again with exactly that failure.
// Each faulted run must give the result that its rules name for the failed
// call, free every block once, close every file it opened, and change the
// host's records only as allowed. The host callbacks are failed in turn too.
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "abi/qxpcx.h"
#include "tests/support/host_test.h"

using fixtures::Bytes;
using fixtures::Header;
using testkernel::Call;
using testkernel::Fault;
using testkernel::Op;

namespace {

// The ways a call of each kind can fail.
std::vector<Fault> faultsOf(Op op) {
    switch (op) {
        case Op::Open:
            return {Fault::OpenFail};
        case Op::Alloc:
            return {Fault::Null};
        case Op::Read:
        case Op::Write:
            return {Fault::Short, Fault::Zero, Fault::Error};
        case Op::Seek:
            return {Fault::SeekFail, Fault::SeekElsewhere};
        default:
            return {};
    }
}

const char* faultName(Fault f) {
    switch (f) {
        case Fault::Null:
            return "null";
        case Fault::Short:
            return "short";
        case Fault::Zero:
            return "zero";
        case Fault::Error:
            return "error";
        case Fault::SeekFail:
            return "seek -1";
        case Fault::SeekElsewhere:
            return "seek elsewhere";
        case Fault::OpenFail:
            return "open -1";
    }
    return "?";
}

// One faulted run: the call of the clean run that fails, its place in that
// run's log, and how it fails.
struct Failure {
    const std::vector<Call>& clean;
    size_t index;  // 0-based into `clean`
    Fault fault;
    const Call& call() const { return clean[index]; }
    // The calls of the clean run before the failed one.
    size_t before(Op op) const {
        size_t n = 0;
        for (size_t i = 0; i < index; ++i) n += clean[i].op == op;
        return n;
    }
};

// A representative run of one entry point.
struct Scenario {
    std::string name;
    std::function<void()> setup;    // files and records; its kernel calls are not counted
    std::function<int32_t()> call;  // the entry point
    // The rules for the result and the records: nullptr for the clean run.
    std::function<void(const Failure*, int32_t result)> check;
    std::function<void()> finish = [] {};  // what the host itself releases afterwards
};

class Faults : public HostTest {
  protected:
    struct Tally {
        size_t cases = 0, broken = 0;
    };
    static std::map<std::string, Tally>& tallies() {
        static std::map<std::string, Tally> t;
        return t;
    }

    static void TearDownTestSuite() {
        for (const auto& [entry, t] : tallies())
            std::printf("[ sweep    ] %s: %zu (call, fault) cases, %zu broke a rule\n",
                        entry.c_str(), t.cases, t.broken);
    }

    static int failures() {
        return ::testing::UnitTest::GetInstance()
            ->current_test_info()
            ->result()
            ->total_part_count();
    }

    int32_t runOnce(const Scenario& s, const Call* fail, size_t k, Fault fault) {
        kernel.reset();
        host.reset();
        s.setup();
        kernel.clearLog();
        if (fail) kernel.failCall(k, fault);
        const BitmapHandle bitmap = host.bitmap;
        const int32_t result = s.call();
        EXPECT_EQ(std::memcmp(&bitmap, &host.bitmap, sizeof bitmap), 0)
            << "a save's bitmap is read only";
        s.finish();
        return result;
    }

    // Everything the call obtained is released, and only once.
    void expectReleased() {
        expectClean();
        expectHostClean();
    }

    void sweep(const std::string& entry, const Scenario& s) {
        SCOPED_TRACE(entry + ", " + s.name);
        const int32_t baseline = runOnce(s, nullptr, 0, Fault::Null);
        const std::vector<Call> clean = kernel.calls();
        const std::vector<std::string> cleanTrace = kernel.trace();
        s.check(nullptr, baseline);
        expectReleased();
        ASSERT_FALSE(clean.empty());
        Tally& tally = tallies()[entry];
        for (size_t i = 0; i < clean.size(); ++i) {
            for (Fault fault : faultsOf(clean[i].op)) {
                SCOPED_TRACE("call " + std::to_string(i + 1) + " " + cleanTrace[i] +
                             " fails: " + faultName(fault));
                const int before = failures();
                const Failure failure{clean, i, fault};
                const int32_t result = runOnce(s, &clean[i], i + 1, fault);
                s.check(&failure, result);
                expectReleased();
                ++tally.cases;
                if (failures() != before) ++tally.broken;
                // The same faulted run again gives the same result and calls.
                const std::vector<std::string> first = kernel.trace();
                EXPECT_EQ(runOnce(s, &clean[i], i + 1, fault), result);
                EXPECT_EQ(kernel.trace(), first);
            }
        }
    }
};

// A page with `rows` rows of coded pattern bytes (and, for 8 bits, a trailer);
// `stored`: the rows as they stand (Encoding 0).
Bytes pageOf(int bits, int planes, int width, int rows, int version = 5, bool stored = false) {
    Header h;
    const int stride = ((width * bits + 7) / 8 + 1) & ~1;
    h.size(width, rows).depth(bits, planes).stride(stride).colour(1, 200, 100, 50);
    h.version = uint8_t(version);
    h.encoding = stored ? 0 : 1;
    Bytes raw;
    for (int i = 0; i < rows * planes * stride; ++i) raw.push_back(uint8_t(i * 7 / 3));
    Bytes page = fixtures::concat({h.bytes(), stored ? raw : fixtures::rle(raw)});
    if (bits * planes == 8) {
        const Bytes t = fixtures::trailer([](int i) { return uint32_t(i * 0x030201); });
        page.insert(page.end(), t.begin(), t.end());
    }
    return page;
}

// ---- fltInfo ---------------------------------------------------------------

struct InfoRun {
    FileInfo info;
    FileInfo before;
    FilterOptions options{};
    int32_t handle = -1;
};

Scenario infoScenario(const std::string& name, Bytes file, uint32_t page, bool count,
                      InfoRun& run) {
    Scenario s;
    s.name = name;
    s.setup = [file, &run] {
        testkernel::Kernel::get().putFile("f", file);
        run.handle = testkernel::Kernel::get().openForHost("f");
        std::memset(&run.info, 0xEE, sizeof run.info);
        run.before = run.info;
    };
    s.call = [page, count, &run] {
        FilterInfoRequest req{};
        req.FileHandle = run.handle;
        req.Info = &run.info;
        req.PageNumber = page;
        run.options.OptionFlags = OPTFLAG_COUNT_PAGES;
        req.Options = count ? &run.options : nullptr;
        return fltInfo(&req);
    };
    s.finish = [&run] { krnCloseFile(run.handle); };
    s.check = [&run](const Failure* f, int32_t result) {
        auto written = [&](size_t from, size_t to) {
            return std::memcmp(reinterpret_cast<const uint8_t*>(&run.info) + from,
                               reinterpret_cast<const uint8_t*>(&run.before) + from,
                               to - from) != 0;
        };
        // Whatever the result, FileInfo changes only as that result allows.
        if (result == RESULT_NOT_RECOGNISED) {
            EXPECT_FALSE(written(0, sizeof(FileInfo)));
        }
        if (result == RESULT_BAD_FORMAT) {
            EXPECT_FALSE(written(offsetof(FileInfo, Reserved20), sizeof(FileInfo)));
        }
        EXPECT_EQ(run.info.Reserved20, run.before.Reserved20);
        EXPECT_FALSE(written(offsetof(FileInfo, Reserved04), offsetof(FileInfo, Width)));
        if (!f) {
            EXPECT_EQ(result, RESULT_SUCCESS);
            return;
        }
        const Call& c = f->call();
        if (c.op == Op::Alloc || (c.op == Op::Read && c.a == 128)) {
            // The locator's block, or the header read.
            EXPECT_EQ(result, RESULT_NOT_RECOGNISED);
        } else {
            // Seeks and the directory read are not examined; the probe goes
            // on with what the file then shows.
            EXPECT_TRUE(result == RESULT_SUCCESS || result == RESULT_NOT_RECOGNISED ||
                        result == RESULT_BAD_FORMAT)
                << result;
        }
    };
    return s;
}

TEST_F(Faults, Info) {
    InfoRun run;
    const Bytes dcx = fixtures::dcx({pageOf(1, 1, 9, 2), pageOf(8, 1, 5, 2), pageOf(8, 3, 3, 2)});
    sweep("fltInfo", infoScenario("plain 8-bit page", pageOf(8, 1, 7, 3), 1, false, run));
    sweep("fltInfo", infoScenario("plain page, counted", pageOf(1, 4, 9, 2), 3, true, run));
    sweep("fltInfo", infoScenario("DCX page 2, counted", dcx, 2, true, run));
    sweep("fltInfo", infoScenario("DCX last page", dcx, 0xFFFFFFFFu, false, run));
    sweep("fltInfo",
          infoScenario("stored 4 planes of 8 bits", pageOf(8, 4, 7, 3, 5, true), 1, false, run));
}

// ---- fltSave, single page ----------------------------------------------------

uint32_t pattern(int32_t x, int32_t y) {
    return uint32_t(x * 7 + y * 13 + (x / 3) * 0x010305);
}

Scenario saveScenario(const std::string& name, int32_t depth, int32_t width, int32_t height,
                      FilterSaveRequest& request) {
    Scenario s;
    s.name = name;
    s.setup = [=] {
        testhost::Host& host = testhost::Host::get();
        host.serve(testhost::makeImage(depth, width, height, pattern));
        if (depth == 1) {
            // White, black: the rows are inverted on their way out.
            host.image.palette[0] = {255, 255, 255, 0};
            host.image.palette[1] = {0, 0, 0, 0};
        }
    };
    s.call = [depth, &request] {
        request = testhost::Host::get().request("out.pcx", depth);
        return fltSave(&request);
    };
    s.check = [depth, &request](const Failure* f, int32_t result) {
        testkernel::Kernel& kernel = testkernel::Kernel::get();
        testhost::Host& host = testhost::Host::get();
        const FilterSaveRequest fresh = host.request("out.pcx", depth);
        EXPECT_EQ(request.PageFlags, 0u);
        EXPECT_EQ(request.PageNumber, 0);
        EXPECT_EQ(request.SaveFlags,
                  host.bitmap.BitsPerPixel == 24 && depth == 24 ? SAVEFLAG_RGB_TO_RGB : 0u);
        EXPECT_EQ(request.FileName, fresh.FileName);
        if (!f) {
            EXPECT_EQ(result, RESULT_SUCCESS);
            return;
        }
        const Call& c = f->call();
        switch (c.op) {
            case Op::Alloc:
                EXPECT_EQ(result, RESULT_NO_MEMORY);
                break;
            case Op::Open:
                EXPECT_EQ(result, RESULT_CREATE_FAILED);
                break;
            case Op::Write:
                EXPECT_EQ(result, RESULT_WRITE_FAILED);
                break;
            default:
                ADD_FAILURE() << "a single-page save makes no such call";
                break;
        }
        // The file holds what was written before the failure: the clean run's
        // writes up to the failed one, and no further write.
        size_t writes = 0;
        for (const Call& call : kernel.calls()) writes += call.op == Op::Write;
        EXPECT_EQ(writes, c.op == Op::Write ? f->before(Op::Write) + 1 : 0u);
        EXPECT_EQ(host.count(testhost::Callback::Release), 1u);
    };
    return s;
}

TEST_F(Faults, SaveSinglePage) {
    FilterSaveRequest request{};
    sweep("fltSave", saveScenario("1 bit, inverted", 1, 19, 3, request));
    sweep("fltSave", saveScenario("4 bits", 4, 7, 2, request));
    sweep("fltSave", saveScenario("8 bits with trailer", 8, 5, 3, request));
    sweep("fltSave", saveScenario("24 bits", 24, 4, 2, request));
}

// The host's callbacks, failed in turn: their value is the result, after the
// clean-up of the step they were called from.
TEST_F(Faults, SaveCallbacks) {
    for (int32_t value : {0, -1, -100, 2}) {
        for (int32_t depth : {1, 8, 24}) {
            for (uint64_t nth = 1; nth <= 3; ++nth) {
                SCOPED_TRACE("depth " + std::to_string(depth) + ", fetch " + std::to_string(nth) +
                             " returns " + std::to_string(value));
                kernel.reset();
                host.reset();
                host.serve(testhost::makeImage(depth, 6, 3, pattern));
                host.failFetch(nth, value);
                FilterSaveRequest request = host.request("out.pcx", depth);
                EXPECT_EQ(fltSave(&request), value);
                EXPECT_EQ(host.count(testhost::Callback::Fetch), nth);
                EXPECT_EQ(host.trace().back(), "release");
                expectReleased();
            }
        }
        if (value >= 1) continue;
        kernel.reset();
        host.reset();
        host.serve(testhost::makeImage(8, 6, 3, pattern));
        host.prepareResult = value;
        FilterSaveRequest request = host.request("out.pcx", 8);
        EXPECT_EQ(fltSave(&request), value);
        EXPECT_EQ(kernel.callCount(), 0u);
        expectReleased();
    }
}

// ---- fltSave, multi-page path ------------------------------------------------

// Where the calls of a multi-page save stand in its clean run: the directory
// block's read, the growth step's span, the directory write.
struct MultiPageLayout {
    size_t dirRead = SIZE_MAX, growthFrom = SIZE_MAX, growthTo = SIZE_MAX, dirWrite = SIZE_MAX;
    explicit MultiPageLayout(const std::vector<Call>& calls) {
        for (size_t i = 0; i < calls.size(); ++i) {
            const Call& c = calls[i];
            if (dirRead == SIZE_MAX && c.op == Op::Read && c.a == 4100) dirRead = i;
            if (dirRead != SIZE_MAX && growthFrom == SIZE_MAX && dirWrite == SIZE_MAX &&
                c.op == Op::Alloc)
                growthFrom = i;
            if (growthFrom != SIZE_MAX && growthTo == SIZE_MAX && c.op == Op::Free) growthTo = i;
            if (dirRead != SIZE_MAX && dirWrite == SIZE_MAX && c.op == Op::Write &&
                (growthFrom == SIZE_MAX || growthTo != SIZE_MAX))
                dirWrite = i;
        }
    }
    bool inGrowth(size_t i) const { return growthFrom < i && i < growthTo; }
};

struct MultiPageCase {
    std::string name;
    Bytes file;  // empty: no such file
    uint32_t saveFlags, pageFlags;
    int32_t pageNumber;
    int32_t depth;
    int32_t cleanResult = RESULT_SUCCESS;
};

Scenario multiPageScenario(const MultiPageCase& m, FilterSaveRequest& request,
                           FilterSaveRequest& cleanRequest, Bytes& cleanFile) {
    Scenario s;
    s.name = m.name;
    s.setup = [m] {
        testhost::Host::get().serve(testhost::makeImage(m.depth, 6, 2, pattern));
        if (!m.file.empty()) testkernel::Kernel::get().putFile("out.dcx", m.file);
    };
    s.call = [m, &request] {
        request = testhost::Host::get().request("out.dcx", m.depth);
        request.SaveFlags = m.saveFlags;
        request.PageFlags = m.pageFlags;
        request.PageNumber = m.pageNumber;
        return fltSave(&request);
    };
    s.check = [m, &request, &cleanRequest, &cleanFile](const Failure* f, int32_t result) {
        testkernel::Kernel& kernel = testkernel::Kernel::get();
        if (!f) {
            EXPECT_EQ(result, m.cleanResult);
            cleanRequest = request;
            cleanFile = kernel.file("out.dcx");
            return;
        }
        const MultiPageLayout at(f->clean);
        const Call& c = f->call();
        const size_t i = f->index;
        // The seeks that place a write must land where asked: those of the
        // growth, the one before the directory write, the one before the
        // page. The others, and a short directory read, are not examined.
        const bool placesWrite = c.op == Op::Seek && (i + 1 == at.dirWrite || i > at.dirWrite ||
                                                      (at.inGrowth(i) && c.b == KRN_SEEK_SET));
        const bool unexamined =
            (c.op == Op::Seek && !placesWrite) || (i == at.dirRead && f->fault != Fault::Error);
        int32_t expected = result;
        if (c.op == Op::Open) {
            expected = RESULT_CREATE_FAILED;
        } else if (c.op == Op::Alloc) {
            // The growth's WorkBuffer settles for 1024 bytes less.
            expected = at.inGrowth(i) || i == at.growthFrom ? m.cleanResult : RESULT_NO_MEMORY;
        } else if (c.op == Op::Read && i == at.dirRead) {
            // An error is reported; a short directory reads as zeros after its bytes.
            if (f->fault == Fault::Error) expected = RESULT_READ_FAILED;
        } else if (c.op == Op::Read) {
            expected = RESULT_READ_FAILED;
        } else if (c.op == Op::Write) {
            expected = RESULT_WRITE_FAILED;
        } else if (placesWrite) {
            expected = RESULT_SEEK_FAILED;
        }
        EXPECT_EQ(result, expected);
        // Success means the page was entered and written as in the clean run.
        if (result == RESULT_SUCCESS && !unexamined) {
            EXPECT_EQ(kernel.file("out.dcx"), cleanFile);
        }
        EXPECT_TRUE(result == RESULT_SUCCESS || result == RESULT_NO_MEMORY ||
                    result == RESULT_SEEK_FAILED || result == RESULT_WRITE_FAILED ||
                    result == RESULT_READ_FAILED || result == RESULT_CREATE_FAILED)
            << result;
        // Failures up to the directory read leave an existing file as it was;
        // no failure makes an existing file shorter.
        const Bytes now = kernel.file("out.dcx");
        const bool stopped = result == RESULT_CREATE_FAILED || result == RESULT_NO_MEMORY ||
                             (i == at.dirRead && f->fault == Fault::Error);
        if (!m.file.empty() && stopped) {
            EXPECT_EQ(now, m.file);
        }
        if (!m.file.empty() && c.op != Op::Open) {
            EXPECT_GE(now.size(), m.file.size());
        }
        // PageNumber and PageFlags: after the directory read they are as in
        // the clean run; before it, only the steps already made have changed them.
        if (i > at.dirRead) {
            EXPECT_EQ(request.PageNumber, cleanRequest.PageNumber);
            EXPECT_EQ(request.PageFlags, cleanRequest.PageFlags);
        } else {
            EXPECT_TRUE(request.PageNumber == m.pageNumber ||
                        request.PageNumber == cleanRequest.PageNumber);
            EXPECT_EQ(request.PageFlags & ~(PAGEFLAG_REPLACE | PAGEFLAG_INSERT),
                      m.pageFlags & ~(PAGEFLAG_REPLACE | PAGEFLAG_INSERT));
        }
        EXPECT_EQ(testhost::Host::get().count(testhost::Callback::Release), 1u);
    };
    return s;
}

TEST_F(Faults, SaveMultiPage) {
    const Bytes plain = pageOf(8, 1, 5, 2);
    const Bytes shortHeader =
        fixtures::dcx({pageOf(1, 1, 9, 2), pageOf(8, 3, 4, 2), plain}, 20, {0, 2, 1});
    const Bytes full = fixtures::dcx({pageOf(1, 1, 9, 2), pageOf(4, 1, 5, 2), plain});
    // Data past one WorkBuffer, so that the growth moves it in several pieces.
    Bytes large = pageOf(8, 1, 300, 120);
    large.resize(40000, 0x11);
    std::vector<Bytes> thousand(1023, Bytes{});
    Bytes fullDirectory(4100 + 1023 * 130, 0);
    fixtures::put32(fullDirectory, 0, 0x3ADE68B1u);
    for (uint32_t i = 1; i <= 1023; ++i)
        fixtures::put32(fullDirectory, 4 * i, 4100 + 130 * (i - 1));
    const MultiPageCase cases[] = {
        {"new file, page 2", {}, 0, 0, 2, 8},
        {"plain file appended", plain, SAVEFLAG_APPEND_PAGE, PAGEFLAG_REPLACE, 1, 1},
        {"plain file replaced", plain, 0, PAGEFLAG_REPLACE, 1, 24},
        {"short header, appended", shortHeader, SAVEFLAG_APPEND_PAGE, 0, 0, 4},
        {"large plain file inserted at 1", large, 0, PAGEFLAG_INSERT, 1, 1},
        {"full header, replace 2", full, 0, PAGEFLAG_REPLACE, 2, 8},
        {"full header, insert 1", full, 0, PAGEFLAG_INSERT | PAGEFLAG_REPLACE, 1, 24},
        {"1023 pages, append", fullDirectory, SAVEFLAG_APPEND_PAGE, 0, 1, 1, RESULT_WRITE_FAILED},
        {"1023 pages, replace 1023", fullDirectory, 0, PAGEFLAG_REPLACE, 1023, 1},
    };
    FilterSaveRequest request{}, cleanRequest{};
    Bytes cleanFile;
    for (const MultiPageCase& m : cases)
        sweep("fltSave", multiPageScenario(m, request, cleanRequest, cleanFile));
}

// QueryFileExists answering "no" in each way: the file is made anew.
TEST_F(Faults, QueryFileExistsFailing) {
    const Bytes plain = pageOf(8, 1, 5, 2);
    const struct { int32_t result, exists; } answers[] = {{0, 1}, {-1, 1}, {1, 0}, {2, 1}};
    for (const auto& a : answers) {
        SCOPED_TRACE("QueryFileExists " + std::to_string(a.result) + ", FileExists " +
                     std::to_string(a.exists));
        kernel.reset();
        host.reset();
        kernel.putFile("out.dcx", plain);
        host.serve(testhost::makeImage(8, 6, 2, pattern));
        static thread_local int32_t answer[2];
        answer[0] = a.result;
        answer[1] = a.exists;
        FilterSaveRequest request = host.request("out.dcx", 8);
        request.SaveFlags = SAVEFLAG_APPEND_PAGE;
        request.QueryFileExists = [](const char*, int32_t* exists, int32_t) -> int32_t {
            *exists = answer[1];
            return answer[0];
        };
        EXPECT_EQ(fltSave(&request), RESULT_SUCCESS);
        EXPECT_EQ(kernel.calls().at(1).a,
                  KRN_OPEN_BINARY | KRN_OPEN_TRUNCATE | KRN_OPEN_CREATE | KRN_OPEN_READWRITE);
        const Bytes out = kernel.file("out.dcx");
        ASSERT_GE(out.size(), 4100u + 128);
        EXPECT_EQ(fixtures::get32(out, 0), 0x3ADE68B1u);
        EXPECT_EQ(fixtures::get32(out, 4), 4100u) << "one page, the new one";
        EXPECT_EQ(fixtures::get32(out, 8), 0u);
        expectReleased();
    }
}

// ---- fltDeletePage -----------------------------------------------------------

Scenario deleteScenario(const std::string& name, Bytes file, int32_t page, int32_t cleanResult) {
    Scenario s;
    s.name = name;
    s.setup = [file] { testkernel::Kernel::get().putFile("f.dcx", file); };
    s.call = [page] {
        FilterDeleteRequest request{"f.dcx", page};
        const int32_t r = fltDeletePage(&request);
        EXPECT_EQ(request.PageNumber, page);
        return r;
    };
    s.check = [file, cleanResult](const Failure* f, int32_t result) {
        const Bytes now = testkernel::Kernel::get().file("f.dcx");
        EXPECT_EQ(now.size(), file.size()) << "the file keeps its length";
        if (result != RESULT_SUCCESS && result != RESULT_WRITE_FAILED) {
            EXPECT_EQ(now, file);
        }
        if (!f) {
            EXPECT_EQ(result, cleanResult);
            return;
        }
        const Call& c = f->call();
        switch (c.op) {
            case Op::Open:
                EXPECT_EQ(result, RESULT_OPEN_FAILED);
                break;
            case Op::Alloc:
                EXPECT_EQ(result, RESULT_NO_MEMORY);
                break;
            case Op::Write:
                EXPECT_EQ(result, RESULT_WRITE_FAILED);
                break;
            case Op::Read:
                // A read error reads as a file without the magic; a short
                // directory as its bytes followed by zeros.
                if (f->fault == Fault::Error) {
                    EXPECT_EQ(result, RESULT_NOT_MULTIPAGE);
                } else {
                    EXPECT_TRUE(result == cleanResult || result == RESULT_NOT_MULTIPAGE ||
                                result == RESULT_BAD_PAGE)
                        << result;
                }
                break;
            default:
                if (f->index + 1 < f->clean.size() && f->clean[f->index + 1].op == Op::Write) {
                    // The seek that places the directory write.
                    EXPECT_EQ(result, RESULT_WRITE_FAILED);
                } else {
                    // The seek before the directory read is not examined.
                    EXPECT_TRUE(result == RESULT_SUCCESS || result == RESULT_NOT_MULTIPAGE ||
                                result == RESULT_BAD_PAGE)
                        << result;
                }
                break;
        }
    };
    return s;
}

TEST_F(Faults, DeletePage) {
    const Bytes p = pageOf(1, 1, 9, 2);
    const Bytes shortHeader = fixtures::dcx({p, p, p}, 20, {0, 2, 1});
    const Bytes full = fixtures::dcx({p, p, p, p});
    sweep("fltDeletePage", deleteScenario("short header, page 2", shortHeader, 2, RESULT_SUCCESS));
    sweep("fltDeletePage", deleteScenario("full header, last page", full, -1, RESULT_SUCCESS));
    sweep("fltDeletePage", deleteScenario("plain file", p, 1, RESULT_NOT_MULTIPAGE));
    sweep("fltDeletePage", deleteScenario("page out of range", full, 5, RESULT_BAD_PAGE));
}

// ---- fltLoad -------------------------------------------------------------------

// What the host saw of one load: every row as ReceiveRow got it (the
// bitmap's BytesPerLine bytes, which is what a host reads), and a row on
// which it refuses with `refusal`.
struct LoadHost {
    std::vector<Bytes> rows;
    int32_t refuseAt = -1, refusal = 0;
    static int32_t QX_CALL receive(void* context, BitmapHandle* bitmap, const uint8_t* row, int32_t,
                                   int32_t index, int32_t, void*) {
        LoadHost& host = *static_cast<LoadHost*>(context);
        host.rows.emplace_back(row, row + std::max(bitmap->BytesPerLine, 0));
        return index == host.refuseAt ? host.refusal : RESULT_SUCCESS;
    }
};

struct LoadRun {
    BitmapHandle bitmap, before;
    LoadHost host;
    int32_t result = 0;
    std::vector<Bytes> cleanRows;
    std::vector<PaletteEntry> cleanPalette;
    std::optional<uint32_t> trailerAt;  // the offset 769 bytes before the page's end
    bool inDirectory = false;
};

constexpr uint32_t kSweepReadBuffer = 2500;  // not a multiple of 1024, below the page sizes

FilterLoadRequest loadRequest(LoadRun& run, int32_t page) {
    FilterLoadRequest request{};
    request.FileName = "in.pcx";
    request.Bitmap = &run.bitmap;
    request.ReceiveRow = &LoadHost::receive;
    request.HostContext = &run.host;
    request.PageNumber = page;
    request.ReadBufferSize = kSweepReadBuffer;
    return request;
}

// The bitmap record outside the fields a load writes is as the host left it.
void expectOnlyLoadFieldsWritten(const BitmapHandle& now, const BitmapHandle& before) {
    EXPECT_EQ(std::memcmp(now.Reserved00, before.Reserved00, sizeof now.Reserved00), 0);
    EXPECT_EQ(std::memcmp(now.Reserved18, before.Reserved18, sizeof now.Reserved18), 0);
    EXPECT_EQ(std::memcmp(now.Reserved34, before.Reserved34, sizeof now.Reserved34), 0);
    EXPECT_EQ(now.Flags, before.Flags);
}

// `end`: the page's end offset, for 256-colour pages.
Scenario loadScenario(const std::string& name, Bytes file, int32_t page, bool hostAllocated,
                      LoadRun& run, std::optional<uint32_t> end = std::nullopt) {
    Scenario s;
    s.name = name;
    run.trailerAt = end ? std::optional<uint32_t>(*end - 769) : std::nullopt;
    run.inDirectory = file.size() >= 4 && fixtures::get32(file, 0) == 0x3ADE68B1u;
    s.setup = [file, hostAllocated, &run] {
        testkernel::Kernel& kernel = testkernel::Kernel::get();
        kernel.putFile("in.pcx", file);
        run.host = LoadHost();
        std::memset(&run.bitmap, 0x5A, sizeof run.bitmap);
        run.bitmap.Storage = nullptr;
        run.bitmap.BitsPerPixel = 24;
        run.bitmap.Order = 7;
        run.bitmap.Flags = 0;
        if (hostAllocated) {
            kernel.allocBitmap(&run.bitmap, 9, 3, 24);
            run.bitmap.Flags = BITMAPFLAG_ALLOCATED;
        }
        run.before = run.bitmap;
    };
    s.call = [page, &run] {
        FilterLoadRequest request = loadRequest(run, page);
        return fltLoad(&request);
    };
    s.check = [&run](const Failure* f, int32_t result) {
        testkernel::Kernel& kernel = testkernel::Kernel::get();
        const std::vector<Call>& calls = kernel.calls();
        expectOnlyLoadFieldsWritten(run.bitmap, run.before);
        if (!f) {
            EXPECT_EQ(result, RESULT_SUCCESS);
            EXPECT_EQ(run.host.rows.size(), size_t(std::max(run.bitmap.Height, 0)));
            run.cleanRows = run.host.rows;
            run.cleanPalette = kernel.palette(run.bitmap.Palette);
            return;
        }
        // What the failed call is, told by its kind, its size or offset, and
        // whether it comes before or after the header read.
        const Call& c = f->call();
        size_t headerRead = SIZE_MAX;
        for (size_t i = 0; i < f->clean.size() && headerRead == SIZE_MAX; ++i)
            if (f->clean[i].op == Op::Read && f->clean[i].a == 128) headerRead = i;
        const size_t i = f->index;
        bool released = false;  // the bitmap given back
        bool sameRows = false;  // the rows as in the clean run
        int32_t expected = result;
        if (c.op == Op::Open) {
            expected = RESULT_OPEN_FAILED;
        } else if (c.op == Op::Alloc && i < headerRead) {
            expected = RESULT_NO_MEMORY;  // the locator's block
        } else if (c.op == Op::Alloc && c.a == kSweepReadBuffer) {
            expected = RESULT_SUCCESS;  // a read buffer 1024 bytes smaller
            sameRows = true;
        } else if (c.op == Op::Alloc) {
            expected = RESULT_NO_MEMORY;  // a scanline buffer
            released = true;
        } else if (c.op == Op::Read && i == headerRead) {
            expected = RESULT_BAD_FORMAT;
        } else if (c.op == Op::Read && (c.a == 1 || c.a == 768)) {
            // The trailer: found elsewhere, or a grey ramp.
            expected = RESULT_SUCCESS;
            sameRows = true;
            const std::vector<PaletteEntry> palette = kernel.palette(run.bitmap.Palette);
            ASSERT_EQ(palette.size(), 256u);
            bool grey = true;
            for (int e = 0; e < 256; ++e)
                grey &= palette[e].Red == e && palette[e].Green == e && palette[e].Blue == e;
            EXPECT_TRUE(grey || std::memcmp(palette.data(), run.cleanPalette.data(),
                                            256 * sizeof(PaletteEntry)) == 0);
        } else if (c.op == Op::Read && i > headerRead) {
            // The data end early: rows of zeros follow.
            expected = RESULT_SUCCESS;
        } else if (c.op == Op::Seek && f->fault == Fault::SeekFail && run.trailerAt &&
                   c.a == *run.trailerAt) {
            // The seek to the trailer before the page's end: -1 fails the load.
            // (On a DCX page it may be the one to the page's own trailer,
            // whose failure only sends the loader to the end's trailer.)
            released = result == RESULT_SEEK_FAILED;
            if (!run.inDirectory) expected = RESULT_SEEK_FAILED;
            if (!released) sameRows = true;
        } else {
            // The other seeks and the directory read are not examined.
            EXPECT_TRUE(result == RESULT_SUCCESS || result == RESULT_BAD_FORMAT) << result;
        }
        EXPECT_EQ(result, expected);
        const bool bitmapTouched = std::count_if(calls.begin(), calls.end(), [](const Call& k) {
                                       return k.op == Op::AllocBitmap;
                                   }) > 0;
        if (result == RESULT_OPEN_FAILED || result == RESULT_BAD_FORMAT ||
            (result == RESULT_NO_MEMORY && !released)) {
            // Failed before the bitmap was set up: the record is as it was.
            EXPECT_FALSE(bitmapTouched);
            EXPECT_EQ(std::memcmp(&run.bitmap, &run.before, sizeof run.bitmap), 0);
            EXPECT_TRUE(run.host.rows.empty());
        }
        if (released) {
            // The file is closed first, then the storage given back.
            ASSERT_GE(calls.size(), 2u);
            EXPECT_EQ(calls.back().op, Op::FreeBitmap);
            EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                                    [](const Call& k) { return k.op == Op::Close; }));
            EXPECT_EQ(std::find_if(calls.begin(), calls.end(),
                                   [](const Call& k) { return k.op == Op::Close; }) -
                              calls.begin() <
                          long(calls.size()) - 1,
                      true);
            EXPECT_EQ(run.bitmap.Storage, nullptr);
            EXPECT_TRUE(run.host.rows.empty());
        } else {
            EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                    [](const Call& k) { return k.op == Op::FreeBitmap; }),
                      0);
        }
        if (result == RESULT_SUCCESS) {
            EXPECT_EQ(run.host.rows.size(), size_t(std::max(run.bitmap.Height, 0)));
        }
        if (sameRows) {
            EXPECT_EQ(run.host.rows, run.cleanRows);
        }
    };
    return s;
}

TEST_F(Faults, Load) {
    LoadRun run;
    const struct {
        const char* name;
        int bits, planes, version;
        bool stored = false;
    } kinds[] = {{"1 bit", 1, 1, 5},
                 {"4 bits", 4, 1, 5},
                 {"3 planes, generated palette", 1, 3, 4},
                 {"4 planes", 1, 4, 5},
                 {"8 bits with trailer", 8, 1, 5},
                 {"24 bits", 8, 3, 5},
                 {"2 planes", 1, 2, 5},
                 {"1 plane of 2 bits", 2, 1, 5},
                 {"4 planes of 8 bits", 8, 4, 5},
                 {"stored 8 bits with trailer", 8, 1, 5, true},
                 {"stored 24 bits", 8, 3, 5, true},
                 {"stored 1 plane of 2 bits", 2, 1, 5, true}};
    std::vector<Bytes> pages;
    for (const auto& k : kinds) {
        // Wide enough that the data outgrow one read buffer.
        pages.push_back(pageOf(k.bits, k.planes, 333, 12, k.version, k.stored));
        std::optional<uint32_t> end;
        if (k.bits * k.planes == 8) end = uint32_t(pages.back().size());
        sweep("fltLoad",
              loadScenario(std::string("plain, ") + k.name, pages.back(), 1, false, run, end));
    }
    const Bytes dcx = fixtures::dcx({pages[0], pages[4], pages[5]}, 20, {1, 0, 2});
    const uint32_t end = uint32_t(20 + pages[0].size() + pages[4].size());
    sweep("fltLoad", loadScenario("DCX page 1 of 3, 8 bits", dcx, 1, false, run, end));
    sweep("fltLoad", loadScenario("DCX page 2 of 3, host-allocated", dcx, 2, true, run));
    sweep("fltLoad", loadScenario("DCX last page", dcx, -1, false, run));
    // A stored 8-bit page before a coded one, and one cut short by its
    // neighbour.
    const Bytes stored = fixtures::dcx({pages[9], pages[0], pages[9]}, 20);
    sweep("fltLoad", loadScenario("DCX stored 8-bit page", stored, 1, false, run,
                                  uint32_t(20 + pages[9].size())));
    const Bytes cut =
        fixtures::dcx({Bytes(pages[9].begin(), pages[9].end() - 1000), pages[10]}, 20);
    sweep("fltLoad", loadScenario("DCX stored 8-bit page cut short", cut, 1, false, run,
                                  uint32_t(20 + pages[9].size() - 1000)));
}

// ReceiveRow refusing a row in each way: its value is the result, no row
// after it is delivered, the buffers are freed and the bitmap is kept.
TEST_F(Faults, ReceiveRowRefusing) {
    const Bytes page = pageOf(8, 3, 21, 4);
    for (int32_t value : {0, -1, -100, 2}) {
        for (int32_t row : {0, 1, 3}) {
            SCOPED_TRACE("row " + std::to_string(row) + " refused with " + std::to_string(value));
            kernel.reset();
            kernel.putFile("in.pcx", page);
            LoadRun run;
            run.bitmap = BitmapHandle{};
            run.bitmap.BitsPerPixel = 8;
            run.host.refuseAt = row;
            run.host.refusal = value;
            FilterLoadRequest request = loadRequest(run, 1);
            EXPECT_EQ(fltLoad(&request), value);
            EXPECT_EQ(run.host.rows.size(), size_t(row + 1));
            EXPECT_NE(run.bitmap.Storage, nullptr) << "the bitmap is kept";
            EXPECT_EQ(kernel.count(Op::FreeBitmap), 0u);
            EXPECT_EQ(kernel.calls().back().op, Op::Close);
            expectReleased();
        }
    }
}

}  // namespace
