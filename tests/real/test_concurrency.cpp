// Many threads at once through the built module and the stand-in kernel,
// each on its own files: probing, loading, saving, appending, inserting,
// replacing and deleting. Every result, every row and every file must equal
// what the same calls give one at a time. Run under ThreadSanitizer by
// `make tsan`, where any shared state in the module shows as a race.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "abi/qxpcx.h"
#include "kernel/kernel.h"
#include "platform/host/bitmap.h"
#include "platform/host/convert.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

using fixtures::Bytes;

// Thread numbers double as seeds, so seeds 0 to 7 use each of the four page kinds twice.
constexpr int kThreads = 8;
constexpr int kIterations = 20;

// What one sequence of calls gave: every result, the rows of every load
// and the final bytes of every file.
struct Record {
    // Thirteen entries after a complete run, none when the source could not be written.
    std::vector<int32_t> results;
    // The rows of all four loads run together in call order, each load's palette entries following
    // its rows as three-byte items.
    std::vector<Bytes> rows;
    std::vector<Bytes> files;
    bool operator==(const Record& o) const {
        return results == o.results && rows == o.rows && files == o.files;
    }
};

// A file that cannot be opened reads as empty, so a missing output shows up as a difference in the
// comparison.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

// A source page of one of four kinds, its pattern chosen by `seed`.
Bytes sourcePage(int seed) {
    static const struct { int bits, planes; } kinds[] = {{1, 1}, {4, 1}, {8, 1}, {8, 3}};
    const auto& k = kinds[seed % 4];
    const int width = 17 + seed % 23, height = 5 + seed % 7;
    // Rounds the row up to whole bytes and then to an even count: seed 1 has 18 pixels of 4 bits,
    // 72 bits, 9 bytes, stride 10.
    const int stride = ((width * k.bits + 7) / 8 + 1) & ~1;
    fixtures::Header h;
    h.size(width, height).depth(k.bits, k.planes).stride(stride);
    for (int i = 0; i < 16; ++i) h.colour(i, uint8_t(i * 16), uint8_t(seed * 8), uint8_t(255 - i));
    Bytes raw;
    // Covers every plane of every row. Each value repeats five times, which gives the run-length
    // coder runs to pack: with seed 1 the first five bytes are 29 and the next five 58.
    for (int i = 0; i < height * k.planes * stride; ++i)
        raw.push_back(uint8_t((i / 5 + seed) * 29 % 256));
    Bytes page = fixtures::concat({h.bytes(), fixtures::rle(raw)});
    // Only the kind with 8 bits and one plane gets the trailer; for three planes the product is
    // 24.
    if (k.bits * k.planes == 8) {
        const Bytes t = fixtures::trailer([seed](int i) { return uint32_t(i * 0x010101 + seed); });
        page.insert(page.end(), t.begin(), t.end());
    }
    return page;
}

class Sequence {
  public:
    Sequence(std::string dir, int seed) : dir_(std::move(dir)), seed_(seed) {}

    // The same calls every time: probe and load the source, save it as a
    // single page, build a DCX file of it by append, insert and replace,
    // delete a page, then probe and load the DCX file's pages.
    Record run() {
        Record r;
        const std::string source = path("source.pcx"), single = path("single.pcx"),
                          multi = path("multi.dcx");
        // Earlier iterations leave their outputs in the same directory. Without the removal the
        // first append would extend the old multi-page file, and repeated runs would differ.
        std::remove(single.c_str());
        std::remove(multi.c_str());
        if (!writeFile(source, sourcePage(seed_))) return r;

        r.results.push_back(info(source, 1));
        host::HostBitmap picture(24);
        r.results.push_back(load(source, 1, picture, r));
        // Read after the load, so that the saves use the depth the bitmap has by then.
        const int32_t depth = picture.record().BitsPerPixel;
        r.results.push_back(save(single, picture, depth, 0, 0, 0));
        // The saves from here on must leave four pages: seed 3 deletes page 4, and pages 1 to 3
        // are still loaded afterwards.
        r.results.push_back(save(multi, picture, depth, SAVEFLAG_APPEND_PAGE, 0, 0));
        r.results.push_back(save(multi, picture, depth, 0, 0, 2));
        r.results.push_back(save(multi, picture, depth, 0, PAGEFLAG_INSERT, 1));
        r.results.push_back(save(multi, picture, depth, 0, PAGEFLAG_REPLACE, 2));
        r.results.push_back(save(multi, picture, depth, SAVEFLAG_APPEND_PAGE, 0, 0));
        r.results.push_back(erase(multi, 1 + seed_ % 4));
        r.results.push_back(info(multi, 0xFFFF));
        for (int32_t page = 1; page <= 3; ++page) {
            host::HostBitmap copy(8);
            r.results.push_back(load(multi, page, copy, r));
        }
        // Read last, so a change made to either file by the probe or the loads would be recorded
        // too.
        r.files = {readFile(single), readFile(multi)};
        return r;
    }

