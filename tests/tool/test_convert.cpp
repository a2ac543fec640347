// The host's conversions for saving, against the stand-in kernel: exact where
// the picture fits the depth, quantized or dithered within stated tolerances
// where it does not, and the slots released on every path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "platform/host/bitmap.h"
#include "platform/host/convert.h"

namespace {

using Pixel = std::function<uint32_t(int, int)>;  // an index, or 0xRRGGBB at 24 bits

uint32_t rgbOf(const PaletteEntry& e) {
    return uint32_t(e.Red) << 16 | uint32_t(e.Green) << 8 | e.Blue;
}
// The inverse of rgbOf. The bytes go in from blue to red, so 0x102030 becomes {0x30, 0x20, 0x10,
// 0}.
PaletteEntry entryOf(uint32_t c) {
    return {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), 0};
}

// Packed pixels start at the high end of a byte. At 1 bit, x = 10 is bit 5 of byte 1; at 4 bits,
// an even x is the high half and an odd x the low half.
uint32_t indexIn(const uint8_t* row, int x, int bpp) {
    if (bpp == 1) return row[x >> 3] >> (7 - (x & 7)) & 1;
    if (bpp == 4) return row[x >> 1] >> ((x & 1) ? 0 : 4) & 0xF;
    return row[x];
}
// At 24 bits the row holds red, green, blue bytes and the palette is not touched, so it may be
// null or empty.
uint32_t colourIn(const uint8_t* row, int x, int bpp, const PaletteEntry* palette) {
    if (bpp == 24)
        return uint32_t(row[3 * x]) << 16 | uint32_t(row[3 * x + 1]) << 8 | row[3 * x + 2];
    return rgbOf(palette[indexIn(row, x, bpp)]);
}

// A host bitmap of the given depth and palette, filled from `pixel`.
struct Source {
    host::HostBitmap bitmap;
    // A copy of the colours kept apart from the palette made for the bitmap, so expected colours
    // do not depend on that palette.
    std::vector<PaletteEntry> palette;

    Source(int w, int h, int bpp, const std::vector<uint32_t>& colours, const Pixel& pixel) {
        // EXPECT and not ASSERT, because a fatal gtest assertion returns from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(bitmap.allocate(w, h, bpp));
        BitmapHandle& b = *bitmap.handle();
        for (int y = 0; y < h; ++y) {
            uint8_t* row = host::storedRow(b, y);
            for (int x = 0; x < w; ++x) {
                const uint32_t v = pixel(x, y);
                if (bpp == 24) {
                    row[3 * x] = uint8_t(v >> 16);
                    row[3 * x + 1] = uint8_t(v >> 8);
                    row[3 * x + 2] = uint8_t(v);
                } else if (bpp == 8) {
                    row[x] = uint8_t(v);
                } else if (bpp == 4) {
                    // Neighbouring pixels share a byte, so each is OR-ed in. This relies on
                    // freshly allocated rows being zero and on the value fitting the depth.
                    row[x >> 1] |= uint8_t(v << ((x & 1) ? 0 : 4));
                } else {
                    row[x >> 3] |= uint8_t(v << (7 - (x & 7)));
                }
            }
        }
        for (uint32_t c : colours) palette.push_back(entryOf(c));
        // A 24-bit source is given no colours, and its bitmap is then left without a palette.
        if (!palette.empty()) {
            b.ColorCount = int32_t(palette.size());
            b.Palette = krnCreatePalette(palette.data(), b.ColorCount);
        }
    }
    // Reads the pixel back from the stored row instead of calling the generator again, so a
    // conversion is compared with what the bitmap really holds.
    uint32_t colour(int x, int y) {
        return colourIn(host::storedRow(*bitmap.handle(), y), x, bitmap.record().BitsPerPixel,
                        palette.data());
    }
};

