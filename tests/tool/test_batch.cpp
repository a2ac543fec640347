// Page lists, numbered output names, parallel work, and contact sheets.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/batch.h"
#include "tools/sheet.h"

namespace {

using qxtool::Picture;

// The result keeps the order of the list rather than sorting it, so "7,1-2" gives 7, 1, 2. An open
// end is filled in from the page count: "3-" of 5 pages runs to 5, and "-2" starts at 1.
TEST(Batch, PageLists) {
    const struct {
        const char* list;
        uint32_t count;
        std::vector<uint32_t> pages;
    } kGood[] = {
        {"1", 1, {1}},
        {"1-3,7", 9, {1, 2, 3, 7}},
        {"7,1-2", 9, {7, 1, 2}},
        {"3-", 5, {3, 4, 5}},
        {"-2", 5, {1, 2}},
        {"last", 4, {4}},
        {"2-last", 4, {2, 3, 4}},
        {"5-5", 5, {5}},
    };
    for (const auto& c : kGood)
        EXPECT_EQ(qxtool::parsePageList(c.list, c.count), c.pages) << c.list;
    // Each of these is parsed against a file of 3 pages. That puts "4" out of range, while both
    // ends of "3-1" exist, so only their order is at fault. "99999999999" does not fit in 32 bits
    // and must be refused, not wrapped to some smaller page.
    const struct {
        const char* list;
        const char* message;
    } kBad[] = {
        {"", "no pages"},
        {"0", "numbered from 1"},
        {"4", "no page 4 (the file has 3)"},
        {"3-1", "backwards"},
        {"1,,2", "not a page number"},
        {"x", "not a page number"},
        {"1-2-3", "not a page number"},
        {"99999999999", "not a page number"},
    };
    for (const auto& c : kBad) {
        try {
            qxtool::parsePageList(c.list, 3);
            // ADD_FAILURE records the failure without leaving the test, so the remaining lists are
            // still tried.
            ADD_FAILURE() << "'" << c.list << "' was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.list << ": " << e.what();
        }
    }
}

// The padding width is the number of digits in the page count: page 3 of 50 becomes "03", page 42
// of 1000 becomes "0042". Without a placeholder the number goes before the extension, and neither
// a dot in a folder name nor a leading dot starts an extension. An explicit width such as %03d
// overrides the count, and %0d gives no padding at all.
TEST(Batch, NumberedNamesArePaddedToThePageCount) {
    const struct {
        const char* pattern;
        uint32_t page, count;
        const char* name;
    } kCases[] = {
        {"out.png", 3, 9, "out-3.png"},        {"out.png", 3, 50, "out-03.png"},
        {"out.png", 42, 1000, "out-0042.png"}, {"dir.v2/out", 7, 12, "dir.v2/out-07"},
        {".hidden", 2, 10, ".hidden-02"},      {"fax-%d.tif", 5, 120, "fax-005.tif"},
        {"fax-%03d.tif", 5, 9, "fax-005.tif"}, {"p%d-of-x.png", 12, 12, "p12-of-x.png"},
        {"100%%.png", 1, 2, "100%-1.png"},     {"%d/%d.png", 3, 20, "03/03.png"},
        {"%%d-%d.png", 4, 9, "%d-4.png"},      {"p%0d.png", 7, 300, "p7.png"},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(qxtool::numberedName(c.pattern, c.page, c.count), c.name) << c.pattern;
    EXPECT_TRUE(qxtool::namesPages("a-%02d.png"));
    EXPECT_FALSE(qxtool::namesPages("100%%.tif"));
    // plainName turns "%%" back into "%" for a name that takes no number. asPattern goes the other
    // way and doubles each '%', so that a literal "%d" in a name is not taken for a placeholder.
    EXPECT_EQ(qxtool::plainName("100%%.tif"), "100%.tif");
    EXPECT_EQ(qxtool::asPattern("50%d off/x%.png"), "50%%d off/x%%.png");
    // Any other '%' is refused, naming itself, rather than taken as it stands.
    const struct {
        const char* pattern;
        const char* named;
    } kBad[] = {{"100%.png", "'%.'"}, {"x%", "'%'"},          {"a%s.png", "'%s'"},
                {"a%5d.png", "'%5'"}, {"a%0123d", "'%0123'"}, {"a%03", "'%03'"}};
    for (const auto& c : kBad) {
        try {
            // The question itself throws on a malformed pattern. The quoted part runs from the '%'
            // to where parsing gave up, so "a%5d.png" is reported as '%5', without the d.
            qxtool::namesPages(c.pattern);
            ADD_FAILURE() << c.pattern << " was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos)
                << c.pattern << ": " << e.what();
        }
    }
    // Only the last extension is dropped, along with the folder, and a bare "-" comes back
    // unchanged.
    EXPECT_EQ(qxtool::stemOf("scans/fax.v1.dcx"), "fax.v1");
    EXPECT_EQ(qxtool::stemOf("-"), "-");
}

TEST(Batch, ParallelWorkDoesEveryItemAndReportsTheFirstFailure) {
    for (unsigned jobs : {1u, 4u, 16u}) {
        // The counters are atomic so that an item wrongly given to two threads shows up as a count
        // of 2 and not as a data race.
        std::vector<std::atomic<int>> done(200);
        qxtool::forEachParallel(done.size(), jobs, [&](size_t i) { ++done[i]; });
        for (auto& d : done) EXPECT_EQ(d.load(), 1) << jobs << " jobs";
        // Items 50 and 120 fail: whatever the threads, item 50's failure is the one reported.
        try {
            // With several threads item 120 may throw before item 50 does, so the failure to
            // report has to be chosen by index, not by time.
            qxtool::forEachParallel(200, jobs, [](size_t i) {
                if (i == 50 || i == 120) throw std::runtime_error("item " + std::to_string(i));
            });
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "item 50") << jobs << " jobs";
        }
    }
}

// The default thread count is the processors the process may run on: under
// a mask of one or two (taskset, a container's cpuset), one or two threads,
// not one per processor of the machine, each holding a page.
TEST(Batch, DefaultJobsFollowTheProcessorsAllowed) {
    // The mask belongs to the running thread and outlives this test, so it is kept here and put
    // back at the end.
    cpu_set_t old;
    ASSERT_EQ(sched_getaffinity(0, sizeof old, &old), 0);
    // Allowed processor numbers may have gaps, so the masks below are built from this list and not
    // from 0 and 1.
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &old)) cpus.push_back(c);
    EXPECT_EQ(qxtool::defaultJobs(), cpus.size());
    for (size_t n = 1; n <= std::min<size_t>(2, cpus.size()); ++n) {
        cpu_set_t some;
        CPU_ZERO(&some);
        for (size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &some);
        ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
        // defaultJobs has already been called under the full mask, so a count remembered from that
        // call would fail here.
        EXPECT_EQ(qxtool::defaultJobs(), n);
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof old, &old), 0);
}

