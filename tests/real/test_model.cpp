// A model test of whole files: seeded sequences of appends, inserts,
// replaces and deletes through the built module on real files, checked after
// every step against a plain list of pages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "abi/qxpcx.h"
#include "kernel/kernel.h"
#include "platform/host/bitmap.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Drives fltSave and fltDeletePage with random steps and keeps a parallel Model of which picture
// each page must show and where its bytes start. A save hands its picture to the host callbacks
// through the global `served`, and the callbacks feed the rows and palette to fltSave. Each step
// predicts the result code and updates the model only when the call should succeed. Then checkFile
// compares the file's size, page count, pixels and palettes with the model. The generator must be
// seeded before the first picture is made, as pictures and steps draw from the same sequence.
constexpr uint32_t kMagic = 0x3ADE68B1u;
// 4 bytes of magic and 1024 entries of 4 bytes: 1023 pages and the 0 entry that ends the list.
constexpr uint32_t kBlock = 4100;
constexpr uint32_t kMaxPages = 1023;

// ---- Pages and the host that serves them to fltSave ----------------------

struct Picture {
    int32_t width = 0, height = 0, depth = 0;
    int32_t bytesPerLine = 0;
    std::vector<Bytes> rows;  // bytesPerLine bytes each, padding 0
    PaletteEntry palette[256] = {};
};

// Bytes of a row that carry pixels, without padding: 5 pixels take 1 byte at 1 bit, 3 bytes at 4
// bits and 15 at 24 bits.
int32_t dataBytes(int32_t width, int32_t depth) {
    return depth == 24 ? 3 * width : (width * depth + 7) / 8;
}

// A picture of random size and depth, with runs so that the coder makes
// runs too. Palettes avoid what the format changes on the way: two equal
// colours or a component of 1 at 1 bit (even components only).
Picture randomPicture(std::mt19937& rng) {
    // Plain remainders of mt19937 give the same pictures with every standard library; the
    // library's distributions would not.
    static const int32_t depths[] = {1, 4, 8, 24};
    Picture p;
    p.depth = depths[rng() % 4];
    p.width = 1 + int32_t(rng() % 37);
    p.height = 1 + int32_t(rng() % 9);
    // Rows are padded to a multiple of 4 bytes: 15 data bytes become 16.
    p.bytesPerLine = (dataBytes(p.width, p.depth) + 3) / 4 * 4;
    const int32_t used = dataBytes(p.width, p.depth);
    for (int32_t y = 0; y < p.height; ++y) {
        Bytes row(size_t(p.bytesPerLine), 0);
        uint8_t value = uint8_t(rng());
        for (int32_t i = 0; i < used; ++i) {
            // A byte repeats its neighbour about two times in three, which is what makes the runs.
            if (rng() % 3 == 0) value = uint8_t(rng());
            row[size_t(i)] = value;
        }
        // Bits past the last pixel stay 0.
        if (p.depth < 8 && (p.width * p.depth) % 8)
            row[size_t(used - 1)] &= uint8_t(0xFF << (8 - (p.width * p.depth) % 8));
        // Whole bytes are compared after loading, so spare bits need a fixed value: 5 pixels at 1
        // bit leave 3 of them, cleared with the mask 0xF8.
        p.rows.push_back(row);
    }
    // Braced initialisers are evaluated left to right, so a seed always gives the same colours.
    for (auto& e : p.palette) e = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), 0};
    if (p.depth == 1) {
        for (int i = 0; i < 2; ++i) {
            p.palette[i].Blue &= 0xFE;
            p.palette[i].Green &= 0xFE;
            p.palette[i].Red &= 0xFE;
        }
        // Adding 2 keeps the component even and makes the two colours differ, even where 0xFE
        // wraps to 0.
        p.palette[1].Red = uint8_t(p.palette[0].Red + 2);
    }
    return p;
}

// Set by save for the length of one fltSave call and null otherwise; prepare and fetch take the
// picture from here.
const Picture* served = nullptr;
// prepare hands out pointers to these three objects, so they must outlive its return.
BitmapHandle view{};
Bytes rowBuffer;
ConversionPalette conversionPalette{};

