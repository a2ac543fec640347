// One verdict per page: every (planes, bits) pair through describe, each
// load, the palette and qxpcx_check; damage as a load's status, strict and
// salvaged; the pixel budget and its parser.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "embed/qxpcx_embed.hpp"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

using fixtures::Bytes;

class Pages : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        dir = fixtures::makeTempDir("qxpcx-pages");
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

// A page of `planes` planes of `bits` bits, width x height, every plane-row
// coded, with a 256-colour trailer when its plane product is 8.
Bytes page(int planes, int bits, int width, int height, bool trailer = true) {
    const int bytesPerLine = (width * bits + 7) / 8;
    Bytes out =
        fixtures::Header().size(width, height).depth(bits, planes).stride(bytesPerLine).bytes();
    for (int y = 0; y < height; ++y)
        for (int p = 0; p < planes; ++p) {
            Bytes row(static_cast<size_t>(bytesPerLine), 0);
            for (int i = 0; i < bytesPerLine; ++i) row[size_t(i)] = uint8_t(17 * y + 5 * p + i);
            const Bytes coded = fixtures::rle(row);
            out.insert(out.end(), coded.begin(), coded.end());
        }
    if (trailer && planes * bits == 8) {
        const Bytes t = fixtures::trailer([](int i) { return uint32_t(i) * 0x010101u; });
        out.insert(out.end(), t.begin(), t.end());
    }
    return out;
}