// One conversion through the three callbacks, as fltSave makes it.
struct Converted {
    int32_t result = 0;
    BitmapHandle* view = nullptr;
    // One buffer serves for all rows: each fetch overwrites it, which is why the constructor
    // copies the colours out before the next one.
    uint8_t* row = nullptr;
    ConversionPalette* palette = nullptr;
    // Only set when the preparation succeeds, so check result before relying on it.
    host::ConversionKind kind = host::ConversionKind::Exact;
    std::vector<std::vector<uint32_t>> colours;  // [y][x]
    std::set<uint32_t> paletteColours;

    // Prepares, fetches each row from the top, then releases. The colours are decoded here, while
    // the view's palette still exists, so the tests can compare them after the release.
    Converted(Source& s, int32_t bpp) {
        uint32_t flags = 0;
        BitmapHandle* b = s.bitmap.handle();
        result = host::hostPrepareConversion(b, &view, bpp, &flags, &row, 1, 0, 0, &palette);
        if (result >= 1) {
            kind = host::hostConversionKind(view);
            EXPECT_EQ(view->Width, b->Width);
            EXPECT_EQ(view->Height, b->Height);
            EXPECT_EQ(view->BitsPerPixel, bpp);
            for (int y = 0; y < b->Height; ++y) {
                EXPECT_EQ(host::hostFetchRow(b, view, row, y, 1, flags, 0, 0, palette), 1);
                std::vector<uint32_t> line;
                for (int x = 0; x < b->Width; ++x)
                    line.push_back(colourIn(row, x, bpp, palette->Entries));
                colours.push_back(line);
            }
            // Takes in every entry the depth allows, 256 at 8 bits, whether or not a pixel uses
            // it. At 24 bits the set stays empty.
            if (bpp < 24)
                for (int i = 0; i < (1 << bpp); ++i)
                    paletteColours.insert(rgbOf(palette->Entries[i]));
            // Rows count from 0, so the height itself is the first row number that must be
            // refused.
            EXPECT_EQ(host::hostFetchRow(b, view, row, b->Height, 1, flags, 0, 0, palette),
                      host::HOST_BAD_ROW);
        }
        // Also runs after a failed preparation. In both cases the three pointers must end up null,
        // so no caller is left holding a released slot.
        host::hostReleaseConversion(b, &view, &flags, &row, &palette);
        EXPECT_EQ(view, nullptr);
        EXPECT_EQ(row, nullptr);
        EXPECT_EQ(palette, nullptr);
    }
};

// White comes first, so a conversion that took index 0 for black would show up as an inverted
// picture.
const std::vector<uint32_t> kTwo = {0xFFFFFF, 0x000000};
const std::vector<uint32_t> kSixteen = {0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA,
                                        0xAA5500, 0xAAAAAA, 0x555555, 0x5555FF, 0x55FF55, 0x55FFFF,
                                        0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};
// Entry i is the grey of level i, so in pictures using this palette the index and the grey level
// are the same number.
std::vector<uint32_t> greyRamp() {
    std::vector<uint32_t> p;
    for (uint32_t i = 0; i < 256; ++i) p.push_back(i * 0x010101);
    return p;
}

struct ExactCase {
    const char* name;
    int sourceDepth;
    std::vector<uint32_t> palette;
    Pixel pixel;
    std::vector<int32_t> depths;  // output depths at which the picture fits
};

uint32_t checker(int x, int y) {
    return uint32_t((x + y) & 1);
}
uint32_t sixteen(int x, int y) {
    return uint32_t((x * 3 + y) % 16);
}
// Returns RGB values, not indices, so it suits only 24-bit sources. Three colours are too many for
// 1 bit but fit 4.
uint32_t fewColours(int x, int y) {
    return (x + 2 * y) % 3 == 0 ? 0x102030 : (x % 2 ? 0xFFFFFF : 0x00FF00);
}
// The three channels are equal and below 200: x = 2, y = 1 gives level 17, or 0x111111.
uint32_t greyLevels(int x, int y) {
    return uint32_t((x * 7 + y * 3) % 200) * 0x010101;
}