// Pixels are stored as three bytes in red, green, blue order: 0x123456 is appended as 0x12, 0x34,
// 0x56.
Picture solid(int32_t w, int32_t h, uint32_t c) {
    Picture p;
    p.width = w;
    p.height = h;
    for (int32_t i = 0; i < w * h; ++i)
        p.pixels.insert(p.pixels.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
    return p;
}

TEST(Sheet, ThumbnailsAverageAndKeepTheShape) {
    // A 1728 x 2200 fax page of alternate black and white columns: grey, scaled to fit.
    Picture page;
    page.kind = Picture::Kind::Indexed;
    page.palette = {0x000000, 0xFFFFFF};
    page.width = 1728;
    page.height = 2200;
    for (int32_t y = 0; y < page.height; ++y)
        for (int32_t x = 0; x < page.width; ++x) page.pixels.push_back(uint8_t(x & 1));
    const Picture t = qxtool::thumbnail(page, 160);
    EXPECT_EQ(t.height, 160);
    EXPECT_EQ(t.width, 126);  // 1728 * 160 / 2200, rounded
    // For example, 7 white columns of 13 average 255 * 7 / 13 = 137, inside the allowed distance
    // of 128 / 13 + 1 = 10.
    for (int32_t y = 0; y < t.height; y += 17)
        for (int32_t x = 0; x < t.width; x += 13)  // 13 or 14 columns a pixel: 6 or 7 black
            EXPECT_NEAR(int(t.colour(x, y) & 0xFF), 128, 128 / 13 + 1);
    // Small pages are not enlarged.
    const Picture small = qxtool::thumbnail(solid(30, 7, 0x123456), 160);
    EXPECT_EQ(small.width, 30);
    EXPECT_EQ(small.height, 7);
    EXPECT_EQ(small.colour(29, 6), 0x123456u);
}

TEST(Sheet, CellsInAGridWithTheirLabels) {
    std::vector<qxtool::SheetCell> cells;
    // The red byte runs from 0x10 to 0xB0, so each cell has its own colour and a misplaced
    // thumbnail is noticed.
    for (uint32_t i = 0; i < 11; ++i)
        cells.push_back({std::to_string(i + 1), solid(40, 30, 0x100000u * (i + 1) | 0x0000FF)});
    const qxtool::SheetLayout layout(cells.size(), 48, 0);
    // Eleven cells in 4 columns and 3 rows leave one place free, index 11, which the last check
    // looks at.
    EXPECT_EQ(layout.columns, 4);
    EXPECT_EQ(layout.rows, 3);
    const Picture sheet = qxtool::contactSheet(cells, layout);
    ASSERT_EQ(sheet.width, layout.width);
    std::vector<std::string> labels;
    for (size_t i = 0; i < cells.size(); ++i) {
        const int32_t x = layout.cellX(i), y = layout.cellY(i);
        // A 40 x 30 thumbnail covers the middle of its 48-pixel box wherever in the box it lies,
        // so this checks the cell, not exact centring.
        EXPECT_EQ(sheet.colour(x + 24, y + 24), cells[i].thumb.colour(0, 0)) << "cell " << i;
        // The label: dark pixels below the box, their pattern the same for equal labels only.
        std::string ink;
        for (int32_t ly = y + 48; ly < y + 48 + qxtool::SheetLayout::kLabelHeight; ++ly)
            for (int32_t lx = x; lx < x + 48; ++lx)
                ink += (sheet.colour(lx, ly) & 0xFF) < 0x80 ? '#' : '.';
        EXPECT_NE(ink.find('#'), std::string::npos) << "cell " << i;
        labels.push_back(ink);
    }
    for (size_t i = 0; i < labels.size(); ++i)
        for (size_t j = i + 1; j < labels.size(); ++j)
            EXPECT_NE(labels[i], labels[j]) << i << " " << j;
    // Past the last cell, only the ground.
    EXPECT_EQ(sheet.colour(layout.cellX(11) + 24, layout.cellY(11) + 24), 0xE4E4E4u);
}

}  // namespace