std::string checked(const std::string& path) {
    char* text = qxpcx_check(path.c_str());
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

struct Collect {
    uint32_t rows = 0;
};
int countRow(void* user, uint32_t, const uint8_t*, uint32_t) {
    ++static_cast<Collect*>(user)->rows;
    return 0;
}

// Page 1 of a DCX file as each (planes, bits) pair makes it, page 2 a plain
// 1-bit page: the format's layouts load as described at their depth; every
// other pair is described as what it is and refused by each call alike, while
// the file's other page loads.
TEST_F(Pages, EveryLayoutGetsOneVerdictFromEveryCall) {
    struct Case {
        int planes, bits;
        bool known;
        int32_t bitsPerPixel;  // as described: the depth, or planes x bits
    } const cases[] = {
        {1, 1, true, 1},    {1, 2, true, 4},  {1, 4, true, 4},  {1, 8, true, 8},  {2, 1, true, 4},
        {3, 1, true, 4},    {4, 1, true, 4},  {3, 8, true, 24}, {4, 8, true, 24}, {2, 8, false, 16},
        {4, 2, false, 8},   {8, 1, false, 8}, {1, 3, false, 3}, {2, 2, false, 4}, {3, 2, false, 6},
        {1, 24, false, 24}, {5, 1, false, 5}, {2, 4, false, 8},
    };
    constexpr int kWidth = 13, kHeight = 3;
    for (const Case& c : cases) {
        const std::string what =
            std::to_string(c.planes) + " planes of " + std::to_string(c.bits) + " bits";
        const std::string path =
            write("layout.dcx",
                  fixtures::dcx({page(c.planes, c.bits, kWidth, kHeight), page(1, 1, 9, 2)}));
        qxpcx::File file(path);
        ASSERT_EQ(file.pageCount(), 2u) << what;
        const qxpcx_result want = c.known ? QXPCX_OK : QXPCX_BAD_FORMAT;

        qxpcx_page_info info{};
        EXPECT_EQ(qxpcx_describe(file.get(), 1, &info), want) << what;
        EXPECT_EQ(info.width, kWidth) << what;
        EXPECT_EQ(info.height, kHeight) << what;
        EXPECT_EQ(info.planes, c.planes) << what;
        EXPECT_EQ(info.bits_per_plane, c.bits) << what;
        EXPECT_EQ(info.bits_per_pixel, c.bitsPerPixel) << what;
        if (!c.known) {
            const std::string reason = qxpcx_edit_reason();
            EXPECT_EQ(reason.rfind(path + ": page 1: " + std::to_string(c.planes) + " plane", 0),
                      0u)
                << reason;
            EXPECT_NE(reason.find(" is no PCX layout"), std::string::npos) << reason;
        }

        for (uint32_t layout : {uint32_t{QXPCX_LAYOUT_NATIVE}, uint32_t{QXPCX_LAYOUT_RGB8},
                                QXPCX_LAYOUT_NATIVE | QXPCX_LOAD_SALVAGE}) {
            const std::string how = what + " layout " + std::to_string(layout);
            qxpcx_image* image = nullptr;
            EXPECT_EQ(qxpcx_load_image(file.get(), 1, layout, &image), want) << how;
            if (c.known) {
                ASSERT_NE(image, nullptr) << how;
                if (layout != QXPCX_LAYOUT_RGB8) {
                    EXPECT_EQ(image->bits_per_pixel, info.bits_per_pixel) << how;
                }
                EXPECT_EQ(image->damaged, 0u) << how;
                EXPECT_EQ(image->rows_whole, uint32_t(kHeight)) << how;
            } else {
                EXPECT_EQ(image, nullptr) << how;
            }
            qxpcx_image_free(image);

            uint32_t stride = 0;
            uint64_t size = 0;
            EXPECT_EQ(qxpcx_load_size(file.get(), 1, layout, &stride, &size), want) << how;
            std::vector<uint8_t> buffer(size_t(c.known ? size : 64));
            qxpcx_image into{};
            EXPECT_EQ(qxpcx_load(file.get(), 1, layout, buffer.data(), buffer.size(), 0, &into),
                      want)
                << how;
            if (c.known) {
                EXPECT_EQ(into.stride, stride) << how;
            }
        }
        Collect rows;
        qxpcx_image described{};
        EXPECT_EQ(qxpcx_load_rows(file.get(), 1, countRow, &rows, &described), want) << what;
        EXPECT_EQ(rows.rows, c.known ? uint32_t(kHeight) : 0u) << what;
        if (c.known) {
            EXPECT_EQ(described.bits_per_pixel, info.bits_per_pixel) << what;
        }
        uint8_t rgb[768];
        uint32_t count = 0;
        EXPECT_EQ(qxpcx_palette(file.get(), 1, rgb, &count), want) << what;

        const std::string report = checked(path);
        EXPECT_NE(report.find(c.known ? "{\"page\": 1, \"whole\": true"
                                      : "{\"page\": 1, \"whole\": false"),
                  std::string::npos)
            << what << ": " << report;
        // The file's other page is not held up by the first.
        EXPECT_EQ(file.load(2)->bits_per_pixel, 1) << what;
    }
}

// A page whose data end in its second row of 18000 (and an 8-bit page
// without its trailer) is damaged: refused by every strict load, with the
// page and the row in the reason, and loaded by QXPCX_LOAD_SALVAGE as far as
// its data go, the load saying so.
TEST_F(Pages, DamageIsTheLoadsStatus) {
    constexpr int kWidth = 16, kRows = 18000;
    Bytes cut = fixtures::Header().size(kWidth, kRows).depth(1, 1).stride(2).bytes();
    for (const Bytes& row : {Bytes{0xF0, 0x0F}, Bytes{0xAA}}) {
        const Bytes coded = fixtures::rle(row);
        cut.insert(cut.end(), coded.begin(), coded.end());
    }
    const std::string path = write("cut.dcx", fixtures::dcx({page(1, 1, 8, 2), cut}));
    qxpcx::File file(path);
    const std::string reason = path + ": page 2: the data ends in row 2 of 18000";

    qxpcx_image* image = nullptr;
    EXPECT_EQ(qxpcx_load_image(file.get(), 2, QXPCX_LAYOUT_NATIVE, &image), QXPCX_E_DAMAGED);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(qxpcx_edit_reason(), reason);
    uint32_t stride = 0;
    uint64_t size = 0;
    EXPECT_EQ(qxpcx_load_size(file.get(), 2, QXPCX_LAYOUT_RGB8, &stride, &size), QXPCX_E_DAMAGED);
    std::vector<uint8_t> buffer(size_t(kWidth) * kRows * 3);
    EXPECT_EQ(
        qxpcx_load(file.get(), 2, QXPCX_LAYOUT_RGB8, buffer.data(), buffer.size(), 0, nullptr),
        QXPCX_E_DAMAGED);
    Collect rows;
    EXPECT_EQ(qxpcx_load_rows(file.get(), 2, countRow, &rows, nullptr), QXPCX_E_DAMAGED);
    EXPECT_EQ(rows.rows, 0u);
    EXPECT_EQ(qxpcx_edit_reason(), reason);
    EXPECT_EQ(qxpcx_load_rows_ex(file.get(), 2, 0x1, countRow, &rows, nullptr), QXPCX_E_ARGUMENT);

    ASSERT_EQ(qxpcx_load_image(file.get(), 2, QXPCX_LAYOUT_NATIVE | QXPCX_LOAD_SALVAGE, &image),
              QXPCX_OK);
    EXPECT_EQ(image->damaged, 1u);
    EXPECT_EQ(image->rows_whole, 1u);
    EXPECT_EQ(image->height, kRows);
    EXPECT_EQ(image->pixels[0], 0xF0);
    EXPECT_EQ(image->pixels[1], 0x0F);
    EXPECT_EQ(image->pixels[image->stride], 0);  // the cut row is blank, as the rest
    EXPECT_EQ(image->pixels[size_t(kRows - 1) * image->stride], 0);
    qxpcx_image_free(image);
    qxpcx_image into{};
    ASSERT_EQ(qxpcx_load(file.get(), 2, QXPCX_LAYOUT_RGB8 | QXPCX_LOAD_SALVAGE, buffer.data(),
                         buffer.size(), 0, &into),
              QXPCX_OK);
    EXPECT_EQ(into.damaged, 1u);
    EXPECT_EQ(into.rows_whole, 1u);
    qxpcx_image streamed{};
    EXPECT_EQ(qxpcx_load_rows_ex(file.get(), 2, QXPCX_LOAD_SALVAGE, countRow, &rows, &streamed),
              QXPCX_OK);
    EXPECT_EQ(rows.rows, uint32_t(kRows));
    EXPECT_EQ(streamed.damaged, 1u);
    EXPECT_EQ(streamed.rows_whole, 1u);
    // The whole page beside it.
    ASSERT_EQ(qxpcx_load_image(file.get(), 1, QXPCX_LAYOUT_NATIVE, &image), QXPCX_OK);
    EXPECT_EQ(image->damaged, 0u);
    EXPECT_EQ(image->rows_whole, 2u);
    qxpcx_image_free(image);

    // An 8-bit page without its trailer: every row whole, the palette a grey ramp.
    qxpcx::File grey(write("grey.pcx", page(1, 8, 5, 4, /*trailer=*/false)));
    EXPECT_EQ(qxpcx_load_image(grey.get(), 1, QXPCX_LAYOUT_NATIVE, &image), QXPCX_E_DAMAGED);
    EXPECT_NE(
        std::string(qxpcx_edit_reason()).find("page 1: the 256-colour palette trailer is missing"),
        std::string::npos);
    ASSERT_EQ(qxpcx_load_image(grey.get(), 1, QXPCX_LAYOUT_NATIVE | QXPCX_LOAD_SALVAGE, &image),
              QXPCX_OK);
    EXPECT_EQ(image->damaged, 1u);
    EXPECT_EQ(image->rows_whole, 4u);
    EXPECT_EQ(image->palette[3 * 200], 200);
    qxpcx_image_free(image);
    // Described as it is, with the source of its palette.
    EXPECT_EQ(grey.describe(1).palette_source, uint32_t{QXPCX_PALETTE_GREY_RAMP});
}

// A salvaged page's rows past its data are blank in every load and every
// layout, the same as each host shows them: a 24-bit page's plane merge left
// its last whole row in each of them, which the Python package and the
// Pillow plugin passed on while the tool and the page blanked them.
TEST_F(Pages, RowsPastTheDataAreBlankInEveryLoad) {
    constexpr int kWidth = 7, kRows = 9;
    Bytes data = page(3, 8, kWidth, kRows);
    data.resize(data.size() / 2);
    qxpcx::File file(write("cut.pcx", data));
    const uint32_t layouts[] = {QXPCX_LAYOUT_NATIVE, QXPCX_LAYOUT_RGB8, QXPCX_LAYOUT_RGBA8};
    for (const uint32_t layout : layouts) {
        SCOPED_TRACE(layout);
        qxpcx_image* image = nullptr;
        ASSERT_EQ(qxpcx_load_image(file.get(), 1, layout | QXPCX_LOAD_SALVAGE, &image), QXPCX_OK);
        ASSERT_EQ(image->damaged, 1u);
        const uint32_t whole = image->rows_whole;
        ASSERT_GT(whole, 0u);
        ASSERT_LT(whole, uint32_t(kRows));
        const size_t bytes = size_t(image->width) * size_t(image->bits_per_pixel / 8);
        for (uint32_t y = whole; y < uint32_t(kRows); ++y)
            for (size_t i = 0; i < bytes; ++i) {
                const uint8_t want = layout == QXPCX_LAYOUT_RGBA8 && i % 4 == 3 ? 255 : 0;
                ASSERT_EQ(image->pixels[y * image->stride + i], want)
                    << "row " << y << ", byte " << i;
            }
        // The same bytes from qxpcx_load, into the caller's buffer.
        std::vector<uint8_t> buffer(size_t(image->size), 0x5A);
        qxpcx_image into{};
        ASSERT_EQ(qxpcx_load(file.get(), 1, layout | QXPCX_LOAD_SALVAGE, buffer.data(),
                             buffer.size(), image->stride, &into),
                  QXPCX_OK);
        EXPECT_EQ(std::memcmp(buffer.data(), image->pixels, buffer.size()), 0);
        if (layout == QXPCX_LAYOUT_NATIVE) {
            // And from the rows handed over one at a time.
            struct Rows {
                std::vector<uint8_t> bytes;
                uint32_t stride;
            } rows{std::vector<uint8_t>(size_t(image->size)), image->stride};
            qxpcx_image streamed{};
            ASSERT_EQ(qxpcx_load_rows_ex(
                          file.get(), 1, QXPCX_LOAD_SALVAGE,
                          [](void* user, uint32_t y, const uint8_t* row, uint32_t n) {
                              Rows& r = *static_cast<Rows*>(user);
                              std::memcpy(&r.bytes[size_t(y) * r.stride], row, n);
                              return 0;
                          },
                          &rows, &streamed),
                      QXPCX_OK);
            EXPECT_EQ(streamed.rows_whole, whole);
            EXPECT_EQ(rows.bytes, std::vector<uint8_t>(image->pixels, image->pixels + image->size));
        }
        qxpcx_image_free(image);
    }
}

// A read that fails is not damage: a file whose name comes to stand for a
// folder after it was opened (reads there fail with EISDIR) is no page cut
// short or of no layout.
TEST_F(Pages, AFailedReadIsNotDamage) {
    const std::string path = write("gone.pcx", page(1, 8, 5, 4));
    qxpcx::File file(path);
    ASSERT_EQ(std::remove(path.c_str()), 0);
    ASSERT_TRUE(std::filesystem::create_directory(path));
    qxpcx_image* image = nullptr;
    const qxpcx_result r = qxpcx_load_image(file.get(), 1, QXPCX_LAYOUT_NATIVE, &image);
    EXPECT_EQ(image, nullptr);
    EXPECT_NE(r, QXPCX_OK);
    EXPECT_NE(r, QXPCX_E_DAMAGED);
    EXPECT_NE(r, QXPCX_BAD_FORMAT);
    if (r == QXPCX_READ_FAILED) {
        EXPECT_EQ(std::string(qxpcx_edit_reason()), path + ": page 1: Is a directory");
    }
}

TEST_F(Pages, ThePixelBudgetRefusesBeforeTheLoad) {
    const std::string path = write("wide.pcx", page(1, 8, 300, 200));
    qxpcx::File file(path);
    EXPECT_EQ(qxpcx_max_pixels(file.get()), uint64_t{QXPCX_DEFAULT_MAX_PIXELS});
    EXPECT_EQ(qxpcx_max_pixels(nullptr), 0u);
    EXPECT_EQ(qxpcx_set_max_pixels(nullptr, 5), QXPCX_E_ARGUMENT);
    for (const uint64_t budget : {uint64_t{0}, uint64_t{60000}, uint64_t{59999}, uint64_t{1}}) {
        ASSERT_EQ(qxpcx_set_max_pixels(file.get(), budget), QXPCX_OK);
        const qxpcx_result want = budget == 0 || budget >= 60000 ? QXPCX_OK : QXPCX_E_LIMIT;
        const std::string what = "budget " + std::to_string(budget);
        qxpcx_image* image = nullptr;
        EXPECT_EQ(qxpcx_load_image(file.get(), 1, QXPCX_LAYOUT_RGBA8 | QXPCX_LOAD_SALVAGE, &image),
                  want)
            << what;
        qxpcx_image_free(image);
        uint32_t stride = 0;
        uint64_t size = 0;
        EXPECT_EQ(qxpcx_load_size(file.get(), 1, QXPCX_LAYOUT_NATIVE, &stride, &size), want)
            << what;
        std::vector<uint8_t> buffer(60000);
        EXPECT_EQ(qxpcx_load(file.get(), 1, QXPCX_LAYOUT_NATIVE, buffer.data(), buffer.size(), 0,
                             nullptr),
                  want)
            << what;
        Collect rows;
        EXPECT_EQ(qxpcx_load_rows(file.get(), 1, countRow, &rows, nullptr), want) << what;
        if (want == QXPCX_E_LIMIT) {
            EXPECT_EQ(rows.rows, 0u) << what;
            EXPECT_EQ(std::string(qxpcx_edit_reason()),
                      path + ": page 1: 300 x 200 is 60000 pixels, above the budget of " +
                          std::to_string(budget));
        }
        // Describing is not loading.
        EXPECT_EQ(file.describe(1).width, 300) << what;
    }
}

TEST(PixelBudget, ParsedAsDecimalDigitsAlone) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t pixels;
    } const cases[] = {
        {"0", true, 0},
        {"67108864", true, 67108864},
        {"007", true, 7},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"99999999999999999999", false, 0},
        {"", false, 0},
        {"-1", false, 0},
        {" -1", false, 0},
        {"+5", false, 0},
        {" 5", false, 0},
        {"5 ", false, 0},
        {"5\n", false, 0},
        {"1e6", false, 0},
        {"0x10", false, 0},
    };
    for (const Case& c : cases) {
        uint64_t pixels = 12345;
        EXPECT_EQ(qxpcx_parse_max_pixels(c.text, &pixels), c.ok ? QXPCX_OK : QXPCX_E_ARGUMENT)
            << "'" << c.text << "'";
        EXPECT_EQ(pixels, c.ok ? c.pixels : 12345u) << "'" << c.text << "'";
    }
    uint64_t pixels = 0;
    EXPECT_EQ(qxpcx_parse_max_pixels(nullptr, &pixels), QXPCX_E_ARGUMENT);
    EXPECT_EQ(qxpcx_parse_max_pixels("5", nullptr), QXPCX_E_ARGUMENT);
}

}  // namespace