TEST(Convert, ExactWhereThePictureFits) {
    const ExactCase cases[] = {
        {"two colours, 1 bit", 1, kTwo, checker, {1, 4, 8, 24}},
        {"sixteen colours, 4 bits", 4, kSixteen, sixteen, {4, 8, 24}},
        {"grey ramp, 8 bits",
         8,
         greyRamp(),
         [](int x, int y) { return uint32_t(x * 9 + y) & 0xFF; },
         {8, 24}},
        // Few colours at high indices of an 8-bit palette fit 4 bits, and 2 of them 1 bit.
        {"eleven colours at high indices",
         8,
         greyRamp(),
         [](int x, int) { return uint32_t(200 + x % 11); },
         {4, 8}},
        {"two colours at high indices",
         8,
         greyRamp(),
         [](int x, int y) { return uint32_t(250 + (x + y) % 2); },
         {1}},
        {"three RGB colours", 24, {}, fewColours, {4, 8, 24}},
        {"200 grey levels, RGB", 24, {}, greyLevels, {8}},
    };
    for (const ExactCase& c : cases) {
        for (int32_t depth : c.depths) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(depth) + " bits");
            // A width of 13 leaves the last byte of a row partly used at 1 and 4 bits, which
            // exercises the packing at the row's end. The source is built afresh for each depth,
            // so no conversion inherits anything from the one before.
            Source s(13, 7, c.sourceDepth, c.palette, c.pixel);
            Converted out(s, depth);
            // Must be fatal: after a failed preparation out.colours is empty, and the loops below
            // would index past its end.
            ASSERT_EQ(out.result, 1);
            EXPECT_EQ(out.kind, host::ConversionKind::Exact);
            for (int y = 0; y < 7; ++y)
                for (int x = 0; x < 13; ++x)
                    ASSERT_EQ(out.colours[y][x], s.colour(x, y)) << "x " << x << " y " << y;
        }
    }
}

TEST(Convert, IndexedPictureKeepsItsPalette) {
    Source s(9, 3, 4, kSixteen, sixteen);
    Converted out(s, 8);
    ASSERT_EQ(out.result, 1);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 9; ++x) EXPECT_EQ(out.colours[y][x], kSixteen[sixteen(x, y)]);
    // The set covers all 256 entries of the 8-bit palette. It ignores their order; the pixel loop
    // above is what ties pixels to colours.
    std::set<uint32_t> expected(kSixteen.begin(), kSixteen.end());
    expected.insert(0);  // the entries past the source's 16
    EXPECT_EQ(out.paletteColours, expected);
}

// The picture has only 64 pixels and so cannot use all the greys, yet the palette must be the full
// ramp of 256 and not just the levels found.
TEST(Convert, GreyPictureGetsTheGreyRampAtEightBits) {
    Source s(16, 4, 24, {}, greyLevels);
    Converted out(s, 8);
    ASSERT_EQ(out.result, 1);
    std::set<uint32_t> ramp;
    for (uint32_t c : greyRamp()) ramp.insert(c);
    EXPECT_EQ(out.paletteColours, ramp);
}

