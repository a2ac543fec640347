// The embedding library on real files: the samples loaded in every layout,
// the palette query against the load, saves in every mode read back, and the
// result of each misuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "embed/qxpcx_embed.hpp"
#include "tests/support/temp_dir.h"

namespace {

// These tests drive the library both through its qxpcx:: wrapper and through the plain qxpcx_
// calls, the latter mostly where the returned code itself is under test. Files to read come from
// the sample directory named at build time; the files the tests write go into a temporary
// directory made for each test. The usual path is to build a small image in memory, save it, open
// the result again and compare pixels, palette or page facts with what went in. For the samples,
// one way of reading a page is checked against another.
const std::string kSamples = QXPCX_SAMPLES;

// Each test runs on a fixture object of its own, so file names such as o.pcx can be reused between
// tests without meeting each other's files.
class Embed : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        dir = fixtures::makeTempDir("qxpcx-embed");
        // A fatal failure here makes the framework skip the test body, so no test builds paths
        // from an empty directory name, which would point at the root.
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { fixtures::removeTempDir(dir); }
    std::string path(const std::string& name) const { return dir + "/" + name; }
};

// The colour of pixel x of a NATIVE row, red, green, blue.
std::vector<uint8_t> nativeColour(const qxpcx_image& image, int32_t x, int32_t y) {
    // The cast comes before the product, so that the row offset is computed in size_t and cannot
    // wrap at 32 bits on a large picture.
    const uint8_t* row = image.pixels + size_t(y) * image.stride;
    // A 24-bit row holds the colour itself, three bytes a pixel, and the palette is not consulted.
    if (image.bits_per_pixel == 24) return {row[3 * x], row[3 * x + 1], row[3 * x + 2]};
    // The leftmost pixel sits in the highest bits. At 1 bit, x = 10 is in byte 1, shifted right by
    // 5; at 4 bits, x = 5 is the low half of byte 2 and x = 4 its high half. At 8 bits the byte is
    // the index. The shift binds tighter than the mask, so the mask applies to the shifted value.
    const uint32_t v = image.bits_per_pixel == 1   ? row[x >> 3] >> (7 - (x & 7)) & 1
                       : image.bits_per_pixel == 4 ? row[x >> 1] >> ((x & 1) ? 0 : 4) & 0xF
                                                   : row[x];
    // Palette entries are three bytes each, so index 7 starts at byte 21.
    const uint8_t* c = image.palette + 3 * v;
    return {c[0], c[1], c[2]};
}

TEST_F(Embed, EverySamplePageInEveryLayout) {
    for (const char* name : {"album.dcx", "bars-4bit.pcx", "bars-4planes.pcx", "bilevel-1bit.pcx",
                             "gradient-24bit.pcx", "wheel-8bit.pcx"}) {
        qxpcx::File file(kSamples + "/" + name);
        ASSERT_GE(file.pageCount(), 1u) << name;
        EXPECT_EQ(file.isDcx(), std::string(name).find(".dcx") != std::string::npos) << name;
        // Pages are numbered from 1, so the last valid number equals the page count.
        for (uint32_t p = 1; p <= file.pageCount(); ++p) {
            const std::string where = std::string(name) + " page " + std::to_string(p);
            const qxpcx_page_info info = file.describe(p);
            const qxpcx::Image native = file.load(p);
            const qxpcx::Image rgb = file.load(p, QXPCX_LAYOUT_RGB8);
            const qxpcx::Image rgba = file.load(p, QXPCX_LAYOUT_RGBA8);
            // Width, height and depth are asserted rather than expected, because the loops below
            // index the pixels by them and a mismatch could read outside the buffers.
            ASSERT_EQ(native->width, info.width) << where;
            ASSERT_EQ(native->height, info.height) << where;
            ASSERT_EQ(native->bits_per_pixel, info.bits_per_pixel) << where;
            EXPECT_EQ(native->palette_count, info.palette_count) << where;
            EXPECT_EQ(native->x_dpi, info.x_dpi) << where;
            // The library's own buffers have no padding between rows: a width of 5 gives an RGB8
            // stride of 15.
            EXPECT_EQ(rgb->stride, uint32_t(3 * info.width)) << where;
            EXPECT_EQ(rgba->size, uint64_t(4 * info.width) * uint64_t(info.height)) << where;
            for (int32_t y = 0; y < info.height; ++y)
                for (int32_t x = 0; x < info.width; ++x) {
                    // The native load is the reference. Its colours are worked out by the test's
                    // own unpacking, so the library's conversion to RGB8 and RGBA8 is not checked
                    // against itself.
                    const std::vector<uint8_t> want = nativeColour(*native, x, y);
                    const uint8_t* a = rgb->pixels + size_t(y) * rgb->stride + 3 * size_t(x);
                    const uint8_t* b = rgba->pixels + size_t(y) * rgba->stride + 4 * size_t(x);
                    // An assertion stops the test at the first wrong pixel, instead of reporting
                    // every one of a wrongly decoded page.
                    ASSERT_EQ(std::vector<uint8_t>(a, a + 3), want)
                        << where << " x " << x << " y " << y;
                    // The fourth byte is alpha, and must be 255, fully opaque, at every pixel.
                    ASSERT_EQ(std::vector<uint8_t>(b, b + 4),
                              (std::vector<uint8_t>{want[0], want[1], want[2], 255}))
                        << where << " x " << x << " y " << y;
                }
            // The palette query gives what the load gives.
            uint8_t colours[768] = {};
            // The starting value is deliberately not 0: a page without a palette must have its
            // count set to 0 by the call, and a count left untouched would otherwise pass.
            uint32_t count = 99;
            ASSERT_EQ(qxpcx_palette(file.get(), p, colours, &count), QXPCX_OK) << where;
            // This has to hold before the ranges below are built from count, since colours has
            // room for 256 entries (768 bytes) and no more.
            ASSERT_EQ(count, native->palette_count) << where;
            EXPECT_EQ(std::vector<uint8_t>(colours, colours + 3 * count),
                      std::vector<uint8_t>(native->palette, native->palette + 3 * count))
                << where;
        }
    }
}