int32_t QX_CALL prepare(BitmapHandle*, BitmapHandle** v, int32_t depth, uint32_t*, uint8_t** row,
                        int32_t, uint32_t, uint32_t, ConversionPalette** palette) {
    // Refuses when no picture is being served or another depth is asked for, as the rows are
    // handed over unconverted.
    if (!served || depth != served->depth) return -1000;
    view = BitmapHandle{};
    view.Width = served->width;
    view.Height = served->height;
    view.BitsPerPixel = served->depth;
    view.BytesPerLine = served->bytesPerLine;
    view.XResolution = view.YResolution = 96;
    rowBuffer.assign(size_t(served->bytesPerLine), 0);
    // All 256 entries are copied whatever the depth, so entries past the picture's own colours are
    // random too.
    std::memcpy(conversionPalette.Entries, served->palette, sizeof served->palette);
    *v = &view;
    *row = rowBuffer.data();
    *palette = &conversionPalette;
    return 1;
}

int32_t QX_CALL fetch(BitmapHandle*, BitmapHandle*, uint8_t* row, int32_t index, int32_t, uint32_t,
                      uint32_t, uint32_t, ConversionPalette*) {
    // Has its own code, different from prepare's, so a row asked for outside the picture can be
    // told from a refused conversion.
    if (index < 0 || index >= served->height) return -1001;
    std::memcpy(row, served->rows[size_t(index)].data(), size_t(served->bytesPerLine));
    return 1;
}

// Nothing to free: the view, row buffer and palette are globals which the next prepare fills
// again.
int32_t QX_CALL release(BitmapHandle*, BitmapHandle**, uint32_t*, uint8_t**, ConversionPalette**) {
    return 0;
}

// The answer goes out through `exists`; the return value is 1 in both cases.
int32_t QX_CALL fileExists(const char* name, int32_t* exists, int32_t) {
    struct stat st;
    *exists = ::stat(name, &st) == 0 ? 1 : 0;
    return 1;
}

// ---- Files ----------------------------------------------------------------

