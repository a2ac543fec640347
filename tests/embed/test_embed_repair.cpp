// qxpcx_repair: a table of damaged directories, made from one good DCX file,
// each with the pages it must recover; every recovered page loads with the
// pixels and palette the good file's page has.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "embed/qxpcx_embed.hpp"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

using fixtures::Bytes;
using fixtures::get32;
using fixtures::put32;

// A page of `planes` planes of `bits` bits, every plane-row coded, with a
// 256-colour trailer when its plane product is 8; `seed` makes each page's
// pixels its own.
Bytes page(int planes, int bits, int width, int height, int seed) {
    const int bytesPerLine = (width * bits + 7) / 8 + 1;  // padded, as writers may
    fixtures::Header h;
    h.size(width, height).depth(bits, planes).stride(bytesPerLine);
    for (int i = 0; i < 16; ++i) h.colour(i, uint8_t(i * 16), uint8_t(255 - i * 16), uint8_t(i));
    Bytes out = h.bytes();
    for (int y = 0; y < height; ++y)
        for (int p = 0; p < planes; ++p) {
            Bytes row(static_cast<size_t>(bytesPerLine), 0);
            for (int i = 0; i < bytesPerLine; ++i)
                row[size_t(i)] = uint8_t(i < 4 ? seed : 17 * y + 5 * p + i * seed);
            const Bytes coded = fixtures::rle(row);
            out.insert(out.end(), coded.begin(), coded.end());
        }
    if (planes * bits == 8) {
        const Bytes t = fixtures::trailer([seed](int i) { return uint32_t(i * seed) * 0x010307u; });
        out.insert(out.end(), t.begin(), t.end());
    }
    return out;
}

const std::vector<Bytes>& pages() {
    static const std::vector<Bytes> all = {page(1, 1, 61, 40, 3), page(1, 8, 33, 20, 5),
                                           page(4, 1, 29, 17, 7), page(3, 8, 21, 30, 11)};
    return all;
}

// The offset of page i (0-based) in a file that holds the pages back to back
// from `header`.
uint32_t offsetOf(size_t i, uint32_t header = 4100) {
    uint32_t at = header;
    for (size_t j = 0; j < i; ++j) at += uint32_t(pages()[j].size());
    return at;
}

Bytes good() {
    return fixtures::dcx(pages());
}

// The magic and four offsets, the first page right after the last: no 0
// word ends the list, which reads on into page 1's header.
Bytes noTerminator() {
    Bytes b(20, 0);
    put32(b, 0, 0x3ADE68B1u);
    for (size_t i = 0; i < 4; ++i) put32(b, 4 * (i + 1), offsetOf(i, 20));
    for (const Bytes& p : pages()) b.insert(b.end(), p.begin(), p.end());
    return b;
}

struct Case {
    const char* name;
    std::function<Bytes()> make;
    uint32_t flags;
    std::vector<int> expected;  // the good file's pages (0-based) the repaired one lists
    int cut;                    // the repaired page (0-based) that is cut, or -1
};