// Rows as the module hands them to a row callback, without the library's
// buffers between.
int keepRow(void* user, uint32_t index, const uint8_t* row, uint32_t bytes) {
    // The user pointer is the vector the test passes to qxpcx_load_rows; its type here must match
    // that argument exactly, as nothing checks the cast.
    auto& rows = *static_cast<std::vector<std::vector<uint8_t>>*>(user);
    // Rows must come from 0 upwards with none skipped or repeated, so the next index always equals
    // the number of rows already kept. One out of turn is not stored and gets a nonzero return.
    if (index != rows.size()) return 1;
    // The bytes are copied, so the comparison later does not depend on how long the row pointer
    // stays valid.
    rows.emplace_back(row, row + bytes);
    return 0;
}

// A caller's buffer with room after every row: the load writes each row's
// bytes where the stride puts them, the bytes the module delivered, and
// leaves the room between rows as it was.
TEST_F(Embed, LoadIntoAWiderStrideLeavesThePaddingAndMatchesTheRows) {
    // A nonzero filler shows up padding that was cleared as well as padding that was overwritten
    // with pixels.
    constexpr uint8_t kFill = 0xA5;
    constexpr uint32_t kRoom = 5;
    for (const char* name : {"album.dcx", "bars-4bit.pcx", "bars-4planes.pcx", "bilevel-1bit.pcx",
                             "gradient-24bit.pcx", "wheel-8bit.pcx"}) {
        qxpcx::File file(kSamples + "/" + name);
        for (uint32_t p = 1; p <= file.pageCount(); ++p) {
            const std::string where = std::string(name) + " page " + std::to_string(p);
            std::vector<std::vector<uint8_t>> rows;
            qxpcx_image described{};
            // This runs first because its result gives the height and palette count that both
            // layouts below are measured against.
            ASSERT_EQ(qxpcx_load_rows(file.get(), p, keepRow, &rows, &described), QXPCX_OK)
                << where;
            ASSERT_EQ(rows.size(), size_t(described.height)) << where;
            // Four bytes a pixel: this is the reference for the RGBA8 pass of the loop below,
            // while the NATIVE pass is compared with the callback's rows.
            const qxpcx::Image rgb = file.load(p, QXPCX_LAYOUT_RGBA8);
            for (uint32_t layout : {QXPCX_LAYOUT_NATIVE, QXPCX_LAYOUT_RGBA8}) {
                uint32_t least = 0;
                uint64_t size = 0;
                // The call returns in least the shortest stride the layout allows, which is also
                // the number of meaningful bytes in each row.
                ASSERT_EQ(qxpcx_load_size(file.get(), p, layout, &least, &size), QXPCX_OK);
                const uint32_t stride = least + kRoom;
                // The buffer covers height full strides, so there is padding after the last row
                // too, and that is checked like the rest.
                std::vector<uint8_t> buffer(size_t(stride) * size_t(described.height), kFill);
                qxpcx_image into{};
                ASSERT_EQ(
                    qxpcx_load(file.get(), p, layout, buffer.data(), buffer.size(), stride, &into),
                    QXPCX_OK)
                    << where;
                EXPECT_EQ(into.palette_count, described.palette_count) << where;
                EXPECT_EQ(into.y_dpi, described.y_dpi) << where;
                for (int32_t y = 0; y < described.height; ++y) {
                    const uint8_t* row = buffer.data() + size_t(y) * stride;
                    const std::vector<uint8_t> got(row, row + least);
                    // The two branches have different references: native rows must equal the
                    // callback's bytes, and RGBA8 rows must equal those of the image the library
                    // allocated itself, whose stride need not be the one used here.
                    if (layout == QXPCX_LAYOUT_NATIVE)
                        ASSERT_EQ(got, rows[size_t(y)]) << where << " row " << y;
                    else
                        ASSERT_EQ(got,
                                  std::vector<uint8_t>(rgb->pixels + size_t(y) * rgb->stride,
                                                       rgb->pixels + size_t(y + 1) * rgb->stride))
                            << where << " row " << y;
                    ASSERT_EQ(std::vector<uint8_t>(row + least, row + stride),
                              std::vector<uint8_t>(kRoom, kFill))
                        << where << " row " << y;
                }
            }
        }
    }
}