Bytes readFile(const std::string& name) {
    // A file that cannot be opened gives an empty vector, just as an empty file does.
    std::ifstream in(name, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& name, const Bytes& bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Stores the lowest byte first, so kMagic becomes B1 68 DE 3A. The buffer must already reach to at
// + 4.
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

std::string hex(const uint8_t* bytes, size_t n) {
    std::string out;
    // Two digits, a space and the terminating null.
    char digits[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(digits, sizeof digits, "%02X ", bytes[i]);
        out += digits;
    }
    return out;
}

// ---- The model --------------------------------------------------------------

// What the file holds, as the model sees it: every page ever written, where
// it lies, and the list of pages in directory order.
struct Model {
    struct Segment {
        uint64_t start = 0;
        Picture picture;
    };
    // False for a new file and for a plain PCX; the first successful saveStep turns it true.
    bool dcx = false;
    uint64_t size = 0;
    std::vector<Segment> segments;  // in file order
    std::vector<size_t> list;       // segment indices, page 1 first

    // Where page `index`'s bytes end: the next listed start above its own,
    // or the end of the file.
    uint64_t endOf(size_t segment) const {
        uint64_t end = size;
        for (size_t s : list)
            if (segments[s].start > segments[segment].start && segments[s].start < end)
                end = segments[s].start;
        return end;
    }
    // The first page's offset, as the save computes it.
    uint64_t first() const {
        if (!dcx) return 0;
        if (list.empty()) return 8;
        uint64_t f = UINT64_MAX;
        // Only listed pages count, so a delete can raise the result: with pages at 4100 and 5000,
        // dropping the first gives 5000.
        for (size_t s : list) f = std::min(f, segments[s].start);
        return f;
    }
};

class ModelTest : public ::testing::Test {
  protected:
    std::string dir, path;
    Model model;
    std::mt19937 rng;
    BitmapHandle saveBitmap{};

    void SetUp() override {
        dir = fixtures::makeTempDir("qxpcx-model");
        ASSERT_FALSE(dir.empty());
        path = dir + "/pages.dcx";
    }
    void TearDown() override {
        std::remove(path.c_str());
        std::remove((dir + "/single.pcx").c_str());
        fixtures::removeTempDir(dir);
    }

    // Writes `picture` through fltSave with the given request fields.
    int32_t save(const Picture& picture, const std::string& name, int32_t page, uint32_t pageFlags,
                 uint32_t saveFlags, FilterSaveRequest* out = nullptr) {
        served = &picture;
        // Starts from a cleared record, so nothing an earlier save left in it carries over.
        saveBitmap = BitmapHandle{};
        saveBitmap.Width = picture.width;
        saveBitmap.Height = picture.height;
        saveBitmap.BitsPerPixel = picture.depth;
        FilterSaveRequest r{};
        r.FileName = name.c_str();
        r.Bitmap = &saveBitmap;
        r.BitsPerPixel = picture.depth;
        r.SaveFlags = saveFlags;
        r.PageFlags = pageFlags;
        r.PageNumber = page;
        r.QueryFileExists = fileExists;
        r.PrepareConversion = prepare;
        r.ReleaseConversion = release;
        r.FetchRow = fetch;
        const int32_t result = fltSave(&r);
        served = nullptr;
        // The caller gets the request as fltSave left it, which lets saveStep check the fields
        // that were changed.
        if (out) *out = r;
        return result;
    }

    // A single-page file of `picture`, as fltSave writes one.
    Bytes singlePage(const Picture& picture) {
        const std::string name = dir + "/single.pcx";
        // Page 1 without flags must replace the whole file, since startDcx calls this repeatedly
        // with the same name. ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(save(picture, name, 1, 0, 0), RESULT_SUCCESS);
        return readFile(name);
    }

    // ---- Starting points ----

    void startPlain() {
        const Picture p = randomPicture(rng);
        writeFile(path, singlePage(p));
        model.size = readFile(path).size();
        // The single page starts at offset 0, leaving no room for a directory, so the next save
        // has to move it.
        model.segments.push_back({0, p});
        model.list = {0};
    }

    // A DCX whose directory area is `header` bytes, holding `pages` pages.
    void startDcx(uint32_t header, size_t pages) {
        // The zeros after the entries end the directory. `header` must hold at least 4 * pages + 8
        // bytes, and `pages` must not be 0, as the rotation below needs a last element.
        Bytes file(header, 0);
        put32(file, 0, kMagic);
        for (size_t i = 0; i < pages; ++i) {
            const Picture p = randomPicture(rng);
            model.segments.push_back({file.size(), p});
            model.list.push_back(i);
            const Bytes page = singlePage(p);
            file.insert(file.end(), page.begin(), page.end());
        }
        // Listed in an order other than the file's: page 1 is the last one.
        std::rotate(model.list.begin(), model.list.end() - 1, model.list.end());
        // Entry i + 1 follows the magic and i entries. With three pages the list is 2, 0, 1, so
        // offset 4 holds the start of the third page in the file.
        for (size_t i = 0; i < pages; ++i)
            put32(file, 4 * (i + 1), uint32_t(model.segments[model.list[i]].start));
        writeFile(path, file);
        model.dcx = true;
        model.size = file.size();
    }

    // ---- Steps ----

    enum class Mode { Append, AppendFlag, Insert, Replace };

    void saveStep(Mode mode, int32_t page) {
        const Picture picture = randomPicture(rng);
        const uint32_t count = uint32_t(model.list.size());
        uint32_t pageFlags = 0, saveFlags = 0;
        if (mode == Mode::Insert) pageFlags = PAGEFLAG_INSERT;
        if (mode == Mode::Replace) pageFlags = PAGEFLAG_REPLACE;
        if (mode == Mode::AppendFlag) {
            saveFlags = SAVEFLAG_APPEND_PAGE;
            // SAVEFLAG_APPEND_PAGE wins over either page flag, so the choice must make no
            // difference to the result.
            pageFlags = rng() % 2 ? PAGEFLAG_REPLACE : PAGEFLAG_INSERT;
        }
        // A page number above the count appends; above 1, it also takes the
        // multi-page path without any flag.
        if (mode == Mode::Append) page = int32_t(count + 2 + rng() % 3);
        // Page numbers below 1 count as page 1.
        const uint32_t taken = page < 1 ? 1 : uint32_t(page);
        bool replace = mode == Mode::Replace, insert = mode == Mode::Insert;
        // Past the last page there is nothing to replace or insert before, so both become an
        // append.
        if (taken > count) replace = insert = false;

        FilterSaveRequest after{};
        const int32_t result = save(picture, path, page, pageFlags, saveFlags, &after);
        // A full directory takes no further entry, but a replace reuses one. This test comes after
        // the lines above, so a replace past the end is refused as well.
        if (count == kMaxPages && !replace) {
            ASSERT_EQ(result, RESULT_WRITE_FAILED);
            return;
        }
        ASSERT_EQ(result, RESULT_SUCCESS);
        // A number below 1 comes back as 1; one past the end comes back unchanged.
        EXPECT_EQ(after.PageNumber, page < 1 ? 1 : page);
        if (saveFlags || !(replace || insert))
            EXPECT_EQ(after.PageFlags & (PAGEFLAG_REPLACE | PAGEFLAG_INSERT), 0u);
        else
            EXPECT_EQ(after.PageFlags, pageFlags);

        // The growth of a directory area too small for the new entry.
        const uint64_t needed = 4 * uint64_t(count) + (replace ? 8 : 12);
        // The magic, the entries and the closing 0 must fit below the first page. A 40-byte area
        // takes an eighth page (4 * 7 + 12 = 40), while a ninth needs 44 and forces the growth.
        const uint64_t first = model.first();
        if (first < needed) {
            // Moves the first page to 4100, by 4060 from a 40-byte area. `needed` is at most 4100,
            // so the difference cannot go below 0.
            const uint64_t distance = kBlock - first;
            if (first < model.size) {
                // Bytes below the first page (no longer listed) are zeroed.
                std::vector<size_t> renumber(model.segments.size(), SIZE_MAX);
                // Replaced or deleted pages above `first` stay and move along; those below it are
                // dropped. No listed page is dropped, as `first` is the smallest listed start, so
                // SIZE_MAX never gets into the list.
                std::vector<Model::Segment> kept;
                for (size_t s = 0; s < model.segments.size(); ++s) {
                    if (model.segments[s].start < first) continue;
                    renumber[s] = kept.size();
                    kept.push_back(model.segments[s]);
                    kept.back().start += distance;
                }
                for (size_t& s : model.list) s = renumber[s];
                model.segments = kept;
                model.size += distance;
            } else {
                // A new file has no pages to move and gets just the directory block.
                model.size = kBlock;
            }
        }
        // The new page goes to the end of the file even for a replace; the old page's bytes stay
        // there, no longer listed.
        const uint64_t at = std::max<uint64_t>(needed, model.size);
        model.dcx = true;
        model.segments.push_back({at, picture});
        const size_t added = model.segments.size() - 1;
        if (replace)
            model.list[taken - 1] = added;
        else if (insert)
            model.list.insert(model.list.begin() + (taken - 1), added);
        else
            model.list.push_back(added);
        // The model does not predict the coded length, so the size is taken from the file and must
        // only have passed the page's start.
        model.size = readFile(path).size();
        EXPECT_GT(model.size, at);
    }

    void deleteStep(int32_t page) {
        const Bytes before = readFile(path);
        FilterDeleteRequest r{path.c_str(), page};
        const int32_t result = fltDeletePage(&r);
        const size_t count = model.list.size();
        // A plain PCX and a DCX with one page left are both refused, whatever the page number.
        if (!model.dcx || count < 2) {
            EXPECT_EQ(result, RESULT_NOT_MULTIPAGE);
        } else if (count == kMaxPages || (page != -1 && (page < 1 || size_t(page) > count))) {
            EXPECT_EQ(result, RESULT_BAD_PAGE);
        } else {
            ASSERT_EQ(result, RESULT_SUCCESS);
            // -1 stands for the last page. Only the list entry goes; the segment stays, as its
            // bytes remain in the file.
            model.list.erase(model.list.begin() + (page == -1 ? count - 1 : size_t(page) - 1));
            const Bytes after = readFile(path);
            ASSERT_EQ(after.size(), before.size());
            // End of the old directory without its closing 0: with 3 pages, bytes 0 to 15 may
            // change and those from 16 on may not.
            const size_t directory = 4 * count + 4;
            EXPECT_TRUE(std::equal(after.begin() + long(directory), after.end(),
                                   before.begin() + long(directory)))
                << "page data untouched";
            return;
        }
        EXPECT_EQ(readFile(path), before) << "a refused delete changes nothing";
    }

    void randomStep() {
        const int32_t count = int32_t(model.list.size());
        // An existing page, or 1 for an empty list, where the remainder would divide by 0.
        const int32_t some = count ? 1 + int32_t(rng() % uint32_t(count)) : 1;
        // Six cases in ten add a page and two delete one, so 300 steps gain about 120 pages and
        // cannot reach the limit of 1023.
        switch (rng() % 10) {
            case 0:
                return saveStep(Mode::Append, 0);
            case 1:
                return saveStep(Mode::AppendFlag, some);
            case 2:
            case 3:
                // One time in eight the number lies past the end and the insert must act as an
                // append.
                return saveStep(Mode::Insert, rng() % 8 ? some : count + 2);
            case 4:
            case 5:
                return saveStep(Mode::Replace, rng() % 8 ? some : 0);
            case 6:
                return deleteStep(-1);
            case 7:
                // One time in eight the page does not exist and the delete must be refused.
                return deleteStep(rng() % 8 ? some : count + 1);
            default:
                return saveStep(Mode::Insert, 1);
        }
    }

    // ---- The check after every step ----

    // Every page loads with its own palette, also an 8-bit page followed by
    // the bytes of a page that was replaced or deleted (and its trailer).
    std::vector<PaletteEntry> expectedPalette(size_t segment) {
        const Picture& p = model.segments[segment].picture;
        // 24-bit pages have no palette, so the loaded one must be empty.
        if (p.depth == 24) return {};
        const int n = p.depth == 1 ? 2 : p.depth == 4 ? 16 : 256;
        return std::vector<PaletteEntry>(p.palette, p.palette + n);
    }

    void checkFile(const char* step) {
        SCOPED_TRACE(step);
        const Bytes file = readFile(path);
        // Catches a refused save that still changed the file's length.
        ASSERT_EQ(file.size(), model.size);

        FileInfo info{};
        FilterOptions options{};
        options.OptionFlags = OPTFLAG_COUNT_PAGES;
        FilterInfoRequest probe{};
        probe.FileHandle = krnOpenFile(path.c_str(), KRN_OPEN_BINARY, KRN_PERM_READ);
        ASSERT_GE(probe.FileHandle, 0);
        probe.Info = &info;
        probe.PageNumber = 1;
        probe.Options = &options;
        // EXPECT and not ASSERT, so that the handle is closed even if the probe fails.
        EXPECT_EQ(fltInfo(&probe), RESULT_SUCCESS);
        krnCloseFile(probe.FileHandle);
        ASSERT_EQ(info.TotalPages, model.list.size());

        for (size_t i = 0; i < model.list.size(); ++i) {
            const size_t segment = model.list[i];
            const Picture& want = model.segments[segment].picture;
            // A new bitmap for each page, so rows or colours of the page before cannot pass for
            // this one's.
            host::HostBitmap bitmap(8);
            FilterLoadRequest load{};
            load.FileName = path.c_str();
            load.Bitmap = bitmap.handle();
            load.ReceiveRow = host::hostReceiveRow;
            load.PageNumber = int32_t(i + 1);
            load.ReadBufferSize = 4096;
            ASSERT_EQ(fltLoad(&load), RESULT_SUCCESS) << "page " << i + 1;
            const BitmapHandle& got = bitmap.record();
            ASSERT_EQ(got.BitsPerPixel, want.depth) << "page " << i + 1;
            ASSERT_EQ(got.Width, want.width) << "page " << i + 1;
            ASSERT_EQ(got.Height, want.height) << "page " << i + 1;
            // Padding bytes are left out of the comparison.
            const size_t used = size_t(dataBytes(want.width, want.depth));
            for (int32_t y = 0; y < want.height; ++y) {
                const uint8_t* row = bitmap.row(y);
                ASSERT_NE(row, nullptr);
                ASSERT_TRUE(std::equal(row, row + used, want.rows[size_t(y)].begin()))
                    << "page " << i + 1 << " row " << y << " depth " << want.depth << " width "
                    << want.width << ": " << hex(row, used) << " for "
                    << hex(want.rows[size_t(y)].data(), used);
            }
            const std::vector<PaletteEntry> palette = bitmap.palette();
            const std::vector<PaletteEntry> expected = expectedPalette(segment);
            ASSERT_EQ(palette.size(), expected.size()) << "page " << i + 1;
            for (size_t c = 0; c < palette.size(); ++c) {
                ASSERT_EQ(palette[c].Blue, expected[c].Blue) << "page " << i + 1 << " colour " << c;
                ASSERT_EQ(palette[c].Green, expected[c].Green)
                    << "page " << i + 1 << " colour " << c;
                ASSERT_EQ(palette[c].Red, expected[c].Red) << "page " << i + 1 << " colour " << c;
            }
        }
    }

    // `seed` only labels failures; the caller must have seeded rng already.
    void run(uint32_t seed, int steps) {
        for (int s = 0; s < steps; ++s) {
            randomStep();
            // A failed ASSERT leaves just the helper it is in. Going on would test a file against
            // a model that no longer matches it.
            if (HasFatalFailure()) return;
            checkFile(("seed " + std::to_string(seed) + " step " + std::to_string(s)).c_str());
            if (HasFatalFailure()) return;
        }
    }
};

TEST_F(ModelTest, FromANewFile) {
    rng.seed(1);
    // Even the first page gets a DCX directory here, as the insert flag takes the multi-page path,
    // so it starts at 4100.
    saveStep(Mode::Insert, 1);  // nothing to insert before: page 1
    checkFile("first page");
    run(1, 300);
}

TEST_F(ModelTest, FromASinglePagePcxFile) {
    rng.seed(2);
    startPlain();
    checkFile("start");
    run(2, 300);
}

// A 40-byte directory area holds up to 8 entries, so the growth comes after
// a few saves, with the pages listed out of file order.
TEST_F(ModelTest, FromADcxWithAShortHeader) {
    rng.seed(3);
    startDcx(40, 3);
    checkFile("start");
    run(3, 300);
}

// The directory at and around its limit of 1023 pages.
TEST_F(ModelTest, FullDirectory) {
    rng.seed(4);
    // The area is at its full size already, so no step in this test moves pages.
    startDcx(kBlock, 1021);
    saveStep(Mode::Append, 0);
    checkFile("1022 pages");
    deleteStep(1);
    saveStep(Mode::Insert, 7);
    saveStep(Mode::AppendFlag, 3);
    checkFile("1023 pages");
    // With 1023 pages listed, both saves and both deletes must be refused and leave the file as it
    // was.
    saveStep(Mode::Append, 0);
    saveStep(Mode::Insert, 5);
    deleteStep(-1);
    deleteStep(2);
    checkFile("full: refused");
    // Replacing needs no new entry, so the last and the first page can still be changed.
    saveStep(Mode::Replace, 1023);
    saveStep(Mode::Replace, 1);
    checkFile("full: replaced");
}

}  // namespace