std::vector<Case> cases() {
    const auto edited = [](std::function<void(Bytes&)> edit) {
        return [edit] {
            Bytes b = good();
            edit(b);
            return b;
        };
    };
    // The good file after page 2 was deleted: its entry gone, its bytes kept.
    const auto deleted = edited([](Bytes& b) {
        put32(b, 8, offsetOf(2));
        put32(b, 12, offsetOf(3));
        put32(b, 16, 0);
    });
    return {
        {"a whole file", good, 0, {0, 1, 2, 3}, -1},
        {"the directory zeroed",
         edited([](Bytes& b) { std::fill(b.begin() + 4, b.begin() + 4100, 0); }),
         0,
         {0, 1, 2, 3},
         -1},
        {"the magic and the directory zeroed",
         edited([](Bytes& b) { std::fill(b.begin(), b.begin() + 4100, 0); }),
         0,
         {0, 1, 2, 3},
         -1},
        {"the magic alone lost",
         edited([](Bytes& b) { put32(b, 0, 0x3ADE68B0u); }),
         0,
         {0, 1, 2, 3},
         -1},
        {"an offset past the end",
         edited([](Bytes& b) { put32(b, 8, 0xFFFFFF00u); }),
         0,
         {0, 1, 2, 3},
         -1},
        {"an offset inside the directory",
         edited([](Bytes& b) { put32(b, 12, 8); }),
         0,
         {0, 1, 2, 3},
         -1},
        {"an offset inside a page's data",
         edited([](Bytes& b) { put32(b, 20, offsetOf(1) + 200); }),
         0,
         {0, 1, 2, 3},
         -1},
        {"a 0 word inside the list", edited([](Bytes& b) { put32(b, 8, 0); }), 0, {0, 1, 2, 3}, -1},
        {"a page listed twice",
         edited([](Bytes& b) { put32(b, 12, get32(b, 4)); }),
         0,
         {0, 1, 2, 3},
         -1},
        {"a bit of the terminator flipped",
         edited([](Bytes& b) { put32(b, 20, 1); }),
         0,
         {0, 1, 2, 3},
         -1},
        {"pages out of order",
         [] {
             return fixtures::dcx(pages(), 4100, {2, 0, 3, 1});
         },
         0,
         {2, 0, 3, 1},
         -1},
        {"no terminator before the first page", noTerminator, 0, {0, 1, 2, 3}, -1},
        {"the last page cut",
         edited([](Bytes& b) { b.resize(b.size() - 700); }),
         0,
         {0, 1, 2, 3},
         3},
        {"the last page cut, dropped as asked",
         edited([](Bytes& b) { b.resize(b.size() - 700); }),
         QXPCX_REPAIR_DROP_DAMAGED,
         {0, 1, 2},
         -1},
        // A deleted page's bytes stay in the file: not brought back unless asked.
        {"a deleted page", deleted, 0, {0, 2, 3}, -1},
        {"a deleted page, with --scan", deleted, QXPCX_REPAIR_SCAN, {0, 2, 3, 1}, -1},
        // Two pages found for one lost entry: which one is its page is not
        // known, so neither takes its place.
        {"a deleted page and a lost entry",
         [deleted] {
             Bytes b = deleted();
             put32(b, 8, 0xFFFFFF00u);
             return b;
         },
         0,
         {0, 3},
         -1},
        {"the directory zeroed after a delete",
         [deleted] {
             Bytes b = deleted();
             std::fill(b.begin() + 4, b.begin() + 4100, 0);
             return b;
         },
         0,
         {0, 1, 2, 3},
         -1},
    };
}

class Repair : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        dir = fixtures::makeTempDir("qxpcx-repair");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { fixtures::removeTempDir(dir); }
    std::string write(const std::string& name, const Bytes& bytes) const {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }
};

qxpcx::Image loaded(const std::string& path, uint32_t page) {
    return qxpcx::File(path).load(page, QXPCX_LOAD_SALVAGE);
}

TEST_F(Repair, EveryDamagedDirectoryGivesBackItsPages) {
    const std::string original = write("good.dcx", good());
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string damaged = write("damaged.dcx", c.make());
        const std::string repaired = dir + "/repaired.dcx";
        std::remove(repaired.c_str());
        qxpcx_repair_report* report = nullptr;
        ASSERT_EQ(qxpcx_repair(damaged.c_str(), repaired.c_str(), c.flags, &report), QXPCX_OK)
            << qxpcx_edit_reason();
        EXPECT_EQ(qxpcx_repair_pages(report), c.expected.size());
        EXPECT_EQ(qxpcx_repair_size(report), fixtures::fileBytes(repaired).size());
        qxpcx_repair_free(report);
        const qxpcx::File file(repaired);
        ASSERT_TRUE(file.isDcx());
        ASSERT_EQ(file.pageCount(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            SCOPED_TRACE("page " + std::to_string(i + 1));
            const qxpcx::Image want = loaded(original, uint32_t(c.expected[i] + 1));
            const qxpcx::Image got = loaded(repaired, uint32_t(i + 1));
            ASSERT_EQ(got->width, want->width);
            ASSERT_EQ(got->height, want->height);
            ASSERT_EQ(got->bits_per_pixel, want->bits_per_pixel);
            EXPECT_EQ(got->palette_count, want->palette_count);
            EXPECT_EQ(std::memcmp(got->palette, want->palette, 3 * got->palette_count), 0);
            EXPECT_EQ(got->damaged != 0, int(i) == c.cut);
            // A cut page's whole rows are the good page's; the rest is gone.
            const uint64_t rows = int(i) == c.cut ? got->rows_whole : uint32_t(got->height);
            EXPECT_GT(rows, 0u);
            EXPECT_EQ(std::memcmp(got->pixels, want->pixels, size_t(rows * got->stride)), 0);
        }
        char* check = qxpcx_check(repaired.c_str());
        ASSERT_NE(check, nullptr);
        EXPECT_EQ(std::string(check).rfind(c.cut < 0 ? "{\"whole\": true" : "{\"whole\": false", 0),
                  0u)
            << check;
        std::free(check);
    }
}