// A picture whose pixels show which one it is: its width.
qxpcx_image picture(int32_t width, int32_t bits, std::vector<uint8_t>& pixels) {
    // The image only borrows its pixels from the caller's vector. That vector must outlive the
    // image and must not be resized while the image is in use; calling this again with the same
    // vector rewrites the bytes under any earlier image.
    qxpcx_image image{};
    image.width = width;
    image.height = 5;
    // At 24 bits the picture is direct colour without a palette; at the other depths it holds
    // palette indexes in the native layout.
    image.layout = bits == 24 ? QXPCX_LAYOUT_RGB8 : QXPCX_LAYOUT_NATIVE;
    image.bits_per_pixel = bits;
    // Bits are rounded up to whole bytes: width 13 takes 2 bytes at 1 bit, 7 at 4 bits and 39 at
    // 24 bits.
    image.stride = uint32_t((width * bits + 7) / 8);
    image.palette_count = bits == 24 ? 0 : 1u << bits;
    // The green value, 255 - i, differs for each of at most 256 entries, so no two colours are
    // equal and a misplaced entry shows. Red and blue wrap at 256: entry 7 is 3, 248, 77.
    for (uint32_t i = 0; i < image.palette_count; ++i) {
        image.palette[3 * i] = uint8_t(i * 37);
        image.palette[3 * i + 1] = uint8_t(255 - i);
        image.palette[3 * i + 2] = uint8_t(i * 11);
    }
    pixels.resize(size_t(image.stride) * 5);
    // The step of 29 is odd, so the byte values wrap at 256 but repeat only after 256 bytes, and
    // neighbouring rows or bytes that change places are noticed.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 29 + 7);
    // Padding bits of 1- and 4-bit rows are not part of the picture.
    if (bits < 8 && (width * bits) % 8)
        for (int y = 0; y < 5; ++y)
            pixels[size_t(y + 1) * image.stride - 1] &= uint8_t(0xFF << (8 - (width * bits) % 8));
    // The pointer is taken after the resize, which may move the vector's storage.
    image.pixels = pixels.data();
    image.size = pixels.size();
    return image;
}

// The widths give rows that end inside a byte as well as on its edge, and both odd and even
// strides: at 4 bits, for example, 1, 2, 4 and 7 bytes.
TEST_F(Embed, SavesAtEveryDepthAndReadsBackExactly) {
    for (int32_t bits : {1, 4, 8, 24})
        for (int32_t width : {1, 3, 8, 13}) {
            std::vector<uint8_t> pixels;
            const qxpcx_image image = picture(width, bits, pixels);
            const std::string out =
                path("d" + std::to_string(bits) + "w" + std::to_string(width) + ".pcx");
            // A depth argument of 0 leaves the choice to the image's own bits_per_pixel.
            qxpcx::save(out, image, 0);
            qxpcx::File back(out);
            const qxpcx::Image got = back.load(1);
            ASSERT_EQ(got->bits_per_pixel, bits);
            ASSERT_EQ(got->stride, image.stride);
            // The vector comparison covers length as well as content, so a buffer with extra or
            // missing bytes fails too.
            EXPECT_EQ(std::vector<uint8_t>(got->pixels, got->pixels + got->size), pixels)
                << bits << " bits, width " << width;
            // At 24 bits the saved picture has no palette, and the loaded one must have none
            // either: an empty range against an empty range.
            EXPECT_EQ(std::vector<uint8_t>(got->palette, got->palette + 3 * got->palette_count),
                      std::vector<uint8_t>(image.palette, image.palette + 3 * image.palette_count));
            // picture() leaves the resolution at 0, which is saved as 72.
            EXPECT_EQ(got->x_dpi, 72);
        }
}