  private:
    std::string path(const char* name) const { return dir_ + "/" + name; }

    // The probe takes an open handle rather than a name, so the handle is opened here and closed
    // whatever the result. Success packs two numbers into one: 3 pages and page number 2 give
    // 3002.
    int32_t info(const std::string& file, uint32_t page) {
        const int32_t handle = krnOpenFile(file.c_str(), KRN_OPEN_BINARY, KRN_PERM_READ);
        if (handle < 0) return -1000;
        FileInfo out{};
        FilterOptions options{};
        options.OptionFlags = OPTFLAG_COUNT_PAGES;
        FilterInfoRequest request{};
        request.FileHandle = handle;
        request.Info = &out;
        request.PageNumber = page;
        request.Options = &options;
        const int32_t result = fltInfo(&request);
        krnCloseFile(handle);
        return result == RESULT_SUCCESS ? int32_t(out.TotalPages * 1000 + out.PageNumber) : result;
    }

    int32_t load(const std::string& file, int32_t page, host::HostBitmap& bitmap, Record& r) {
        FilterLoadRequest request{};
        request.FileName = file.c_str();
        request.Bitmap = bitmap.handle();
        request.ReceiveRow = host::hostReceiveRow;
        request.PageNumber = page;
        // Ranges from 64 for seed 0 to 743 for seed 7, so the threads ask for different buffer
        // sizes.
        request.ReadBufferSize = 64 + 97 * uint32_t(seed_);
        const int32_t result = fltLoad(&request);
        const BitmapHandle& b = bitmap.record();
        // A failed load adds no rows. Rows are copied to their full BytesPerLine, so any padding
        // bytes must match as well.
        for (int32_t y = 0; result == RESULT_SUCCESS && y < b.Height; ++y)
            r.rows.emplace_back(bitmap.row(y), bitmap.row(y) + b.BytesPerLine);
        for (const PaletteEntry& e : bitmap.palette()) r.rows.push_back({e.Blue, e.Green, e.Red});
        return result;
    }

    int32_t save(const std::string& file, host::HostBitmap& bitmap, int32_t depth,
                 uint32_t saveFlags, uint32_t pageFlags, int32_t page) {
        FilterSaveRequest request{};
        request.FileName = file.c_str();
        request.Bitmap = bitmap.handle();
        request.BitsPerPixel = depth;
        request.SaveFlags = saveFlags;
        request.PageFlags = pageFlags;
        request.PageNumber = page;
        host::hostSetSaveCallbacks(request);
        return fltSave(&request);
    }

    int32_t erase(const std::string& file, int32_t page) {
        FilterDeleteRequest request{file.c_str(), page};
        return fltDeletePage(&request);
    }

    std::string dir_;
    int seed_;
};

class Concurrency : public ::testing::Test {
  protected:
    std::string root = fixtures::makeTempDir("qxpcx-threads");
    void TearDown() override { fixtures::removeTempDir(root); }
    std::string dirOf(const char* kind, int t) {
        // The kind keeps the reference run's files apart from the threaded run's, and the number
        // keeps threads apart from each other.
        const std::string dir = root + "/" + kind + std::to_string(t);
        std::filesystem::create_directory(dir);
        return dir;
    }
};

TEST_F(Concurrency, ThreadsOnTheirOwnFilesMatchOneAtATime) {
    ASSERT_FALSE(root.empty());
    std::vector<Record> expected;
    for (int t = 0; t < kThreads; ++t) {
        expected.push_back(Sequence(dirOf("alone", t), t).run());
        // An early return gives an empty record, and two empty records would compare equal, so the
        // count is checked first.
        ASSERT_EQ(expected.back().results.size(), 13u);
        // Equality alone would also accept calls that fail the same way both times; this demands
        // success from the reference run.
        for (int32_t r : expected.back().results) EXPECT_GE(r, 1) << "thread " << t;
    }

    // Sized before the threads start, so the outer vector never moves and each thread appends only
    // to its own element without a lock.
    std::vector<std::vector<Record>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The loop variable t is captured by value because it changes while the threads run; seen
        // may be a reference because the joins come before it goes away.
        threads.emplace_back([this, t, &seen] {
            Sequence sequence(dirOf("together", t), t);
            for (int i = 0; i < kIterations; ++i) seen[size_t(t)].push_back(sequence.run());
        });
    }
    // All threads must have finished before their records are read below.
    for (std::thread& th : threads) th.join();

    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kIterations; ++i)
            EXPECT_TRUE(seen[size_t(t)][size_t(i)] == expected[size_t(t)])
                << "thread " << t << ", iteration " << i;
}

}  // namespace