// What the report says of each entry and page, and the files that are not
// repaired: a PCX file, a file of no page, an output that is the input.
TEST_F(Repair, TheReportNamesWhatWasKeptAndDropped) {
    Bytes b = good();
    put32(b, 8, 0xFFFFFF00u);
    put32(b, 20, 1);  // the terminator's bit
    const std::string damaged = write("d.dcx", b);
    qxpcx_repair_report* report = nullptr;
    ASSERT_EQ(qxpcx_repair(damaged.c_str(), nullptr, 0, &report), QXPCX_OK);
    std::vector<std::string> lines;
    for (uint32_t i = 0; i < qxpcx_repair_items(report); ++i) {
        qxpcx_repair_item item;
        ASSERT_EQ(qxpcx_repair_item_at(report, i, &item), QXPCX_OK);
        lines.push_back(std::to_string(item.kind) + " " + std::to_string(item.page) + " " +
                        std::to_string(item.entry) + " " + std::to_string(item.slot) + " " +
                        std::to_string(item.offset) + ": " + qxpcx_repair_words(report, i));
    }
    qxpcx_repair_item past;
    EXPECT_EQ(qxpcx_repair_item_at(report, qxpcx_repair_items(report), &past), QXPCX_E_ARGUMENT);
    qxpcx_repair_free(report);
    const std::string o = std::to_string(offsetOf(0)), size = std::to_string(b.size());
    // Two entries lost and one page found: it takes neither's place.
    const std::vector<std::string> expected = {
        "1 1 1 0 " + o + ": ",
        "1 2 3 0 " + std::to_string(offsetOf(2)) + ": ",
        "1 3 4 0 " + std::to_string(offsetOf(3)) + ": ",
        "2 0 2 0 4294967040: its offset 4294967040 is past the end of the file (" + size +
            " bytes)",
        "2 0 5 0 1: its offset 1 lies inside the directory",
        "3 0 0 0 " + std::to_string(offsetOf(1)) + ": ",
    };
    EXPECT_EQ(lines, expected);

    // A page's own damage is none of the directory's: the page is kept, and
    // said to be damaged.
    Bytes shortRows = good();
    fixtures::put16(shortRows, offsetOf(1) + 66, 1);
    const std::string rows = write("r.dcx", shortRows);
    ASSERT_EQ(qxpcx_repair(rows.c_str(), nullptr, 0, &report), QXPCX_OK);
    std::vector<uint32_t> whole;
    for (uint32_t i = 0; i < qxpcx_repair_items(report); ++i) {
        qxpcx_repair_item item;
        qxpcx_repair_item_at(report, i, &item);
        whole.push_back(item.kind == QXPCX_REPAIR_KEPT ? item.whole : 9);
    }
    EXPECT_EQ(whole, (std::vector<uint32_t>{1, 0, 1, 1}));
    EXPECT_EQ(std::string(qxpcx_repair_words(report, 1)).rfind("PlaneBytesPerLine 1 is short", 0),
              0u)
        << qxpcx_repair_words(report, 1);
    qxpcx_repair_free(report);

    // The words read from page 1's header as entries are no entries.
    const std::string unended = write("n.dcx", noTerminator());
    ASSERT_EQ(qxpcx_repair(unended.c_str(), nullptr, 0, &report), QXPCX_OK);
    std::vector<std::string> dropped;
    for (uint32_t i = 0; i < qxpcx_repair_items(report); ++i) {
        qxpcx_repair_item item;
        qxpcx_repair_item_at(report, i, &item);
        if (item.kind != QXPCX_REPAIR_KEPT)
            dropped.push_back(std::to_string(item.entry) + ": " + qxpcx_repair_words(report, i));
    }
    qxpcx_repair_free(report);
    EXPECT_EQ(dropped, std::vector<std::string>{
                           "5: the word is page data: no 0 word ends the list before the pages"});

    const std::string pcx = write("p.pcx", pages()[0]);
    const std::string junk = write("j.dcx", Bytes(9000, 0x0A));
    for (const auto& [file, result] :
         {std::pair{pcx, QXPCX_NOT_MULTIPAGE}, std::pair{junk, QXPCX_BAD_FORMAT}}) {
        EXPECT_EQ(qxpcx_repair(file.c_str(), nullptr, 0, &report), result) << file;
        EXPECT_EQ(report, nullptr);
    }
    EXPECT_EQ(qxpcx_repair(damaged.c_str(), damaged.c_str(), 0, &report), QXPCX_E_ARGUMENT);
    EXPECT_EQ(fixtures::fileBytes(damaged), b);
    EXPECT_EQ(qxpcx_repair(damaged.c_str(), nullptr, 4, &report), QXPCX_E_ARGUMENT);
}

}  // namespace