// A picture of colours saves at the depth its bits_per_pixel names when no
// `bits` is given (the colours quantized, as at that `bits`), at 24 for 24,
// 32 or 0, at `bits` whatever it names; any other bits_per_pixel is refused.
TEST_F(Embed, ColourPicturesSaveAtTheDepthTheyName) {
    // The buffer is sized for the larger layout, 6 by 5 pixels of four bytes, 120 in all. The RGB8
    // cases use the first 90.
    std::vector<uint8_t> rgb(6 * 5 * 4);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 53 + 11);
    // ownBits goes into the image and bits is the argument to the save. A valid argument wins over
    // a valid own depth, as in 24 with 4, which saves at 4. It does not rescue an invalid own
    // depth: 2 with 8 is still refused.
    const struct {
        uint32_t layout;
        int32_t ownBits, bits, saved;  // saved 0: refused
    } cases[] = {
        {QXPCX_LAYOUT_RGB8, 24, 0, 24}, {QXPCX_LAYOUT_RGB8, 0, 0, 24},
        {QXPCX_LAYOUT_RGB8, 8, 0, 8},   {QXPCX_LAYOUT_RGB8, 4, 0, 4},
        {QXPCX_LAYOUT_RGBA8, 1, 0, 1},  {QXPCX_LAYOUT_RGBA8, 32, 0, 24},
        {QXPCX_LAYOUT_RGB8, 8, 24, 24}, {QXPCX_LAYOUT_RGB8, 24, 4, 4},
        {QXPCX_LAYOUT_RGB8, 16, 0, 0},  {QXPCX_LAYOUT_RGBA8, 2, 8, 0},
        {QXPCX_LAYOUT_RGB8, -24, 0, 0},
    };
    for (const auto& c : cases) {
        qxpcx_image image{};
        image.width = 6;
        image.height = 5;
        image.layout = c.layout;
        image.bits_per_pixel = c.ownBits;
        image.stride = c.layout == QXPCX_LAYOUT_RGB8 ? 18 : 24;
        image.pixels = rgb.data();
        // For RGB8 this is more than the rows need, 120 against 90, and the save must accept a
        // size that is larger than required.
        image.size = rgb.size();
        const std::string out = path("own.pcx");
        // The cases share one file name. Removing the previous result means a save that wrote
        // nothing cannot pass on an older file. For the first case there is nothing to remove, and
        // the return value is ignored.
        std::remove(out.c_str());
        const qxpcx_result r = qxpcx_save(out.c_str(), &image, c.bits, QXPCX_SAVE_NEW, 0);
        // The trace attaches the three inputs to any failure in the rest of this round, since the
        // loop alone would not say which case failed.
        SCOPED_TRACE(std::to_string(c.layout) + ", " + std::to_string(c.ownBits) + ", " +
                     std::to_string(c.bits));
        if (c.saved == 0) {
            EXPECT_EQ(r, QXPCX_E_ARGUMENT);
            // A refused save leaves no file to describe, as the old one was removed above.
            continue;
        }
        ASSERT_EQ(r, QXPCX_OK);
        EXPECT_EQ(qxpcx::File(out).describe(1).bits_per_pixel, c.saved);
    }
}

// A resolution the header's 16 bits cannot hold is saved as the most it
// holds, not wrapped to a negative number; none (0 or below) as 72.
TEST_F(Embed, ResolutionsPastTheHeadersRangeAreSavedAsItsLimit) {
    // The two axes are limited independently, as the last case shows. 32768 is the first value
    // past a signed 16-bit field and would wrap to -32768; 65536 + 96 would turn into a plausible
    // 96 if only its low 16 bits were kept.
    const struct {
        int32_t x, y, savedX, savedY;
    } cases[] = {
        {0, -5, 72, 72},
        {32767, 32768, 32767, 32767},
        {100000, 65536 + 96, 32767, 32767},
        {INT32_MIN, INT32_MAX, 72, 32767},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> pixels;
        qxpcx_image image = picture(3, 8, pixels);
        image.x_dpi = c.x;
        image.y_dpi = c.y;
        qxpcx::save(path("dpi.pcx"), image, 0);
        const qxpcx_page_info info = qxpcx::File(path("dpi.pcx")).describe(1);
        EXPECT_EQ(info.x_dpi, c.savedX) << c.x;
        EXPECT_EQ(info.y_dpi, c.savedY) << c.y;
    }
}

// One open file used from many threads at once: each describe and load
// reads its own page, though the pages' headers are read through one handle.
TEST_F(Embed, OneOpenFileServesManyThreadsAtOnce) {
    qxpcx::File album(kSamples + "/album.dcx");
    const uint32_t pages = album.pageCount();
    // The expected facts and pixels are collected on one thread, before the others start;
    // afterwards these vectors are only read, so they need no lock.
    std::vector<qxpcx_page_info> infos;
    std::vector<std::vector<uint8_t>> rows;
    for (uint32_t p = 1; p <= pages; ++p) {
        infos.push_back(album.describe(p));
        const qxpcx::Image image = album.load(p);
        rows.emplace_back(image->pixels, image->pixels + image->size);
    }
    // The threads only count mismatches, and the main thread checks the total once they have
    // finished.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // The thread number is captured by value because the loop variable changes while the threads
    // run. The rest is captured by reference, which holds because the threads are joined before
    // those locals go away.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                // Each thread starts at a different offset and cycles through the pages. With
                // three pages, thread 2 asks for page 3, then 1, then 2, while thread 1 is one
                // page behind.
                const uint32_t p = uint32_t((t + i) % int(pages)) + 1;
                qxpcx_page_info info{};
                qxpcx_image* image = nullptr;
                // The order of the conditions matters: evaluation stops at the first that is true,
                // so image is dereferenced only after its load returned QXPCX_OK.
                if (qxpcx_describe(album.get(), p, &info) != QXPCX_OK ||
                    info.width != infos[p - 1].width || info.height != infos[p - 1].height ||
                    qxpcx_load_image(album.get(), p, QXPCX_LAYOUT_NATIVE, &image) != QXPCX_OK ||
                    std::vector<uint8_t>(image->pixels, image->pixels + image->size) != rows[p - 1])
                    ++wrong;
                qxpcx_image_free(image);
            }
        });
    // Joining comes before the count is read, and is required in any case: destroying a thread
    // that is still joinable ends the program.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The widths identify the pages: {10}, then {10, 20} after the append, {30, 10, 20} after the