// At the bitmap's own depth the rows are the bitmap's, whatever its stored
// rows hold past the width: those bits and bytes come back as 0, as from a
// converted copy.
TEST(Convert, OwnDepthRowsComeBackWithTheTailCleared) {
    const struct {
        int32_t depth;
        std::vector<uint32_t> palette;
        Pixel pixel;
    } cases[] = {
        {1, kTwo, checker}, {4, kSixteen, sixteen}, {8, greyRamp(), sixteen}, {24, {}, fewColours}};
    for (const auto& c : cases) {
        for (int w : {13, 16}) {
            SCOPED_TRACE(std::to_string(c.depth) + " bits, width " + std::to_string(w));
            Source s(w, 3, c.depth, c.palette, c.pixel);
            BitmapHandle* b = s.bitmap.handle();
            // Of the widths, 16 fills whole bytes at each depth, while 13 leaves spare bits at two
            // of them: 13 bits take 2 bytes with 3 bits over, and 52 bits take 7 bytes with 4
            // over.
            const int bits = w * c.depth, used = (bits + 7) / 8;
            std::vector<std::vector<uint8_t>> want;
            for (int y = 0; y < 3; ++y) {
                uint8_t* row = host::storedRow(*b, y);
                // The expected row is copied before the junk goes in, while its tail is still as
                // allocated. Swapping these steps would make the junk the expected result.
                want.emplace_back(row, row + b->BytesPerLine);
                // Sets just the unused low bits of the last byte: 13 bits leave 13 % 8 = 5 in use,
                // and 0xFF >> 5 is 0x07.
                if (bits % 8) row[used - 1] |= uint8_t(0xFF >> (bits % 8));
                for (int i = used; i < b->BytesPerLine; ++i) row[i] = 0xA5;
            }
            BitmapHandle* view = nullptr;
            uint8_t* row = nullptr;
            ConversionPalette* palette = nullptr;
            uint32_t flags = 0;
            ASSERT_EQ(
                host::hostPrepareConversion(b, &view, c.depth, &flags, &row, 1, 0, 0, &palette), 1);
            // The whole stored line is compared, padding included, so both lengths have to agree
            // first.
            ASSERT_EQ(view->BytesPerLine, b->BytesPerLine);
            for (int y = 2; y >= 0; --y) {  // any order, as a bottom-up save asks
                // Fills the buffer with a pattern so that a byte the fetch fails to write is
                // noticed, instead of passing on what the previous row left there.
                std::fill(row, row + view->BytesPerLine, uint8_t(0x5A));
                ASSERT_EQ(host::hostFetchRow(b, view, row, y, 1, flags, 0, 0, palette), 1);
                EXPECT_EQ(std::vector<uint8_t>(row, row + view->BytesPerLine), want[size_t(y)])
                    << "row " << y;
            }
            for (size_t i = 0; c.depth < 24 && i < c.palette.size(); ++i)
                EXPECT_EQ(rgbOf(palette->Entries[i]), c.palette[i]) << "entry " << i;
            host::hostReleaseConversion(b, &view, &flags, &row, &palette);
        }
    }
}

// Mean absolute difference per channel between the conversion and the source.
double meanError(Source& s, const Converted& out, int w, int h) {
    // Shifts of 0, 8 and 16 pick out blue, green and red. The channels are cast to int before
    // subtracting, since an unsigned difference would wrap when the conversion is the brighter
    // one.
    double sum = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int shift = 0; shift <= 16; shift += 8)
                sum += std::abs(int(s.colour(x, y) >> shift & 0xFF) -
                                int(out.colours[y][x] >> shift & 0xFF));
    return sum / (3.0 * w * h);
}

// Made for a 64 x 48 picture: x reaches 63, y reaches 47 and their sum 110, so each channel spans
// 0 to 255. A larger picture would overflow into the neighbouring channel.
uint32_t gradient(int x, int y) {
    return uint32_t(x * 255 / 63) << 16 | uint32_t(y * 255 / 47) << 8 |
           uint32_t((x + y) * 255 / 110);
}