// insert at 1, and {30, 40, 20} after the replacement of page 2. The pages also differ in depth,
// so one file holds 24-, 4- and 8-bit pages together.
TEST_F(Embed, PagesAppendedInsertedReplacedAndDeleted) {
    const std::string dcx = path("pages.dcx");
    std::vector<uint8_t> a, b, c, d;
    qxpcx::save(dcx, picture(10, 8, a), 0);
    qxpcx::save(dcx, picture(20, 8, b), 0, QXPCX_SAVE_APPEND);
    qxpcx::save(dcx, picture(30, 24, c), 0, QXPCX_SAVE_INSERT, 1);
    qxpcx::save(dcx, picture(40, 4, d), 0, QXPCX_SAVE_REPLACE, 2);
    // The file is opened anew at each call, so the widths come from what the edits left on disk
    // and not from a handle opened earlier.
    auto widths = [&] {
        qxpcx::File f(dcx);
        std::vector<int32_t> w;
        for (uint32_t p = 1; p <= f.pageCount(); ++p) w.push_back(f.describe(p).width);
        return w;
    };
    EXPECT_EQ(widths(), (std::vector<int32_t>{30, 40, 20}));
    // Deleting page 1 leaves {40, 20}, and deleting the last then leaves {40}. The third attempt
    // must throw, and the widths are read again afterwards to show that the refusal changed
    // nothing.
    qxpcx::deletePage(dcx, 1);
    qxpcx::deletePage(dcx, QXPCX_LAST_PAGE);
    EXPECT_THROW(qxpcx::deletePage(dcx, 1), qxpcx::Error) << "a one-page file keeps its page";
    EXPECT_EQ(widths(), (std::vector<int32_t>{40}));
}

// The page before a replaced page's unlisted bytes: its own trailer, right
// after its data, named as such and handed over by the palette query.
TEST_F(Embed, PaletteSourceOfAPageBeforeUnlistedBytes) {
    const std::string dcx = path("a.dcx");
    qxpcx::File wheel(kSamples + "/wheel-8bit.pcx");
    const qxpcx::Image own = wheel.load(1);
    // The directory is fresh, so this append finds no file and has to start one; the page count
    // checked below confirms that it did.
    qxpcx::save(dcx, *own, 8, QXPCX_SAVE_APPEND);
    // The temporary file and image live until the end of the whole statement, so the dereferenced
    // image is valid throughout the save.
    qxpcx::save(dcx, *qxpcx::File(kSamples + "/bilevel-1bit.pcx").load(1), 1, QXPCX_SAVE_APPEND);
    qxpcx::save(dcx, *qxpcx::File(kSamples + "/bars-4bit.pcx").load(1), 4, QXPCX_SAVE_REPLACE, 2);
    qxpcx::File file(dcx);
    ASSERT_EQ(file.pageCount(), 2u);
    const qxpcx_page_info first = file.describe(1);
    // The same picture gives two answers: TRAILER_AFTER_DATA here, and plain TRAILER in its own
    // single-page file, checked on the next line.
    EXPECT_EQ(first.palette_source, uint32_t(QXPCX_PALETTE_TRAILER_AFTER_DATA));
    EXPECT_EQ(wheel.describe(1).palette_source, uint32_t(QXPCX_PALETTE_TRAILER));
    EXPECT_EQ(file.describe(2).palette_source, uint32_t(QXPCX_PALETTE_HEADER_16));
    EXPECT_LT(first.page_offset, first.page_end);
    uint8_t colours[768];
    uint32_t count = 0;
    ASSERT_EQ(qxpcx_palette(file.get(), 1, colours, &count), QXPCX_OK);
    ASSERT_EQ(count, 256u);
    EXPECT_EQ(std::vector<uint8_t>(colours, colours + 768),
              std::vector<uint8_t>(own->palette, own->palette + 768));
}