TEST(Convert, ManyColoursAreQuantizedWithinTolerance) {
    // Tolerances: mean absolute error per channel, in levels of 255.
    const struct {
        int32_t depth;
        double tolerance;
    } cases[] = {{8, 4.0}, {4, 24.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        // Red and green together differ at every pixel, giving 64 * 48 = 3072 colours, far more
        // than 256 or 16 entries can hold.
        Source s(64, 48, 24, {}, gradient);
        Converted out(s, c.depth);
        ASSERT_EQ(out.result, 1);
        EXPECT_EQ(out.kind, host::ConversionKind::Quantized);
        EXPECT_LE(meanError(s, out, 64, 48), c.tolerance);
    }
}

TEST(Convert, GreyStaysGreyWhenQuantized) {
    // x * 4 + y % 4 runs through all 256 levels, so 16 entries cannot hold them exactly.
    Source s(64, 16, 8, greyRamp(), [](int x, int y) { return uint32_t(x * 4 + y % 4); });
    Converted out(s, 4);
    ASSERT_EQ(out.result, 1);
    EXPECT_EQ(out.kind, host::ConversionKind::Quantized);
    // Multiplying the low byte by 0x010101 repeats it in all three channels, so the two sides are
    // equal only for a grey. Unused entries are held to this as well.
    for (uint32_t c : out.paletteColours) EXPECT_EQ(c, (c & 0xFF) * 0x010101) << std::hex << c;
    // Sixteen evenly spaced greys would each stand for 16 levels and be off by about 4 on average,
    // so the limit leaves room for a less even choice.
    EXPECT_LE(meanError(s, out, 64, 16), 12.0);
}

TEST(Convert, OneBitIsDitheredToBlackAndWhite) {
    // A horizontal grey ramp: in each 8 x 8 block the share of white pixels
    // follows the block's mean grey level within 1/8.
    Source s(64, 32, 8, greyRamp(), [](int x, int) { return uint32_t(x * 4); });
    Converted out(s, 1);
    ASSERT_EQ(out.result, 1);
    EXPECT_EQ(out.kind, host::ConversionKind::Dithered);
    // The palette has to be pure black and white, not two greys taken from the picture.
    EXPECT_EQ(out.paletteColours, (std::set<uint32_t>{0x000000, 0xFFFFFF}));
    for (int by = 8; by < 32; by += 8) {  // the first rows carry no diffused error yet
        for (int bx = 0; bx < 64; bx += 8) {
            double white = 0, level = 0;
            for (int y = by; y < by + 8; ++y)
                for (int x = bx; x < bx + 8; ++x) {
                    white += out.colours[y][x] == 0xFFFFFF;
                    level += (s.colour(x, y) & 0xFF) / 255.0;
                }
            // 0.125 is 8 pixels of the 64. The block at bx = 32 has levels 128 to 156, a mean of
            // 142 or 0.557 of white, so from 28 to 43 white pixels pass.
            EXPECT_NEAR(white / 64, level / 64, 0.125) << "block " << bx << ", " << by;
        }
    }
}

TEST(Convert, RefusesWhatItCannotConvert) {
    host::HostBitmap empty(8);  // no storage
    BitmapHandle* view = nullptr;
    uint8_t* row = nullptr;
    ConversionPalette* palette = nullptr;
    uint32_t flags = 0;
    EXPECT_EQ(
        host::hostPrepareConversion(empty.handle(), &view, 8, &flags, &row, 1, 0, 0, &palette),
        host::HOST_BAD_BITMAP);
    // This bitmap is sound, so the refusal that follows can only come from the requested depth of
    // 16 bits.
    Source s(4, 4, 8, greyRamp(), checker);
    EXPECT_EQ(
        host::hostPrepareConversion(s.bitmap.handle(), &view, 16, &flags, &row, 1, 0, 0, &palette),
        host::HOST_BAD_BITMAP);
    // Neither refusal may leave a view behind, and the calls below depend on these pointers still
    // being null.
    EXPECT_EQ(view, nullptr);
    // Releasing what was never prepared is harmless.
    EXPECT_EQ(host::hostReleaseConversion(s.bitmap.handle(), &view, &flags, &row, &palette), 1);
    EXPECT_EQ(host::hostFetchRow(s.bitmap.handle(), nullptr, row, 0, 1, 0, 0, 0, palette),
              host::HOST_BAD_ROW);
}

TEST(Convert, QueryFileExists) {
    // A writable array, because mkstemp replaces the X's in place with the name it chose.
    char name[] = "/tmp/qxpcx-exists-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    // The return value says whether the question could be answered, and the answer itself goes to
    // exists. A missing file is thus a successful query with 0, and so is a folder such as /tmp.
    const struct {
        const char* name;
        int32_t result, exists;
    } cases[] = {{name, 1, 1}, {"/tmp", 1, 0}, {"/nonexistent/file", 1, 0}};
    for (const auto& c : cases) {
        // Starts at -1, which is neither answer, so a call that never writes the result fails the
        // comparison.
        int32_t exists = -1;
        EXPECT_EQ(host::hostQueryFileExists(c.name, &exists, 0), c.result) << c.name;
        EXPECT_EQ(exists, c.exists) << c.name;
    }
    int32_t exists = -1;
    EXPECT_EQ(host::hostQueryFileExists(nullptr, &exists, 0), 0);
    unlink(name);
}

}  // namespace