// The coded data of a single-page file end where the file does, or where its
// 256-colour trailer begins; a file cut short ends them early.
TEST_F(Embed, DataExtentOfEveryPcxSample) {
    for (const char* name : {"bars-4bit.pcx", "bars-4planes.pcx", "bilevel-1bit.pcx",
                             "gradient-24bit.pcx", "wheel-8bit.pcx"}) {
        const std::string sample = kSamples + "/" + name;
        // The stream is opened at its end, so the read position is the file's size.
        std::ifstream in(sample, std::ios::binary | std::ios::ate);
        const uint64_t size = uint64_t(in.tellg());
        qxpcx::File file(sample);
        // A PCX 256-colour trailer is 769 bytes: one marker byte and 256 entries of three.
        const uint64_t trailer = file.describe(1).bits_per_pixel == 8 ? 769 : 0;
        uint64_t start = 0, end = 0;
        // The start value is neither 0 nor 1, so a result that was never written cannot pass for
        // an answer.
        int32_t complete = -1;
        ASSERT_EQ(qxpcx_data_extent(file.get(), 1, &start, &end, &complete), QXPCX_OK) << name;
        // The coded data follow the PCX header, which is 128 bytes long.
        EXPECT_EQ(start, 128u) << name;
        EXPECT_EQ(end, size - trailer) << name;
        EXPECT_EQ(complete, 1) << name;
    }
    std::string bytes;
    {
        std::ifstream in(kSamples + "/gradient-24bit.pcx", std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The temporary stream is flushed and closed at the end of this statement, before the file is
    // opened below. The 500 bytes kept are the 128-byte header and 372 bytes of coded data.
    std::ofstream(path("short.pcx"), std::ios::binary) << bytes.substr(0, 500);
    qxpcx::File cut(path("short.pcx"));
    uint64_t start = 0, end = 0;
    int32_t complete = -1;
    ASSERT_EQ(qxpcx_data_extent(cut.get(), 1, &start, &end, &complete), QXPCX_OK);
    EXPECT_EQ(end, 500u);
    EXPECT_EQ(complete, 0);
}

TEST_F(Embed, EachMisuseHasItsResult) {
    std::ofstream(path("text.pcx")) << "not a picture\n";
    // The handle starts null and must still be null after the four failed opens below.
    qxpcx_file* f = nullptr;
    EXPECT_EQ(qxpcx_open(path("missing.pcx").c_str(), &f), QXPCX_E_NO_FILE);
    EXPECT_EQ(qxpcx_open(dir.c_str(), &f), QXPCX_E_NO_FILE);
    EXPECT_EQ(qxpcx_open(path("text.pcx").c_str(), &f), QXPCX_NOT_RECOGNISED);
    EXPECT_EQ(qxpcx_open(nullptr, &f), QXPCX_E_ARGUMENT);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(qxpcx_sniff(path("text.pcx").c_str()), QXPCX_KIND_OTHER);
    EXPECT_EQ(qxpcx_sniff((kSamples + "/album.dcx").c_str()), QXPCX_KIND_DCX);
    EXPECT_EQ(qxpcx_sniff((kSamples + "/wheel-8bit.pcx").c_str()), QXPCX_KIND_PCX);

    // Two handles are opened on the same file and one is closed. The calls below go through the
    // other, so closing one must not disturb it.
    ASSERT_EQ(qxpcx_open((kSamples + "/wheel-8bit.pcx").c_str(), &f), QXPCX_OK);
    qxpcx::File owner(kSamples + "/wheel-8bit.pcx");
    qxpcx_close(f);
    qxpcx_page_info info;
    qxpcx_image* image = nullptr;
    uint32_t stride = 0;
    uint64_t size = 0;
    // The file has one page, so 0 and 2 are the numbers just outside the valid range on either
    // side.
    EXPECT_EQ(qxpcx_describe(owner.get(), 0, &info), QXPCX_E_NO_SUCH_PAGE);
    EXPECT_EQ(qxpcx_describe(owner.get(), 2, &info), QXPCX_E_NO_SUCH_PAGE);
    EXPECT_EQ(qxpcx_describe(nullptr, 1, &info), QXPCX_E_ARGUMENT);
    EXPECT_EQ(qxpcx_load_image(owner.get(), 1, 7, &image), QXPCX_E_ARGUMENT);
    ASSERT_EQ(qxpcx_load_size(owner.get(), 1, QXPCX_LAYOUT_RGB8, &stride, &size), QXPCX_OK);
    EXPECT_EQ(size, uint64_t(stride) * uint64_t(owner.describe(1).height));
    // There are 16 spare bytes for every row, for the wide-stride load further down. The refusals
    // before it are therefore caused by the arguments and not by the real size of the buffer.
    std::vector<uint8_t> buffer(size_t(stride + 16) * size_t(owner.describe(1).height));
    // The size passed is one byte less than qxpcx_load_size asked for, and that is what counts,
    // although the buffer itself is larger.
    EXPECT_EQ(
        qxpcx_load(owner.get(), 1, QXPCX_LAYOUT_RGB8, buffer.data(), size_t(size) - 1, 0, nullptr),
        QXPCX_E_BUFFER);
    // Here the size is ample, but rows one byte closer together than their length would overlap.
    EXPECT_EQ(qxpcx_load(owner.get(), 1, QXPCX_LAYOUT_RGB8, buffer.data(), buffer.size(),
                         stride - 1, nullptr),
              QXPCX_E_BUFFER);
    qxpcx_image into{};
    ASSERT_EQ(qxpcx_load(owner.get(), 1, QXPCX_LAYOUT_RGB8, buffer.data(), buffer.size(),
                         stride + 16, &into),
              QXPCX_OK);
    // The description reports the stride the caller chose, and its pixels point into the caller's
    // own buffer.
    EXPECT_EQ(into.stride, stride + 16);
    EXPECT_EQ(into.pixels, buffer.data());
    // A refused edit still journals and rolls back, which touches the file:
    // a copy, not the sample that tests beside this one hold open.
    {
        std::ifstream in(kSamples + "/wheel-8bit.pcx", std::ios::binary);
        std::ofstream(path("wheel.pcx"), std::ios::binary) << in.rdbuf();
    }
    EXPECT_EQ(qxpcx_delete_page(path("wheel.pcx").c_str(), 1), QXPCX_NOT_MULTIPAGE);

    std::vector<uint8_t> pixels;
    // Each case starts again from a valid image, so only the one field changed after it can be the
    // reason for the result. Here an 8-bit indexed picture has no palette to look its pixels up
    // in.
    qxpcx_image bad = picture(4, 8, pixels);
    bad.palette_count = 0;
    EXPECT_EQ(qxpcx_save(path("o.pcx").c_str(), &bad, 8, QXPCX_SAVE_NEW, 0), QXPCX_E_ARGUMENT);
    bad = picture(4, 8, pixels);
    // Four pixels at 8 bits need 4 bytes a row.
    bad.stride = 3;
    EXPECT_EQ(qxpcx_save(path("o.pcx").c_str(), &bad, 8, QXPCX_SAVE_NEW, 0), QXPCX_E_BUFFER);
    // A size short of the rows the stride and height give: nothing is read
    // past it. A size of 0 says nothing, and the rows are taken as given.
    bad = picture(4, 8, pixels);
    // This is 16 bytes, four of the five rows; the next case gives 20, exactly enough.
    bad.size = uint64_t(bad.stride) * 4;
    EXPECT_EQ(qxpcx_save(path("o.pcx").c_str(), &bad, 8, QXPCX_SAVE_NEW, 0), QXPCX_E_BUFFER);
    bad.size = uint64_t(bad.stride) * 4 + 4;
    EXPECT_EQ(qxpcx_save(path("o.pcx").c_str(), &bad, 8, QXPCX_SAVE_NEW, 0), QXPCX_OK);
    bad.size = 0;
    EXPECT_EQ(qxpcx_save(path("o.pcx").c_str(), &bad, 8, QXPCX_SAVE_NEW, 0), QXPCX_OK);
    // Rows wider apart than they are long: the last row needs only its own
    // bytes, so a buffer that ends with it is enough (and under the address
    // sanitizer, nothing past it is read), and one byte less is not.
    {
        const qxpcx_image rows = picture(4, 8, pixels);
        qxpcx_image wide = rows;
        wide.stride = rows.stride + 3;
        // With a stride of 7 and rows of 4 bytes, the five rows start at 0, 7, 14, 21 and 28, and
        // the last ends at 32. The buffer is those 32 bytes, not the 35 of five full strides.
        std::vector<uint8_t> spaced(size_t(wide.stride) * 4 + rows.stride);
        for (int32_t y = 0; y < 5; ++y)
            std::memcpy(spaced.data() + size_t(y) * wide.stride,
                        pixels.data() + size_t(y) * rows.stride, rows.stride);
        wide.pixels = spaced.data();
        wide.size = spaced.size() - 1;
        EXPECT_EQ(qxpcx_save(path("o.pcx").c_str(), &wide, 8, QXPCX_SAVE_NEW, 0), QXPCX_E_BUFFER);
        wide.size = spaced.size();
        ASSERT_EQ(qxpcx_save(path("o.pcx").c_str(), &wide, 8, QXPCX_SAVE_NEW, 0), QXPCX_OK);
        qxpcx_file* f = nullptr;
        ASSERT_EQ(qxpcx_open(path("o.pcx").c_str(), &f), QXPCX_OK);
        qxpcx_image* back = nullptr;
        ASSERT_EQ(qxpcx_load_image(f, 1, QXPCX_LAYOUT_NATIVE, &back), QXPCX_OK);
        // The rows are compared one by one because the loaded image has its own stride, which need
        // not match that of the source.
        for (int32_t y = 0; y < 5; ++y)
            EXPECT_EQ(std::memcmp(back->pixels + size_t(y) * back->stride,
                                  pixels.data() + size_t(y) * rows.stride, rows.stride),
                      0)
                << "row " << y;
        qxpcx_image_free(back);
        qxpcx_close(f);
    }
    bad = picture(4, 8, pixels);
    // 9 is not one of the save modes. A depth of 2, in the next call, has a result code of its own
    // instead of the general argument error.
    EXPECT_EQ(qxpcx_save(path("o.pcx").c_str(), &bad, 8, 9, 0), QXPCX_E_ARGUMENT);
    EXPECT_EQ(qxpcx_save(path("o.pcx").c_str(), &bad, 2, QXPCX_SAVE_NEW, 0),
              QXPCX_BAD_BITS_PER_PIXEL);
}

// qxpcx_check: a whole file, one cut short, one that is not there.
TEST_F(Embed, CheckReportsInTheToolsWords) {
    // The returned text belongs to the caller and is released with std::free, so it is copied into
    // a string first. The null check is an expectation, because a fatal assertion returns without
    // a value and cannot stand in a lambda that returns a string; a null gives an empty string
    // instead.
    auto check = [](const std::string& file) {
        char* text = qxpcx_check(file.c_str());
        EXPECT_NE(text, nullptr);
        const std::string out = text ? text : "";
        std::free(text);
        return out;
    };
    const std::string wheel = kSamples + "/wheel-8bit.pcx";
    // The whole text is compared, so a change in key order or spacing fails here as much as a
    // change in content.
    EXPECT_EQ(check(wheel),
              "{\"whole\": true, \"pages\": [{\"page\": 1, \"whole\": true, \"faults\": []}], "
              "\"directory_faults\": [], \"notes\": []}");

    std::ifstream in(wheel, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as the
    // declaration of a function.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Half the file loses the trailer at its end along with the later rows, which is why both
    // faults are expected below.
    bytes.resize(bytes.size() / 2);
    const std::string cut = path("cut.pcx");
    std::ofstream(cut, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    const std::string damaged = check(cut);
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test. The text stops before the row number, which is left open.
    EXPECT_EQ(damaged.rfind("{\"whole\": false, \"pages\": [{\"page\": 1, \"whole\": false, "
                            "\"faults\": [\"the data ends in row ",
                            0),
              0u)
        << damaged;
    EXPECT_NE(damaged.find("the 256-colour palette trailer is missing"), std::string::npos);

    EXPECT_EQ(check(path("none.pcx")),
              "{\"error\": \"" + path("none.pcx") + ": No such file or directory\"}");
    // A null path gives a null result, whereas a missing file gives an error text.
    EXPECT_EQ(qxpcx_check(nullptr), nullptr);
}

// The list is kept by hand: a new result code is covered only once it is added here.
TEST(EmbedResults, EveryCodeHasANameAndAText) {
    const qxpcx_result codes[] = {QXPCX_OK,
                                  QXPCX_NOT_RECOGNISED,
                                  QXPCX_NO_MEMORY,
                                  QXPCX_SEEK_FAILED,
                                  QXPCX_WRITE_FAILED,
                                  QXPCX_READ_FAILED,
                                  QXPCX_NO_FILE_NAME,
                                  QXPCX_BAD_FORMAT,
                                  QXPCX_OPEN_FAILED,
                                  QXPCX_CREATE_FAILED,
                                  QXPCX_BAD_BITS_PER_PIXEL,
                                  QXPCX_BAD_PAGE,
                                  QXPCX_NOT_MULTIPAGE,
                                  QXPCX_HOST_NO_MEMORY,
                                  QXPCX_HOST_BAD_BITMAP,
                                  QXPCX_HOST_QUANTIZE_FAILED,
                                  QXPCX_HOST_BAD_ROW,
                                  QXPCX_HOST_NO_QUANTIZER,
                                  QXPCX_E_MODULE,
                                  QXPCX_E_ARGUMENT,
                                  QXPCX_E_NO_FILE,
                                  QXPCX_E_NO_SUCH_PAGE,
                                  QXPCX_E_BUFFER,
                                  QXPCX_E_EMPTY_PAGE,
                                  QXPCX_E_TOO_LARGE,
                                  QXPCX_E_INTERNAL,
                                  QXPCX_E_BUSY,
                                  QXPCX_E_JOURNAL};
    std::vector<std::string> names, texts;
    for (qxpcx_result c : codes) {
        // The check must be fatal and come first, since building a std::string from a null pointer
        // is undefined.
        ASSERT_NE(qxpcx_result_name(c), nullptr) << c;
        names.push_back(qxpcx_result_name(c));
        texts.push_back(qxpcx_strerror(c));
        EXPECT_NE(texts.back(), "unknown result") << c;
    }
    // std::unique drops only neighbouring duplicates, so the list is sorted first. It returns the
    // end exactly when nothing was dropped, meaning no two codes share a name; the same check
    // follows for the texts.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end());
    // An unknown code has no name, so the result is null, but it still gets a text that can be
    // printed.
    EXPECT_EQ(qxpcx_result_name(12345), nullptr);
    EXPECT_STREQ(qxpcx_strerror(12345), "unknown result");
    // The same code must read differently when the operation is given, so the text for a save is
    // not just the general one.
    EXPECT_STRNE(qxpcx_strerror_op(QXPCX_BAD_FORMAT, QXPCX_OP_SAVE),
                 qxpcx_strerror(QXPCX_BAD_FORMAT));
}

}  // namespace
