// The qxpcx tool end to end: each test runs the built program on files in a
// fresh folder and compares the pixels that come out with those put in.
#include <dirent.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/tool/tool_run.h"
#include "tools/budget.h"
#include "tools/formats/formats.h"
#include "tools/image_io.h"

namespace {

using qxtool::Picture;

using tooltest::Result;
using tooltest::slurp;

class Tool : public tooltest::InFolder {
  protected:
    Result run(const std::string& args) {
        return tooltest::runCommand(std::string(QXPCX_TOOL) + " " + args, dir);
    }
    void ok(const std::string& args) {
        const Result r = run(args);
        ASSERT_EQ(r.status, 0) << "qxpcx " << args << "\n" << r.err;
    }
    // As ok(), and the command's own peak memory (kB) raises `peak`. Taken
    // by /usr/bin/time, whose child starts small: a child of this process
    // would count this process's memory in its peak from before its exec.
    void measured(const std::string& args, long& peak) {
        const std::string kb = path("peak.txt");
        const Result r = tooltest::runCommand(
            "/usr/bin/time -f %M -o '" + kb + "' " + std::string(QXPCX_TOOL) + " " + args, dir);
        ASSERT_EQ(r.status, 0) << "qxpcx " << args << "\n" << r.err;
        peak = std::max(peak, std::atol(slurp(kb).c_str()));
    }
    // The names in the folder, to show that nothing half-written is left.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        DIR* d = opendir(dir.c_str());
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }
    void writePpm(const std::string& name, int w, int h,
                  const std::function<uint32_t(int, int)>& colour) {
        std::ofstream f(path(name), std::ios::binary);
        f << "P6\n" << w << " " << h << "\n255\n";
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint32_t c = colour(x, y);
                f.put(char(c >> 16)).put(char(c >> 8)).put(char(c));
            }
    }
    Picture exported(const std::string& file, int page) {
        const std::string out = path("page.pam");
        ok("export " + path(file) + " --page " + std::to_string(page) + " -o " + out);
        Picture p = qxtool::readPicture(out);
        std::remove(out.c_str());
        return p;
    }
    int pageCount(const std::string& file) {
        const Result r = run("info --json " + path(file));
        const size_t at = r.out.find("\"pages\": ");
        return at == std::string::npos ? -1 : std::atoi(r.out.c_str() + at + 9);
    }
};

// Mean absolute difference per channel, in levels of 255, of the means over
// blocks of block x block pixels (1: pixel by pixel); -1 for another size.
double difference(const Picture& a, const Picture& b, int block = 1) {
    // The -1 cannot be taken for a match: it differs from 0, which exact comparisons expect, and
    // tests with a tolerance check for at least 0 first.
    if (a.width != b.width || a.height != b.height) return -1;
    double sum = 0;
    int blocks = 0;
    // Blocks that would reach past the right or bottom edge are left out. A 41 x 21 picture with
    // blocks of 4 is compared over 10 x 5 blocks, so its last column and last row do not count.
    for (int by = 0; by + block <= a.height; by += block)
        for (int bx = 0; bx + block <= a.width; bx += block, ++blocks)
            for (int s = 0; s <= 16; s += 8) {
                // The differences are summed with their signs and made absolute only for the block
                // as a whole, so dithering errors cancel. Pixels 255, 0, 0, 255 against a flat 128
                // sum to -2, a mean error of 0.5, where pixel by pixel they would be about 128
                // apart.
                int d = 0;
                for (int y = by; y < by + block; ++y)
                    for (int x = bx; x < bx + block; ++x)
                        d += int(a.colour(x, y) >> s & 0xFF) - int(b.colour(x, y) >> s & 0xFF);
                sum += std::abs(d) / double(block * block);
            }
    // The 3 stands for the three channels summed in each block. At least one whole block has to
    // fit in the picture, or this divides 0 by 0.
    return sum / (3.0 * blocks);
}

// Black and white in runs of three pixels that swap on each row: row 0 starts black for x 0 to 2
// and is white for 3 to 5, row 1 starts white. Two colours fit every depth exactly.
uint32_t twoColours(int x, int y) {
    return (x / 3 + y) % 2 ? 0xFFFFFF : 0x000000;
}
// Sixteen greys from 0x000000 to 0xF0F0F0 in steps of 16, in diagonal stripes. They fill a palette
// of 4 bits to the last entry and still fit it without loss.
uint32_t sixteenColours(int x, int y) {
    return uint32_t((x + y) % 16) * 0x101010;
}
// Scaled for 41 x 21 pixels: x 40 gives red 255 and y 20 gives green 255, and a larger x or y
// would spill out of its channel. At that size the 861 pixels all differ, more than 256 palette
// entries can hold; at 19 x 9 there are just 171 colours.
uint32_t manyColours(int x, int y) {
    return uint32_t(x * 255 / 40) << 16 | uint32_t(y * 255 / 20) << 8 | 0x60;
}
// A ramp that climbs six levels a column and one a row. One bit a pixel can follow it only on
// average, which is why its case is compared over blocks.
uint32_t greyColours(int x, int y) {
    return uint32_t(x * 6 + y) * 0x010101;
}
// The solid colours ignore the position, so a page made from one is known by its colour at
// whatever size it is written.
uint32_t pureRed(int, int) {
    return 0xFF0000;
}
uint32_t pureBlue(int, int) {
    return 0x0000FF;
}
uint32_t pureGreen(int, int) {
    return 0x00FF00;
}

// Each case goes from PPM to PCX at the depth asked for, then to PAM and into memory, and is held
// against the PPM read by the same reader.
TEST_F(Tool, ImportAtEveryDepthAndExportBack) {
    // Where the picture fits the depth it comes back exact; otherwise within
    // the mean error stated (levels of 255 per channel).
    const struct {
        const char* name;
        std::function<uint32_t(int, int)> colour;
        // Handed to import as --bpp, the bits of a pixel over all its planes.
        int bpp;
        // Zero asks for equality in each pixel. The 861 colours of the \"many\" picture have to
        // share 256 entries at 8 bits and 16 at 4 bits, hence the 4 and the 24.
        double tolerance;
        int block = 1;  // compared as means over blocks of this size (dithering)
    } cases[] = {
        {"two", twoColours, 1, 0},         {"two", twoColours, 4, 0},
        {"two", twoColours, 8, 0},         {"two", twoColours, 24, 0},
        {"sixteen", sixteenColours, 4, 0}, {"sixteen", sixteenColours, 8, 0},
        {"many", manyColours, 24, 0},      {"many", manyColours, 8, 4},
        {"many", manyColours, 4, 24},      {"greys", greyColours, 1, 12, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.bpp) + " bits");
        // The width of 41 does not fill whole bytes at the small depths: 41 bits need 6 bytes and
        // 41 x 4 bits need 20.5. Rows therefore end in padding, which must not turn up as pixels.
        writePpm("in.ppm", 41, 21, c.colour);
        ok("import " + path("in.ppm") + " -o " + path("out.pcx") + " --bpp " +
           std::to_string(c.bpp));
        const Picture back = exported("out.pcx", 1);
        const double d = difference(qxtool::readPicture(path("in.ppm")), back, c.block);
        // Without this check a page of the wrong size, reported as -1, would slip under the upper
        // bound.
        EXPECT_GE(d, 0);
        EXPECT_LE(d, c.tolerance);
    }
}

TEST_F(Tool, ImportsPngOfEveryKind) {
    // PNG files written by the tool's own exporter from the picture kinds it
    // reads: palette, grey and RGB.
    writePpm("rgb.ppm", 19, 9, manyColours);
    // No --bpp is given, so the tool chooses the depth. The 171 colours of this picture must
    // survive whichever it picks.
    ok("import " + path("rgb.ppm") + " -o " + path("rgb.pcx"));
    ok("export " + path("rgb.pcx") + " -o " + path("rgb.png"));
    writePpm("pal.ppm", 19, 9, sixteenColours);
    ok("import " + path("pal.ppm") + " -o " + path("pal.pcx") + " --bpp 4");
    ok("export " + path("pal.pcx") + " -o " + path("pal.png"));
    // The chain is PPM, PCX, PNG, PCX, PAM. The last link is compared with the first, so a loss in
    // the exporter or the PNG reader shows here.
    for (const char* name : {"rgb", "pal"}) {
        SCOPED_TRACE(name);
        ok(std::string("import ") + path(std::string(name) + ".png") + " -o " + path("again.pcx"));
        EXPECT_EQ(difference(qxtool::readPicture(path(std::string(name) + ".ppm")),
                             exported("again.pcx", 1)),
                  0);
    }
}

// A PNG of any colour type and bit depth, written through libpng's own
// interface from 0xAARRGGBB colours (AA 0xFF is opaque). Palette files
// number the colours in the order met. `phys` is the pHYs chunk's x, y and
// unit, when there is one.
void writePng(const std::string& name, int w, int h, int colourType, int depth,
              const std::function<uint32_t(int, int)>& argb,
              const std::vector<uint32_t>& phys = {}) {
    FILE* f = std::fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, uint32_t(w), uint32_t(h), depth, colourType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The rows are packed in memory before anything is written, because the palette is complete
    // only after the last pixel and a PNG file needs its PLTE chunk ahead of the image data.
    std::vector<uint32_t> palette;
    std::vector<std::vector<uint8_t>> rows(static_cast<size_t>(h));
    for (int y = 0; y < h; ++y) {
        std::vector<uint32_t> samples;  // one value per channel, at `depth` bits
        for (int x = 0; x < w; ++x) {
            const uint32_t c = argb(x, y);
            const uint32_t a = c >> 24, r = c >> 16 & 0xFF, g = c >> 8 & 0xFF, b = c & 0xFF;
            // Multiplying by 257 repeats the byte in both halves of a 16-bit sample: 0x80 becomes
            // 0x8080 and 255 becomes 65535, so full scale stays full scale.
            const uint32_t scale = depth == 16 ? 257 : 1;
            switch (colourType) {
                case PNG_COLOR_TYPE_PALETTE: {
                    // The whole value, alpha included, is the key, so one colour at two opacities
                    // takes two entries.
                    auto it = std::find(palette.begin(), palette.end(), c);
                    // The index is taken before the colour is added: for a new colour the search
                    // ends at the palette's old size, which is the place the colour is about to
                    // get. Adding first could also leave the iterator dangling.
                    samples.push_back(uint32_t(it - palette.begin()));
                    if (it == palette.end()) palette.push_back(c);
                    break;
                }
                case PNG_COLOR_TYPE_GRAY:
                    // Grey is taken from the red byte, so callers pass colours whose channels are
                    // equal. Below 16 bits the top bits are kept: at depth 1, 0xFF gives 1 and
                    // 0x00 gives 0.
                    samples.push_back(depth == 16 ? r * 257 : r >> (8 - depth));
                    break;
                    samples.push_back(r >> (8 - std::min(depth, 8)) * 1u * scale);
                    break;
                case PNG_COLOR_TYPE_GRAY_ALPHA:
                    // PNG allows the types with alpha, and RGB, at 8 and 16 bits only, so scaling
                    // is all these branches need; no shift for smaller depths arises.
                    samples.insert(samples.end(), {r * scale, a * scale});
                    break;
                case PNG_COLOR_TYPE_RGB:
                    samples.insert(samples.end(), {r * scale, g * scale, b * scale});
                    break;
                default:
                    samples.insert(samples.end(), {r * scale, g * scale, b * scale, a * scale});
                    break;
            }
        }
        std::vector<uint8_t>& row = rows[size_t(y)];
        // Rounded up to whole bytes: 11 samples of 2 bits are 22 bits and take 3 bytes. The zero
        // fill matters, as the smaller samples are ORed into place below.
        row.assign((samples.size() * size_t(depth) + 7) / 8, 0);
        for (size_t i = 0; i < samples.size(); ++i) {
            if (depth == 16) {
                // PNG stores 16-bit samples with the high byte first.
                row[2 * i] = uint8_t(samples[i] >> 8);
                row[2 * i + 1] = uint8_t(samples[i]);
            } else {
                // Samples fill a byte from its high end. At 2 bits, sample 5 starts at bit 10,
                // which is byte 1 with a shift of 8 - 2 - 2 = 4. At 8 bits the shift is 0 and each
                // sample has its own byte.
                const size_t bit = i * size_t(depth);
                row[bit / 8] |= uint8_t(samples[i] << (8 - depth - bit % 8));
            }
        }
    }
    if (colourType == PNG_COLOR_TYPE_PALETTE) {
        std::vector<png_color> plte;
        std::vector<uint8_t> alpha;
        // PLTE and tRNS are built side by side, one alpha for each colour, so that entry n of one
        // belongs to entry n of the other.
        for (uint32_t c : palette) {
            plte.push_back({uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
            alpha.push_back(uint8_t(c >> 24));
        }
        png_set_PLTE(png, info, plte.data(), int(plte.size()));
        png_set_tRNS(png, info, alpha.data(), int(alpha.size()), nullptr);
    }
    // Written when exactly x, y and unit are given; the default empty list leaves the chunk out.
    // It has to be set before png_write_info, which writes the chunks that precede the image.
    if (phys.size() == 3) png_set_pHYs(png, info, phys[0], phys[1], int(phys[2]));
    png_write_info(png, info);
    for (auto& row : rows) png_write_row(png, row.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

TEST_F(Tool, ImportsPngOfEveryColourTypeAndDepth) {
    // Opaque and fully transparent pixels (composed over white), so that
    // every case comes back exact.
    auto greys = [](int x, int y) {
        // The multiplication copies one level into all three channels, so the grey types, which
        // read red alone, lose nothing.
        return 0xFF000000u | uint32_t((x * 40 + y * 20) % 256) * 0x010101;
    };
    auto twoGreys = [](int x, int y) { return (x + y) % 2 ? 0xFFFFFFFFu : 0xFF000000u; };
    auto colours = [](int x, int y) {
        return 0xFF000000u | uint32_t(x * 23) << 16 | uint32_t(y * 50) << 8 | 0x40;
    };
    // The transparent pixels hide a colour that is not white. A reader that dropped the alpha
    // would show 0x123456 instead of the white expected.
    auto holes = [&](int x, int y) { return (x + 2 * y) % 5 == 0 ? 0x00123456u : colours(x, y); };
    auto greyHoles = [&](int x, int y) { return (x + y) % 4 == 0 ? 0x00000000u : greys(x, y); };
    // Three distinct values, opaque red, opaque green and transparent black, so the indices 0 to 2
    // fit in the 2 bits of the palette case.
    auto fewColours = [](int x, int y) {
        return (x + y) % 3 == 0 ? 0xFFFF0000u : (x % 2 ? 0xFF00FF00u : 0x00000000u);
    };
    const struct {
        const char* name;
        int colourType, depth;
        std::function<uint32_t(int, int)> argb;
    } cases[] = {
        {"grey 1", PNG_COLOR_TYPE_GRAY, 1, twoGreys},
        {"grey 8", PNG_COLOR_TYPE_GRAY, 8, greys},
        {"grey 16", PNG_COLOR_TYPE_GRAY, 16, greys},
        {"grey and alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, greyHoles},
        {"grey and alpha 16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, greyHoles},
        {"RGB 8", PNG_COLOR_TYPE_RGB, 8, colours},
        {"RGB 16", PNG_COLOR_TYPE_RGB, 16, colours},
        {"RGBA 8", PNG_COLOR_TYPE_RGB_ALPHA, 8, holes},
        {"RGBA 16", PNG_COLOR_TYPE_RGB_ALPHA, 16, holes},
        {"palette 2 with transparency", PNG_COLOR_TYPE_PALETTE, 2, fewColours},
        {"palette 8", PNG_COLOR_TYPE_PALETTE, 8, colours},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writePng(path("in.png"), 11, 5, c.colourType, c.depth, c.argb);
        // The depth is again left to the tool. The 55 pixels of a case cannot hold more than 256
        // colours, and the comparison below allows no loss.
        ok("import " + path("in.png") + " -o " + path("in.pcx"));
        const Picture back = exported("in.pcx", 1);
        // Fatal, so that a page of another size ends the test before pixels outside it are asked
        // for.
        ASSERT_EQ(back.width, 11);
        ASSERT_EQ(back.height, 5);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 11; ++x) {
                const uint32_t argb = c.argb(x, y);
                // The alphas in these cases are 0 or 0xFF, so nonzero simply means opaque: such a
                // pixel keeps its colour and the others become white.
                const uint32_t expected = argb >> 24 ? argb & 0xFFFFFF : 0xFFFFFF;
                ASSERT_EQ(back.colour(x, y), expected) << "x " << x << " y " << y;
            }
    }
}

// Each channel becomes (value x alpha + 255 x (255 - alpha)) / 255, rounded to nearest. Red 200 at
// alpha 128 is 57985 / 255 = 227.4, so 0xE3; grey 76 at alpha 77 is 200.95, which gives 201 where
// truncating would give 200.
TEST_F(Tool, ComposesAlphaOverWhiteInSrgbValues) {
    // The values that ImageMagick's -flatten and Pillow give: the stored
    // values mixed with white, not mixed in linear light.
    const struct {
        uint32_t argb, expected;
    } colours[] = {
        {0x280000FF, 0xD7D7FF},  // blue at alpha 40: 215, 215, 255
        {0x80C86400, 0xE3B17F},  // (200, 100, 0) at alpha 128
        {0x4D4C4C4C, 0xC9C9C9},  // grey 76 at alpha 77: 201
    };
    const struct {
        const char* name;
        int colourType, depth;
        bool grey;  // only the grey colour
    } kinds[] = {
        {"RGBA 8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false},
        {"RGBA 16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false},
        {"palette with transparency", PNG_COLOR_TYPE_PALETTE, 8, false},
        {"grey and alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, true},
        {"grey and alpha 16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, true},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        // The grey kinds can hold just the third colour, so they get a picture one pixel wide
        // starting at entry 2. The others get all three colours, one pixel each.
        const size_t first = k.grey ? 2 : 0, count = k.grey ? 1 : 3;
        writePng(path("in.png"), int(count), 1, k.colourType, k.depth,
                 [&](int x, int) { return colours[first + size_t(x)].argb; });
        // With 24 bits asked for, no choice of palette can affect the mixed colours.
        ok("import " + path("in.png") + " -o " + path("in.pcx") + " --bpp 24");
        const Picture back = exported("in.pcx", 1);
        for (size_t x = 0; x < count; ++x)
            EXPECT_EQ(back.colour(int(x), 0), colours[first + x].expected) << "x " << x;
    }
}

// The pHYs chunk of a PNG file: x, y and unit; empty when there is none.
std::vector<uint32_t> pngResolution(const std::string& file) {
    // The chunk is found by its name, without walking the file from chunk to chunk.
    const std::string bytes = slurp(file);
    const size_t at = bytes.find("pHYs");
    // Counted from the name, 4 bytes of type, 4 of x, 4 of y and 1 of unit make 13. A file that
    // ends sooner counts as having no chunk.
    if (at == std::string::npos || at + 13 > bytes.size()) return {};
    // Reads four bytes, high byte first. The casts through uint8_t stop a byte of 0x80 or more
    // from being sign-extended where char is signed, which would set the bits above it.
    auto be32 = [&](size_t i) {
        return uint32_t(uint8_t(bytes[i])) << 24 | uint32_t(uint8_t(bytes[i + 1])) << 16 |
               uint32_t(uint8_t(bytes[i + 2])) << 8 | uint8_t(bytes[i + 3]);
    };
    return {be32(at + 4), be32(at + 8), uint8_t(bytes[at + 12])};
}

// PCX keeps dots per inch and PNG pixels per metre, so each value is rounded on the way. 8031 x
// 0.0254 is 203.99, kept as 204, and 204 / 0.0254 is 8031.5, written as 8031 again; 72 dpi comes
// to 2834.6, hence 2835.
TEST_F(Tool, KeepsTheResolution) {
    // A fax page of 204 x 196 dpi (8031 x 7717 pixels per metre) comes back
    // with the same pHYs chunk; a file without one (or with an aspect ratio
    // only) gets 72 dpi; --dpi sets it, on import and on add.
    const std::vector<uint32_t> fax{8031, 7717, PNG_RESOLUTION_METER};
    const struct {
        const char* name;
        std::vector<uint32_t> phys;
        std::string option;
        // The dpi expected in the text of info; the list after it is the pHYs chunk expected in
        // the exported PNG.
        int x, y;
        std::vector<uint32_t> exported;
    } cases[] = {
        {"fax", fax, "", 204, 196, fax},
        {"no pHYs", {}, "", 72, 72, {2835, 2835, 1}},
        {"aspect ratio only", {2, 1, PNG_RESOLUTION_UNKNOWN}, "", 72, 72, {2835, 2835, 1}},
        {"--dpi X", {}, " --dpi 300", 300, 300, {11811, 11811, 1}},
        {"--dpi X,Y over pHYs", fax, " --dpi 300,150", 300, 150, {11811, 5906, 1}},
    };
    auto pixel = [](int, int) { return 0xFF000000u; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writePng(path("in.png"), 8, 2, PNG_COLOR_TYPE_GRAY, 1, pixel, c.phys);
        const std::string dpi = std::to_string(c.x) + " x " + std::to_string(c.y) + " dpi";
        ok("import " + path("in.png") + " -o " + path("in.pcx") + c.option);
        EXPECT_NE(run("info " + path("in.pcx")).out.find(dpi), std::string::npos);
        ok("export " + path("in.pcx") + " -o " + path("out.png"));
        EXPECT_EQ(pngResolution(path("out.png")), c.exported);
        // Without this, add would append to the previous case's file, and info could find the
        // wanted resolution on an older page.
        std::remove(path("f.dcx").c_str());
        ok("add " + path("in.png") + " " + path("f.dcx") + c.option);
        EXPECT_NE(run("info " + path("f.dcx")).out.find(dpi), std::string::npos);
    }
    // PNM has no field for a resolution, so the default has to apply here too.
    writePpm("in.ppm", 3, 2, pureRed);
    ok("import " + path("in.ppm") + " -o " + path("in.pcx"));
    EXPECT_NE(run("info " + path("in.pcx")).out.find("72 x 72 dpi"), std::string::npos);
    // Zero, a number too large, half a pair at either end and a wrong separator are mistakes in
    // the command line, which give status 2 rather than the 1 of a file that fails.
    for (const char* bad : {"0", "32768", "300,", ",300", "300x300"})
        EXPECT_EQ(
            run("import " + path("in.ppm") + " -o " + path("in.pcx") + " --dpi " + bad).status, 2)
            << bad;
}

// The files are built byte by byte, because the point is layouts that come from other programs.
// Both the description by info and the exported pixels are checked.
TEST_F(Tool, PagesOtherWritersMake) {
    // Rows stored without run-length coding (bytes from 0xC0 up among
    // them), one plane of 2 bits, four planes of 8 bits (red, green, blue,
    // alpha): each described and exported as its writer meant it.
    using fixtures::Bytes;
    using fixtures::Header;
    const struct {
        const char* name;
        // The encoding is the header's byte, 0 for stored rows and 1 for run-length coding;
        // `plane` is the number of bytes in one plane's row.
        int bits, planes, encoding, plane;
        // In the last case C1 11 C2 22 C3 33 80 80 unpacks to 11 22, 22 33, 33 33, 80 80: runs
        // cross from one plane into the next, and the first pixel is 0x112233 with its fourth
        // plane ignored. In the first, C1 and C2 are plain red bytes; taken as run counts they
        // would ruin the row.
        Bytes data;
        std::string info;
        std::vector<uint32_t> colours;  // 2 x 2 pixels, rows top first
    } cases[] = {
        {"stored 24 bits",
         8,
         3,
         0,
         2,
         {0xC1, 0xC2, 0xD1, 0xD2, 0xE1, 0xE2, 1, 2, 3, 4, 5, 6},
         "24 bits (3 planes x 8 bits), 72 x 72 dpi, no palette, Uncompressed",
         {0xC1D1E1, 0xC2D2E2, 0x010305, 0x020406}},
        {"stored 8 bits",
         8,
         1,
         0,
         2,
         {0xC0, 0xFF, 0xC3, 0x01},
         "8 bits (1 plane x 8 bits), 72 x 72 dpi, 256-colour trailer palette, Uncompressed",
         {0x3FC040, 0x00FF40, 0x3CC340, 0xFE0140}},
        {"1 plane of 2 bits",
         2,
         1,
         1,
         1,
         {0x40, 0xB0},
         "4 bits (1 plane x 2 bits), 72 x 72 dpi, 16-colour header palette, Run Length",
         {0x0000FF, 0x000000, 0xFF0000, 0xFFFFFF}},
        {"4 planes of 8 bits",
         8,
         4,
         1,
         2,
         {0xC1, 0x11, 0xC2, 0x22, 0xC3, 0x33, 0x80, 0x80, 1, 2, 3, 4, 5, 6, 0, 0},
         "24 bits (4 planes x 8 bits), 72 x 72 dpi, no palette, Run Length",
         {0x112233, 0x223333, 0x010305, 0x020406}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Header h;
        h.size(2, 2).depth(c.bits, c.planes).stride(c.plane);
        h.encoding = uint8_t(c.encoding);
        // Entries 1 to 3 serve the 2-bit page: 0x40 is binary 01 00, so blue then black, and 0xB0
        // is 10 11, so red then white. The other cases do not use the header's palette.
        h.colour(1, 0, 0, 255).colour(2, 255, 0, 0).colour(3, 255, 255, 255);
        Bytes file = fixtures::concat({h.bytes(), c.data});
        // True for the single-plane 8-bit case alone. Its trailer gives index i the red 255 - i
        // and the green i, so index 0xC0 must come out as 0x3FC040, and a shifted or swapped
        // palette shows.
        if (c.bits * c.planes == 8)
            file = fixtures::concat({file, fixtures::trailer([](int i) {
                                         return uint32_t(255 - i) << 16 | uint32_t(i) << 8 | 0x40;
                                     })});
        std::ofstream(path("in.pcx"), std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
        const Result info = run("info " + path("in.pcx"));
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_NE(info.out.find("2 x 2, "), std::string::npos) << info.out;
        EXPECT_NE(info.out.find(c.info), std::string::npos) << info.out;
        const Picture back = exported("in.pcx", 1);
        ASSERT_EQ(back.width, 2);
        ASSERT_EQ(back.height, 2);
        // Index i runs along the rows from the top: 0 and 1 are the first row, 2 and 3 the second.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(back.colour(i % 2, i / 2), c.colours[size_t(i)]) << "pixel " << i;
    }
}

// Covers plain and binary files, bits, greys, colours, 8-bit and 16-bit samples, a small maxval
// and alpha, each small enough to list its pixels by hand.
TEST_F(Tool, ImportsEveryPnmKind) {
    // Each file is a 2 x 2 picture; transparent PAM pixels come back white.
    const std::string be16("\x00\x00\xFF\xFF\x80\x80\x40\x40", 8);
    // In PBM a 1 is black, so 0x80 0x40 gives black, white, then white, black. Samples are scaled
    // by the maxval: 5 of 15 becomes 85, or 0x55. Strings holding zero bytes are given with their
    // length, since they would otherwise end at the first one.
    const struct {
        const char* name;
        std::string bytes;
        std::vector<uint32_t> colours;  // rows top first
    } cases[] = {
        {"plain PBM", "P1\n2 2\n1 0\n0 1\n", {0x000000, 0xFFFFFF, 0xFFFFFF, 0x000000}},
        {"PBM",
         std::string("P4\n# two rows\n2 2\n") + std::string("\x80\x40", 2),
         {0x000000, 0xFFFFFF, 0xFFFFFF, 0x000000}},
        {"plain PGM", "P2\n2 2\n255\n0 255 128 64\n", {0x000000, 0xFFFFFF, 0x808080, 0x404040}},
        {"PGM of 16 bits", "P5\n2 2\n65535\n" + be16, {0x000000, 0xFFFFFF, 0x808080, 0x404040}},
        {"PGM of maxval 15",
         std::string("P5 2 2 15\n\x00\x0F\x05\x0A", 14),
         {0x000000, 0xFFFFFF, 0x555555, 0xAAAAAA}},
        {"plain PPM",
         "P3\n2 2\n255\n255 0 0  0 255 0\n0 0 255  10 20 30\n",
         {0xFF0000, 0x00FF00, 0x0000FF, 0x0A141E}},
        {"PPM",
         std::string("P6\n2 2\n255\n\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\x0A\x14\x1E", 23),
         {0xFF0000, 0x00FF00, 0x0000FF, 0x0A141E}},
        {"PAM grey",
         "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n" +
             std::string("\x00\xFF\x80\x40", 4),
         {0x000000, 0xFFFFFF, 0x808080, 0x404040}},
        {"PAM RGB with alpha",
         "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" +
             std::string("\xFF\x00\x00\xFF\x00\xFF\x00\x00\x00\x00\xFF\xFF\x0A\x14\x1E\xFF", 16),
         {0xFF0000, 0xFFFFFF, 0x0000FF, 0x0A141E}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path("in.pnm"), std::ios::binary) << c.bytes;
        ok("import " + path("in.pnm") + " -o " + path("in.pcx"));
        const Picture back = exported("in.pcx", 1);
        ASSERT_EQ(back.width, 2);
        ASSERT_EQ(back.height, 2);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(back.colour(i % 2, i / 2), c.colours[size_t(i)]) << "pixel " << i;
    }
    // Streamed as a C string, this stops before the zero byte, so the file has one byte of raster
    // where a 2 x 2 picture needs twelve.
    std::ofstream(path("short.ppm"), std::ios::binary) << "P6\n2 2\n255\n\xFF\x00";
    const Result r = run("import " + path("short.ppm") + " -o " + path("short.pcx"));
    // Status 1 says the command was well formed and the file failed; 2 is kept for usage errors.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("short.ppm: the raster is truncated"), std::string::npos) << r.err;
}

TEST_F(Tool, ExportsEveryPageOfTheSamples) {
    // With --all the page number goes in before the extension, so album.png becomes album-1.png
    // and so on. The list that follows also shows that nothing is written under the plain name.
    ok("export " + std::string(QXPCX_SAMPLES) + "/album.dcx --all -o " + path("album.png"));
    EXPECT_EQ(files(), (std::vector<std::string>{"album-1.png", "album-2.png", "album-3.png",
                                                 "album-4.png"}));
    // Page 1 is the 1-bit sample: a black disc and frame on white.
    const Picture bilevel = qxtool::readPicture(path("album-1.png"));
    EXPECT_EQ(bilevel.width, 61);
    // One point in the disc, one on the frame and one on the ground between them, enough to show
    // that black and white are not swapped.
    EXPECT_EQ(bilevel.colour(30, 20), 0x000000u);
    EXPECT_EQ(bilevel.colour(0, 0), 0x000000u);
    EXPECT_EQ(bilevel.colour(5, 5), 0xFFFFFFu);
    // Each page equals its single-page sample.
    const char* singles[] = {"bilevel-1bit", "bars-4planes", "wheel-8bit", "gradient-24bit"};
    for (int page = 1; page <= 4; ++page) {
        const std::string single = path(std::string(singles[page - 1]) + ".png");
        ok("export " + std::string(QXPCX_SAMPLES) + "/" + singles[page - 1] + ".pcx -o " + single);
        EXPECT_EQ(difference(qxtool::readPicture(single),
                             qxtool::readPicture(path("album-" + std::to_string(page) + ".png"))),
                  0)
            << "page " << page;
    }
}

// The file is built up and taken apart in steps, each starting from what the last one left, so the
// order of the commands cannot be changed without changing the lists expected.
TEST_F(Tool, AddInsertReplaceDelete) {
    // The three pictures differ in size as well as colour, so a page in the wrong place gives -1
    // from difference and not just a wrong shade.
    writePpm("red.ppm", 7, 5, pureRed);
    writePpm("green.ppm", 9, 3, pureGreen);
    writePpm("blue.ppm", 4, 6, pureBlue);
    const Picture red = qxtool::readPicture(path("red.ppm")),
                  green = qxtool::readPicture(path("green.ppm"));
    const Picture blue = qxtool::readPicture(path("blue.ppm"));
    // Checks the count first and then each page in order, numbering from 1. The count is a fatal
    // check, but it leaves this lambda only; the test then continues with its next command.
    auto expectPages = [&](std::vector<const Picture*> pages) {
        ASSERT_EQ(pageCount("f.dcx"), int(pages.size()));
        for (size_t i = 0; i < pages.size(); ++i)
            EXPECT_EQ(difference(*pages[i], exported("f.dcx", int(i) + 1)), 0) << "page " << i + 1;
    };
    // The last name is the file to change and those before it are its new pages. It does not exist
    // yet, so add creates it.
    ok("add " + path("red.ppm") + " " + path("green.ppm") + " " + path("f.dcx"));
    expectPages({&red, &green});
    // The new page takes the number given and the old page 1 and those after it move up by one.
    ok("add " + path("blue.ppm") + " " + path("f.dcx") + " --insert 1");
    expectPages({&blue, &red, &green});
    // The third page goes from green to red while the count stays at three.
    ok("add " + path("red.ppm") + " " + path("f.dcx") + " --replace 3");
    expectPages({&blue, &red, &red});
    ok("delete " + path("f.dcx") + " --page 2");
    expectPages({&blue, &red});
    // The word last stands for the highest page number, here 2.
    ok("delete " + path("f.dcx") + " --page last");
    expectPages({&blue});
    // A plain PCX file given to add becomes the first page of the DCX file,
    // which its .pcx name would belie: that takes --force.
    ok("import " + path("green.ppm") + " -o " + path("g.pcx"));
    const Result refused = run("add " + path("red.ppm") + " " + path("g.pcx"));
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    // The refused command must not have touched the file: it still has its one page.
    ASSERT_EQ(pageCount("g.pcx"), 1);
    ok("add " + path("red.ppm") + " " + path("g.pcx") + " --force");
    ASSERT_EQ(pageCount("g.pcx"), 2);
    // The page that was the whole PCX file comes first, and the added one after it.
    EXPECT_EQ(difference(green, exported("g.pcx", 1)), 0);
    EXPECT_EQ(difference(red, exported("g.pcx", 2)), 0);
}

TEST_F(Tool, BadInputGetsOneLineAndAFailureStatus) {
    std::ofstream(path("text.pcx")) << "not a picture at all\n";
    std::ofstream(path("short.pcx"), std::ios::binary) << std::string("\x0A\x05\x01\x08", 4);
    std::ofstream(path("pic.gif"), std::ios::binary) << "GIF89a\x01\x00\x01\x00";
    std::ofstream(path("doc.pdf"), std::ios::binary) << "%PDF-1.4\n";
    // Headers asking for 30000 x 30000 pixels at 24 bits (too large for
    // memory) and for an inverted window (no pixels).
    std::string huge(128, '\0');
    huge[0] = 0x0A, huge[1] = 5, huge[2] = 1, huge[3] = 8, huge[65] = 3;
    huge[8] = char(0x2F), huge[9] = char(0x75), huge[10] = char(0x2F), huge[11] = char(0x75);
    huge[66] = char(0x30), huge[67] = char(0x75);
    std::ofstream(path("huge.pcx"), std::ios::binary) << huge;
    std::string inverted = huge;
    inverted[5] = 0x10;  // YMin 4096, above YMax
    inverted[9] = inverted[11] = 0;
    std::ofstream(path("inverted.pcx"), std::ios::binary) << inverted;
    writePpm("red.ppm", 7, 5, pureRed);
    writePpm("wide.ppm", 40000, 1, pureRed);  // wider than a PCX header holds
    std::ofstream(path("wheel.pcx"), std::ios::binary)
        << std::ifstream(std::string(QXPCX_SAMPLES) + "/wheel-8bit.pcx", std::ios::binary).rdbuf();
    std::ofstream(path("cut.ppm"))
        << "P3 2 2 255\n255 0 0  0 255 0\n0 0";  // a plain raster cut short
    const struct {
        std::string args;
        int status;
        std::string mentions;
    } cases[] = {
        {"export " + path("missing.pcx") + " -o " + path("o.png"), 1, "missing.pcx"},
        {"export " + path("text.pcx") + " -o " + path("o.png"), 1, "not a PCX page"},
        {"export " + path("short.pcx") + " -o " + path("o.png"), 1, "short.pcx"},
        {"export " + path("huge.pcx") + " -o " + path("o.png"), 1,
         "the data ends in row 1 of 30000"},
        {"export " + path("huge.pcx") + " -o " + path("o.png") + " --salvage", 1,
         "30000 x 30000 is 900000000 pixels, above the budget"},
        {"export " + path("huge.pcx") + " -o " + path("o.pdf") + " --salvage --max-pixels 0", 1,
         "too large for memory"},
        {"export " + path("inverted.pcx") + " -o " + path("o.png"), 1, "no pixels"},
        {"export " + path("red.ppm") + " -o " + path("o.png"), 1, "red.ppm"},
        {"import " + path("text.pcx") + " -o " + path("o.pcx"), 1, "text.pcx"},
        // Every kind import reads is named, not only PNG and PNM.
        {"import " + path("pic.gif") + " -o " + path("o.pcx"), 1,
         "pic.gif: not a file qxpcx reads (PNG, PNM, TIFF, JPEG, PCX or DCX)"},
        {"sheet " + path("doc.pdf") + " -o " + path("o.png"), 1,
         "doc.pdf: a PDF file, which qxpcx writes but does not read"},
        // A missing input is said to be missing, not of an unknown kind.
        {"import " + path("none.png") + " -o " + path("o.pcx"), 1,
         "none.png: No such file or directory"},
        {"add " + path("none.pcx") + " " + path("o.dcx"), 1, "none.pcx: No such file or directory"},
        {"import " + path("red.ppm") + " -o " + path("nodir/o.pcx"), 1, "nodir/o.pcx"},
        {"import " + path("wide.ppm") + " -o " + path("o.pcx"), 1, "does not fit a PCX page"},
        {"import " + path("cut.ppm") + " -o " + path("o.pcx"), 1, "the raster is truncated"},
        {"import " + path("red.ppm") + " -o " + path("o.pcx") + " --bpp 2", 2, "--bpp"},
        {"export " + path("red.ppm") + " --frobnicate", 2, "--frobnicate"},
        {"export " + std::string(QXPCX_SAMPLES) + "/album.dcx --pages 2-x -o " + path("o.png"), 2,
         "--pages '2-x': not a page number"},
        {"export " + std::string(QXPCX_SAMPLES) + "/album.dcx --pages 3-2 -o " + path("o.png"), 2,
         "the range runs backwards"},
        {"export " + std::string(QXPCX_SAMPLES) + "/album.dcx --pages 9 -o " + path("o.png"), 1,
         "there is no page 9 (the file has 4)"},
        {"export " + std::string(QXPCX_SAMPLES) + "/wheel-8bit.pcx --page 2 -o " + path("o.png"), 1,
         "page 2"},
        // On a copy: a refused edit still journals and rolls back the file.
        {"delete " + path("wheel.pcx") + " --page 1", 1, "RESULT_NOT_MULTIPAGE"},
        {"frobnicate", 2, "frobnicate"},
        // A -d folder that cannot be made is said once, with the reason.
        {"export " + std::string(QXPCX_SAMPLES) + "/album.dcx -d " + path("red.ppm") + "/pages", 1,
         "red.ppm/pages: the folder cannot be made: Not a directory"},
        {"import " + path("red.ppm") + " -d " + path("red.ppm") + "/pcx", 1,
         "red.ppm/pcx: the folder cannot be made: Not a directory"},
    };
    for (const auto& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_NE(r.err.find(c.mentions), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // No output, and no temporary file, was left behind by any of them.
    EXPECT_EQ(files(), (std::vector<std::string>{"cut.ppm", "doc.pdf", "huge.pcx", "inverted.pcx",
                                                 "pic.gif", "red.ppm", "short.pcx", "text.pcx",
                                                 "wheel.pcx", "wide.ppm"}));
}

// An option's value after '=' is the same as the next word; a flag takes none.
TEST_F(Tool, OptionValuesAfterAnEqualsSign) {
    const std::string album = std::string(QXPCX_SAMPLES) + "/album.dcx";
    ok("export " + album + " --page 3 -o " + path("spaced.pam"));
    // The name joined.out says nothing of a format, so the equal bytes below also show that
    // --format=pam was taken.
    ok("export " + album + " --page=3 --format=pam -o " + path("joined.out"));
    EXPECT_EQ(slurp(path("spaced.pam")), slurp(path("joined.out")));
    // Three misuses: a value given to a flag, a misspelt option with a value, and an option whose
    // value is empty. Each must be a usage error that names the option.
    const struct {
        std::string args, mentions;
    } misuse[] = {
        {"info --json=1 " + album, "--json takes no value"},
        {"export " + album + " --pagez=3 -o " + path("x.png"), "unknown option --pagez"},
        {"export " + album + " --page= -o " + path("x.png"), "--page takes a number"},
    };
    for (const auto& m : misuse) {
        const Result r = run(m.args);
        EXPECT_EQ(r.status, 2) << m.args;
        EXPECT_NE(r.err.find(m.mentions), std::string::npos) << m.args << "\n" << r.err;
    }
}

// A 256-colour page followed by the unlisted bytes of a replaced page keeps
// its own trailer: info names the palette that export uses.
TEST_F(Tool, InfoReportsThePaletteTheLoaderUses) {
    const std::string samples = QXPCX_SAMPLES;
    // Page 1 has 256 colours and page 2 is bilevel. The replacement that follows puts a 16-colour
    // page in place of page 2, so the two pages report different palettes.
    ok("add " + samples + "/wheel-8bit.pcx " + samples + "/bilevel-1bit.pcx " + path("a.dcx"));
    ok("add --replace 2 " + samples + "/bars-4bit.pcx " + path("a.dcx"));
    const Result info = run("info --json " + path("a.dcx"));
    ASSERT_EQ(info.status, 0) << info.err;
    // Splits the report where page 2 begins. Text before that belongs to page 1 and text after it
    // to page 2, so neither page's palette can be credited to the other.
    const size_t page2 = info.out.find("\"page\": 2");
    ASSERT_NE(page2, std::string::npos) << info.out;
    EXPECT_NE(info.out.substr(0, page2).find("\"palette\": \"256-colour trailer\""),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("\"palette\": \"16-colour header\"", page2), std::string::npos)
        << info.out;
    // The sample on its own shows how page 1 should look; equal PAM bytes mean export found the
    // same palette inside the DCX file.
    ok("export " + samples + "/wheel-8bit.pcx -o " + path("wheel.pam"));
    ok("export " + path("a.dcx") + " --page 1 -o " + path("page1.pam"));
    EXPECT_EQ(slurp(path("page1.pam")), slurp(path("wheel.pam")));
}

TEST_F(Tool, InfoAndHelp) {
    const Result text = run("info " + std::string(QXPCX_SAMPLES) + "/album.dcx");
    ASSERT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("DCX, 4 pages"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("page 2: 53 x 31, 4 bits (4 planes x 1 bit)"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("256-colour trailer"), std::string::npos) << text.out;
    // Leaves the folder and comes back by its own name to a file that is not there. A report on a
    // missing file has no page count, so the helper returns -1.
    EXPECT_EQ(pageCount("../" + dir.substr(dir.rfind('/') + 1) + "/none"), -1);
    // The empty string asks for the tool's general help and the others for a command's own.
    for (const char* command : {"", "info ", "export ", "import ", "add ", "delete "}) {
        const Result r = run(std::string(command) + "--help");
        EXPECT_EQ(r.status, 0) << command;
        // rfind with position 0 can match only at the start, so this asks whether the text begins
        // with these words.
        EXPECT_EQ(r.out.rfind("usage: qxpcx", 0), 0u) << command;
    }
    // Running with no arguments is a usage error, unlike asking for help.
    EXPECT_EQ(run("").status, 2);
}

TEST_F(Tool, ExportsEveryFormat) {
    // The 1-bit sample is black and white: every format holds it exactly.
    const std::string sample = std::string(QXPCX_SAMPLES) + "/bilevel-1bit.pcx";
    ok("export " + sample + " -o " + path("ref.pam"));
    const Picture ref = qxtool::readPicture(path("ref.pam"));
    // The upper-case PNG shows that the case of an extension does not matter.
    for (const char* ext : {"png", "pbm", "pgm", "ppm", "PNG"}) {
        const std::string out = path(std::string("o.") + ext);
        ok("export " + sample + " -o " + out);
        EXPECT_EQ(difference(ref, qxtool::readPicture(out)), 0) << ext;
    }
    // The extension .bin names no format, so the option has to decide. The header expected next is
    // that of a binary PGM of the sample's 61 x 41 pixels.
    ok("export " + sample + " -o " + path("o.bin") + " --format pgm");
    EXPECT_EQ(slurp(path("o.bin")).rfind("P5\n61 41\n255\n", 0), 0u);

    // A dash as output name sends the picture to standard output.
    const Result r =
        run("export " + std::string(QXPCX_SAMPLES) + "/bars-4bit.pcx -o - --format ppm");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("P6\n50 30\n255\n", 0), 0u);
    // The header takes 3 + 6 + 4 = 13 bytes and the raster 3 bytes for each of 50 x 30 pixels. An
    // exact size shows that no message got mixed into the output.
    EXPECT_EQ(r.out.size(), 13 + 50 * 30 * 3u);
    // With neither an extension nor --format to go by, the output is PNG, known by its signature.
    EXPECT_EQ(run("export " + sample + " -o -").out.rfind("\x89PNG", 0), 0u);
    // A format the tool cannot write is an error in the command line.
    EXPECT_EQ(run("export " + sample + " -o " + path("o.gif")).status, 2);
}

// Every chunk's CRC right, up to IEND (libpng's reader stops at the image
// data, other readers check every chunk).
void expectSoundChunks(const std::string& file) {
    const std::string bytes = slurp(file);
    ASSERT_GT(bytes.size(), 8u);
    // Past the 8 bytes of the PNG signature, to the first chunk.
    size_t at = 8;
    std::string last;
    // A chunk has 12 bytes besides its data: 4 of length, 4 of type and 4 of CRC. Fewer bytes than
    // that cannot be a chunk, and the check after the loop reports them.
    while (at + 12 <= bytes.size()) {
        const auto* b = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
        const uint32_t length =
            uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        // Checked before the length is used, as the CRC is read from behind the data. The
        // subtraction cannot wrap, because the loop condition leaves at least 12 bytes.
        ASSERT_LE(length, bytes.size() - at - 12);
        const uint8_t* c = b + 8 + length;
        const uint32_t crc =
            uint32_t(c[0]) << 24 | uint32_t(c[1]) << 16 | uint32_t(c[2]) << 8 | c[3];
        last.assign(bytes, at + 4, 4);
        // The CRC covers the type and the data but not the length, hence the start at b + 4 and
        // the size of 4 + length.
        EXPECT_EQ(crc, uint32_t(libdeflate_crc32(0, b + 4, 4 + length))) << last;
        at += 12 + length;
    }
    EXPECT_EQ(last, "IEND");
    // Nothing may follow IEND, and no broken tail may be left over.
    EXPECT_EQ(at, bytes.size());
}

// The PNG writer packs indices into 1, 2, 4 or 8 bits by the palette's size
// and filters rows of whole bytes: every palette size at each packing's edge,
// widths that leave each part of a last byte, and RGB rows, read back by libpng.
// A grey page goes to JPEG and PDF as grey, as the README says, not as
// colour three times its size: whether its palette is the grey ramp of a
// trailer or the one that stands in for a missing trailer.
TEST_F(Tool, GreyPagesAreGreyInJpegAndPdf) {
    writePpm("grey.ppm", 29, 17, [](int x, int y) {
        // The largest value is 28 x 8 + 16 = 240, so the ramp does not wrap at this size.
        const uint32_t v = uint32_t(x * 8 + y) & 0xFF;
        return v << 16 | v << 8 | v;
    });
    ok("import " + path("grey.ppm") + " -o " + path("grey.pcx"));
    const std::string bytes = slurp(path("grey.pcx"));
    // The trailer is a marker byte and 256 colours of 3 bytes, 769 in all. Cutting it off leaves
    // complete rows with no palette, the second of the two kinds of page.
    std::ofstream(path("ramp.pcx"), std::ios::binary) << bytes.substr(0, bytes.size() - 769);
    for (const char* name : {"grey.pcx", "ramp.pcx"}) {
        SCOPED_TRACE(name);
        // Accepts 0 and 3: the file without its trailer is exported with a warning, status 3. The
        // failures 1 and 2 leave a remainder and stop the test.
        ASSERT_EQ(run("export --salvage " + path(name) + " -o " + path("g.jpg")).status % 3, 0);
        const Picture jpeg = qxtool::readJpeg(path("g.jpg"));
        // One grey component makes readJpeg return an indexed picture with the grey flag; a colour
        // JPEG would not pass.
        EXPECT_TRUE(jpeg.kind == Picture::Kind::Indexed && jpeg.grey);
        ASSERT_EQ(run("export --salvage " + path(name) + " -o " + path("g.pdf")).status % 3, 0);
        const std::string pdf = slurp(path("g.pdf"));
        // The colour space is looked for by name in the bytes of the PDF. Grey must be there and
        // RGB must be nowhere in the file.
        EXPECT_NE(pdf.find("/DeviceGray"), std::string::npos);
        EXPECT_EQ(pdf.find("/DeviceRGB"), std::string::npos);
    }
}

// Output that cannot be written (a full disk) fails the command, whatever it
// printed: a report cut short is not a success.
TEST_F(Tool, OutputThatCannotBeWrittenFailsTheCommand) {
    // Writes to /dev/full fail with the error of a full disk. Systems without the device skip the
    // test.
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    const std::string album = std::string(QXPCX_SAMPLES) + "/album.dcx";
    for (const std::string& args :
         {"info " + album, "info --json " + album, "check " + album, "check --json " + album,
          std::string("--help"), std::string("export --help")}) {
        // The inner shell does the redirection, so that standard output alone goes to the full
        // device and the message on standard error is still captured. The tool's path comes after
        // the script and so reaches it as $0.
        const Result r = tooltest::runCommand(
            "sh -c '\"$0\" " + args + " >/dev/full' " + std::string(QXPCX_TOOL), dir);
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos)
            << args << ": " << r.err;
    }
    // The same for a picture sent to standard output, which takes another path than the text
    // reports.
    EXPECT_EQ(tooltest::runCommand(
                  "sh -c '\"$0\" export " + album + " -o - >/dev/full' " + QXPCX_TOOL, dir)
                  .status,
              1);
}

TEST_F(Tool, PngWriterPacksAndFiltersEveryKind) {
    for (const size_t entries : {1u, 2u, 3u, 4u, 5u, 16u, 17u, 256u})
        for (const int width : {1, 3, 5, 7, 8, 9}) {
            SCOPED_TRACE(std::to_string(entries) + " colours, " + std::to_string(width) + " wide");
            Picture p;
            p.kind = Picture::Kind::Indexed;
            p.width = width;
            p.height = 3;
            for (size_t i = 0; i < entries; ++i) p.palette.push_back(uint32_t(0x10305 * i + 7));
            for (int i = 0; i < width * 3; ++i) p.pixels.push_back(uint8_t((i * 7 + 3) % entries));
            qxtool::writePictureFile(p, qxtool::FileType::Png, path("p.png"));
            expectSoundChunks(path("p.png"));
            const Picture back = qxtool::readPicture(path("p.png"));
            ASSERT_EQ(back.width, width);
            ASSERT_EQ(back.height, 3);
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < width; ++x) EXPECT_EQ(back.colour(x, y), p.colour(x, y));
        }
    Picture rgb;
    rgb.width = 5;
    rgb.height = 4;
    for (int i = 0; i < 5 * 4 * 3; ++i) rgb.pixels.push_back(uint8_t(i * 37 + (i / 15) * 101));
    qxtool::writePictureFile(rgb, qxtool::FileType::Png, path("rgb.png"));
    expectSoundChunks(path("rgb.png"));
    const Picture back = qxtool::readPicture(path("rgb.png"));
    ASSERT_EQ(back.kind, Picture::Kind::Rgb);
    EXPECT_EQ(back.pixels, rgb.pixels);
}

// ---- Damaged files ----------------------------------------------------------

std::string bytesOf(const std::string& file) {
    return slurp(file);
}

// Stores the low byte first, as PCX headers do. The string must already reach past at + 1, since
// nothing is appended, and bits above 16 are dropped.
void put16(std::string& b, size_t at, uint32_t v) {
    b[at] = char(v & 0xFF);
    b[at + 1] = char(v >> 8);
}
// As put16 with four bytes: 0x3ADE68B1 goes in as B1 68 DE 3A. It is used for the signature and
// the page offsets of DCX files.
void put32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = char(v >> (8 * i));
}
// The reverse of put32. It starts from the highest byte and shifts, and the cast keeps bytes of
// 0x80 and up from turning negative.
uint32_t get32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(b[at + size_t(i)]);
    return v;
}

// A header of `planes` planes of `bits` bits, `width` x `height`.
std::string header(int width, int height, int bits, int planes, int stride) {
    std::string h(128, '\0');
    h[0] = 0x0A, h[1] = 5, h[2] = 1, h[3] = char(bits), h[65] = char(planes);
    // The minimums stay 0, so the maximum is one less than the size: 8200 pixels give 8199. A
    // width of 65536 gives 65535, which reads as -1 in 16 signed bits, so the tests of such pages
    // move the window afterwards.
    put16(h, 8, uint32_t(width - 1));
    put16(h, 10, uint32_t(height - 1));
    put16(h, 66, uint32_t(stride));
    return h;
}

// Each damaged file with what check names, and the statuses of check,
// export, export --salvage and info; a whole file for contrast.
TEST_F(Tool, DamagedFilesAreNamedAndRefused) {
    const std::string samples = QXPCX_SAMPLES;
    const std::string gradient = bytesOf(samples + "/gradient-24bit.pcx");
    const std::string wheel = bytesOf(samples + "/wheel-8bit.pcx");
    std::string album = bytesOf(samples + "/album.dcx");
    std::string inverted = bytesOf(samples + "/bilevel-1bit.pcx");
    put16(inverted, 8, 65534);
    std::string pastEnd = album;
    put32(pastEnd, 8, 999999);
    std::ofstream(path("cut.pcx"), std::ios::binary) << gradient.substr(0, 3000);
    std::ofstream(path("trailer.pcx"), std::ios::binary) << wheel.substr(0, wheel.size() - 200);
    std::ofstream(path("header.pcx"), std::ios::binary) << gradient.substr(0, 128);
    std::ofstream(path("inverted.pcx"), std::ios::binary) << inverted;
    std::ofstream(path("pastend.dcx"), std::ios::binary) << pastEnd;
    std::ofstream(path("cut.dcx"), std::ios::binary) << album.substr(0, album.size() - 500);
    std::ofstream(path("whole.dcx"), std::ios::binary) << album;
    std::ofstream(path("nopages.dcx"), std::ios::binary)
        << album.substr(0, 4) << std::string(4, '\0');
    // 0 planes of 8 bits, 61 pixels wide, and no plane-row length at all.
    std::ofstream(path("noplanes.pcx"), std::ios::binary)
        << header(61, 4, 8, 0, 0) << std::string(300, '\x11');
    const struct {
        const char* file;
        std::string fault;
        int check, exported, salvaged, info;
    } cases[] = {
        {"whole.dcx", "page 4: ok", 0, 0, 0, 0},
        {"cut.pcx", "page 1: damaged: the data ends in row 17 of 45", 1, 1, 3, 1},
        {"trailer.pcx", "the 256-colour palette trailer is missing", 1, 1, 3, 1},
        {"header.pcx", "the data ends in row 1 of 45", 1, 1, 3, 1},
        {"inverted.pcx", "XMax 65534 reads as -2: the page has no pixels", 1, 1, 1, 1},
        {"pastend.dcx", "page 2: damaged: its offset 999999 is past the end of the file", 1, 1, 1,
         1},
        {"cut.dcx", "page 4: damaged: the data ends in row", 1, 1, 3, 1},
        {"nopages.dcx", "page 1: damaged: the directory lists no page", 1, 1, 1, 1},
        {"noplanes.pcx", "0 planes of 8 bits is no PCX layout; PlaneBytesPerLine 0 is not positive",
         1, 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Result checked = run(std::string("check ") + path(c.file));
        EXPECT_EQ(checked.status, c.check);
        EXPECT_NE(checked.out.find(c.fault), std::string::npos) << checked.out;
        // -q: the damaged lines alone, nothing for a whole file.
        const Result quiet = run(std::string("-q check ") + path(c.file));
        EXPECT_EQ(quiet.status, c.check);
        if (c.check) {
            EXPECT_NE(quiet.out.find(c.fault), std::string::npos) << quiet.out;
        }
        EXPECT_EQ(quiet.out.find(": ok\n"), std::string::npos) << quiet.out;
        EXPECT_EQ(quiet.out.find(": note: "), std::string::npos) << quiet.out;
        if (!c.check) {
            EXPECT_EQ(quiet.out, "");
        }
        const std::string all = " --all -o " + path("o.png");
        const Result strict = run(std::string("export ") + path(c.file) + all);
        EXPECT_EQ(strict.status, c.exported) << strict.err;
        if (c.exported) {
            EXPECT_NE(strict.err.find(c.fault.substr(c.fault.rfind(": ") + 2)), std::string::npos)
                << strict.err;
        }
        const Result salvaged = run(std::string("export ") + path(c.file) + all + " --salvage");
        EXPECT_EQ(salvaged.status, c.salvaged) << salvaged.err;
        if (c.salvaged == 3) {
            EXPECT_NE(salvaged.err.find("warning"), std::string::npos);
        }
        EXPECT_EQ(run(std::string("info ") + path(c.file)).status, c.info);
        std::system(("rm -f " + path("o-*.png")).c_str());
        // The other commands that load pages are as strict as export: a
        // damaged page saved again or drawn would pass for a whole one.
        const std::string in = path(c.file) + " ";
        for (const std::string& command : std::vector<std::string>{
                 "import " + in + "-o " + path("i.dcx"), "add " + in + path("a.dcx"),
                 "sheet " + in + "-o " + path("s.png"), "compact " + in + "-o " + path("c.dcx")}) {
            if (command.rfind("compact", 0) == 0 &&
                std::string(c.file).find(".dcx") == std::string::npos)
                continue;
            const Result r = run(command);
            EXPECT_EQ(r.status, c.exported) << command << "\n" << r.err;
            if (c.exported) {
                EXPECT_NE(r.err.find(c.fault.substr(c.fault.rfind(": ") + 2)), std::string::npos)
                    << command << "\n"
                    << r.err;
            }
        }
        std::system(("rm -f " + path("i.dcx") + " " + path("a.dcx") + " " + path("s.png") + " " +
                     path("c.dcx"))
                        .c_str());
    }
    // Strict, nothing is written for a damaged page.
    EXPECT_EQ(run("export " + path("cut.pcx") + " -o " + path("cut.png")).status, 1);
    EXPECT_FALSE(std::ifstream(path("cut.png")).good());
}

// A DCX file with a bad page still shows and exports its good pages, and
// --json gives the bad page as an error object.
TEST_F(Tool, GoodPagesOfADcxWithABadOne) {
    // The bad page is once the first and once one between good pages, to show that the pages after
    // it are still reached in both places.
    for (uint32_t bad : {1u, 2u}) {
        SCOPED_TRACE("page " + std::to_string(bad));
        std::string album = bytesOf(std::string(QXPCX_SAMPLES) + "/album.dcx");
        // Page n has its offset at byte 4 x n of the file: page 1 at 4, page 2 at 8.
        put32(album, 4 * bad, 999999);
        std::ofstream(path("bad.dcx"), std::ios::binary) << album;
        const Result info = run("info " + path("bad.dcx"));
        EXPECT_EQ(info.status, 1);
        EXPECT_NE(info.out.find("page 3: 64 x 48, 8 bits"), std::string::npos) << info.out;
        // The output (a file, say) points to where the fault is said, not
        // "below" it.
        EXPECT_NE(info.out.find("page " + std::to_string(bad) +
                                ": damaged (its fault is on standard error)"),
                  std::string::npos)
            << info.out;
        EXPECT_NE(info.err.find("page " + std::to_string(bad) + ": its offset 999999 is past"),
                  std::string::npos)
            << info.err;
        // Two files in one report: the one with the bad page, and one that does not exist. Both
        // faults must appear as error objects beside the good pages.
        const Result json = run("info --json " + path("bad.dcx") + " " + path("missing.pcx"));
        EXPECT_NE(json.out.find("{\"page\": " + std::to_string(bad) + ", \"error\": "),
                  std::string::npos)
            << json.out;
        EXPECT_NE(json.out.find("\"page\": 4, \"width\": 67"), std::string::npos);
        EXPECT_NE(json.out.find("missing.pcx\", \"error\": "), std::string::npos);
        const Result exported = run("export " + path("bad.dcx") + " --all -o " + path("p.png"));
        EXPECT_EQ(exported.status, 1);
        // Each page but the bad one, under its own number: leaving out page 2 must not turn p-3
        // into p-2. The list is already in the sorted order that files() returns.
        std::vector<std::string> want = {"bad.dcx"};
        for (uint32_t p = 1; p <= 4; ++p)
            if (p != bad) want.push_back("p-" + std::to_string(p) + ".png");
        EXPECT_EQ(files(), want);
        // Otherwise the second round would still find p-2.png, the page it expects to be missing.
        std::system(("rm -f " + path("p-*.png")).c_str());
    }
}

// --salvage keeps the rows the data covers and blanks the rest.
TEST_F(Tool, SalvageKeepsTheDecodedRows) {
    const std::string gradient = bytesOf(std::string(QXPCX_SAMPLES) + "/gradient-24bit.pcx");
    std::ofstream(path("whole.pcx"), std::ios::binary) << gradient;
    std::ofstream(path("cut.pcx"), std::ios::binary) << gradient.substr(0, 3000);
    // The uncut sample gives the pixels that the saved rows are held against.
    ok("export " + path("whole.pcx") + " -o " + path("whole.pam"));
    const Result r = run("export " + path("cut.pcx") + " -o " + path("cut.pam") + " --salvage");
    ASSERT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("rows 17 to 45 are blank"), std::string::npos) << r.err;
    const Picture whole = qxtool::readPicture(path("whole.pam"));
    const Picture cut = qxtool::readPicture(path("cut.pam"));
    ASSERT_EQ(cut.height, whole.height);
    // Messages count rows from 1 and this loop from 0: rows 1 to 16 are y 0 to 15. Row 17, where
    // the data stops part of the way, is blank as a whole, not half filled.
    for (int y = 0; y < cut.height; ++y)
        for (int x = 0; x < cut.width; ++x)
            ASSERT_EQ(cut.colour(x, y), y < 16 ? whole.colour(x, y) : 0u) << x << ", " << y;
}

// The pixel budget: its default, the environment and the option, 0 for none;
// a page above it is refused before it is loaded, the message naming its size.
TEST_F(Tool, PixelBudget) {
    // A whole 1-bit page of 8200 x 8200, just above the default.
    std::string page = header(8200, 8200, 1, 1, 1026);
    std::string row;
    for (int i = 0; i < 16; ++i) row.append("\xFF\x00", 2);
    row.append("\xD2\x00", 2);  // 16 x 63 + 18 = 1026 bytes
    for (int y = 0; y < 8200; ++y) page += row;
    std::ofstream(path("big.pcx"), std::ios::binary) << page;
    ok("check " + path("big.pcx"));
    const Result refused = run("export " + path("big.pcx") + " -o " + path("big.png"));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("8200 x 8200 is 67240000 pixels, above the budget of 67108864"),
              std::string::npos)
        << refused.err;
    const std::string small = std::string(QXPCX_SAMPLES) + "/wheel-8bit.pcx -o " + path("w.png");
    EXPECT_EQ(run("export " + small + " --max-pixels 3071").status, 1);
    ok("export " + small + " --max-pixels 3072");
    EXPECT_EQ(run("export " + small + " --max-pixels=-1").status, 2);
    // A decimal number alone, as the library parses it: " -1" is no budget
    // of 2^64 - 1, and a space or sign is not skipped.
    for (const char* bad : {"' -1'", "' 5'", "'5 '", "+5", "18446744073709551616", "''"}) {
        const Result r = run("export " + small + " --max-pixels " + bad);
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("--max-pixels takes a number of pixels"), std::string::npos) << r.err;
    }
    for (const char* bad : {" -1", "5 ", "-1"}) {
        setenv("QXPCX_MAX_PIXELS", bad, 1);
        const Result r = run("export " + small);
        EXPECT_NE(r.status, 0) << bad;
        EXPECT_NE(r.err.find("QXPCX_MAX_PIXELS: give a number of pixels"), std::string::npos)
            << r.err;
    }
    setenv("QXPCX_MAX_PIXELS", "3071", 1);
    EXPECT_EQ(run("export " + small).status, 1);
    ok("export " + small + " --max-pixels 0");  // the option over the environment
    unsetenv("QXPCX_MAX_PIXELS");
    ok("export " + small);
    // Every command that loads the page holds to the budget: a whole 1-bit
    // page of 32768 x 32768 in a DCX file of 4 MB would cost seconds and
    // gigabytes to load.
    std::string dcx(4100, '\0');
    put32(dcx, 0, 0x3ADE68B1);
    put32(dcx, 4, 4100);
    std::string wideRow;
    for (int i = 0; i < 65; ++i) wideRow.append("\xFF\x00", 2);
    wideRow.append("\xC1\x00", 2);  // 65 x 63 + 1 = 4096 bytes
    std::ofstream bombFile(path("bomb.dcx"), std::ios::binary);
    bombFile << dcx << header(32768, 32768, 1, 1, 4096);
    for (int y = 0; y < 32768; ++y) bombFile << wideRow;
    bombFile.close();
    ok("check " + path("bomb.dcx"));
    const std::string bomb = path("bomb.dcx");
    for (const std::string& command : std::vector<std::string>{
             "sheet " + bomb + " -o " + path("s.png"), "import " + bomb + " -o " + path("i.dcx"),
             "add " + bomb + " " + path("a.dcx"), "compact " + bomb + " -o " + path("c.dcx"),
             "export " + bomb + " --all --salvage -d " + path("e")}) {
        const Result r = run(command);
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_NE(r.err.find("32768 x 32768 is 1073741824 pixels, above the budget"),
                  std::string::npos)
            << command << "\n"
            << r.err;
    }
    ok("sheet " + small.substr(0, small.find(" -o")) + " -o " + path("s.png") +
       " --max-pixels 3072");
    EXPECT_EQ(run("sheet " + small.substr(0, small.find(" -o")) + " -o " + path("s.png") +
                  " --max-pixels 3071")
                  .status,
              1);
}

// Page 1 of a DCX file in each (planes, bits) pair: info, check and export
// agree with each other (and with the library's describe and loads), and
// page 2 exports whatever page 1 is.
TEST_F(Tool, EveryLayoutGetsOneVerdict) {
    struct Case {
        int planes, bits;
        bool known;
    } const cases[] = {{1, 1, true},  {1, 8, true},  {2, 1, true},  {3, 8, true},  {4, 8, true},
                       {2, 8, false}, {4, 2, false}, {1, 3, false}, {1, 24, false}};
    for (const Case& c : cases) {
        const int width = 10, height = 4, stride = (width * c.bits + 7) / 8;
        fixtures::Bytes first =
            fixtures::Header().size(width, height).depth(c.bits, c.planes).stride(stride).bytes();
        for (int row = 0; row < height * c.planes; ++row) {
            const fixtures::Bytes coded = fixtures::rle(fixtures::Bytes(size_t(stride), 0x21));
            first.insert(first.end(), coded.begin(), coded.end());
        }
        if (c.planes * c.bits == 8) {
            const fixtures::Bytes t = fixtures::trailer([](int i) { return uint32_t(i); });
            first.insert(first.end(), t.begin(), t.end());
        }
        fixtures::Bytes second = fixtures::Header().size(8, 1).depth(1, 1).stride(2).bytes();
        second.insert(second.end(), {0x0F, 0x3C});
        const fixtures::Bytes file = fixtures::dcx({first, second});
        std::ofstream(path("l.dcx"), std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
        const std::string what = std::to_string(c.planes) + " x " + std::to_string(c.bits);
        const int status = c.known ? 0 : 1;
        EXPECT_EQ(run("info " + path("l.dcx")).status, status) << what;
        const Result check = run("check " + path("l.dcx"));
        EXPECT_EQ(check.status, status) << what;
        for (const std::string salvage : {"", " --salvage"}) {
            const Result r =
                run("export " + path("l.dcx") + " --page 1 -o " + path("l.png") + salvage);
            EXPECT_EQ(r.status, status) << what << salvage << "\n" << r.err;
            if (!c.known) {
                EXPECT_NE(r.err.find("page 1: " + std::to_string(c.planes) + " plane"),
                          std::string::npos)
                    << r.err;
                EXPECT_NE(r.err.find("is no PCX layout"), std::string::npos) << r.err;
            }
        }
        ok("export " + path("l.dcx") + " --page 2 -o " + path("l2.png"));
    }
}

// The readers believe no declared size: it is checked against the budget
// before anything is allocated (and against the bytes present where a byte
// holds a bounded count of pixels: PNG, raw PNM), and an endless input stops
// at what the budget reads.
TEST_F(Tool, ReadersCheckTheDeclaredSize) {
    std::ofstream(path("huge.ppm"), std::ios::binary) << "P6 32768 32768 255 ";
    std::ofstream(path("cut.pgm"), std::ios::binary) << "P5 400 300 255\n"
                                                     << std::string(5000, 'x');
    // A 69-byte PNG declaring 32768 x 32768 RGB.
    const unsigned char png[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
        0x44, 0x52, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x80, 0x00, 0x08, 0x02, 0x00, 0x00,
        0x00, 0x4b, 0x1e, 0x34, 0x28, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x78,
        0x9c, 0x63, 0x60, 0xa0, 0x3d, 0x00, 0x00, 0x00, 0x64, 0x00, 0x01, 0x86, 0x64, 0x3c,
        0x35, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    std::ofstream(path("huge.png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(png), sizeof png);
    // TIFF files the reader fuzz target found: a page of 16388 x 12291
    // pixels in 141 bytes, and one of 41058 samples a pixel.
    const std::string tiff0 = std::string(
        "\x49\x49\x2a\x00\x08\x00\x00\x00\x09\x00\x00\x01\x03\x00\x01\x00"
        "\x00\x00\x04\x40\x00\x00\x01\x01\x03\x00\x01\x00\x00\x00\x03\x30"
        "\x00\x00\x02\x01\x03\x00\x01\x00\x00\x00\x08\x00\x00\x00\x03\x01"
        "\x03\x00\x01\x00\x00\x00\x01\x00\x00\x00\xf5\xfe\x01\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x11\x01\x03\x00\x01\x00\x00\x00\x7a\x00"
        "\x00\x00\x15\x01\x03\x00\x01\x00\x00\x00\x01\x00\x00\xfc\xe9\xfe"
        "\xfc\xff\xfe\xff\xff\x00\x03\x00\x00\x00\x17\x84\x01\x00\x00\x00"
        "\x00\x00\x00\x05\x00\x09\x00\x00\x01\x03\x00\x01\x00\xf5\x29\x04"
        "\x00\xd8\x00\x20\xff\xff\xff\x0a\x0a\x00\x00\x01\x00",
        141);
    std::ofstream(path("t0.tif"), std::ios::binary) << tiff0;
    const std::string tiff1 = std::string(
        "\x49\x49\x2a\x00\x08\x00\x00\x00\x09\x00\x00\x01\x03\x00\x01\x00"
        "\x00\x00\x04\x00\x00\x00\x01\x01\x03\x00\x01\x00\x00\x00\x03\x07"
        "\x00\x00\x02\x01\x03\x00\x01\x00\x00\x00\x08\x00\x00\x00\x03\x01"
        "\x03\x00\x01\x00\x00\x00\x00\x00\x01\x00\x06\x01\x03\x00\x01\x00"
        "\x01\x00\x00\x00\x00\x00\x11\x01\x03\x00\x01\x00\x00\x00\x7a\x00"
        "\x62\x00\x15\x01\x03\x00\x01\x00\x00\x00\x62\xa0\x00\x19\x82\x00"
        "\x03\x00\x01\x00\x00\x00\x03\x00\x00\xf8\x17\x01\x03\x00\x01\x00"
        "\x00\x00\x0c\x00\x00\x00\x00\x00\x00\x00\x78\x8c\x89\x50\x4e\x47"
        "\x0d\x0a\x1a\x0a\x00\xa0\xb4\xc8\xdc",
        137);
    std::ofstream(path("t1.tif"), std::ios::binary) << tiff1;
    std::ofstream(path("wide.pgm"), std::ios::binary) << "P5 32767 1 255\n"
                                                      << std::string(32767, '\x40');
    const struct {
        std::string args;
        std::string mentions;
    } cases[] = {
        {"import " + path("huge.ppm") + " -o " + path("o.pcx"),
         "32768 x 32768 is 1073741824 pixels, above the budget of 67108864"},
        {"import " + path("huge.ppm") + " -o " + path("o.pcx") + " --max-pixels 0",
         "the raster is truncated: a 32768 x 32768 picture needs at least 3221225472 bytes"},
        {"import " + path("cut.pgm") + " -o " + path("o.pcx"), "the raster is truncated"},
        {"import " + path("huge.png") + " -o " + path("o.pcx"), "above the budget"},
        {"import " + path("huge.png") + " -o " + path("o.pcx") + " --max-pixels 0",
         "its 69 bytes cannot hold a 32768 x 32768 picture"},
        {"import /dev/zero -o " + path("o.pcx") + " --max-pixels 1000",
         "more than 67116864 bytes, above what the pixel budget reads"},
        {"import " + path("t0.tif") + " -o " + path("o.pcx") + " --salvage",
         "16388 x 12291 is 201424908 pixels, above the budget"},
        {"import " + path("t0.tif") + " -o " + path("o.pcx") + " --max-pixels 0",
         "t0.tif: page 2: its directory cannot be read"},
        {"import " + path("t1.tif") + " -o " + path("o.pcx"),
         "t1.tif: page 1: its directory is damaged: TIFFFetchNormalTag: Incorrect count for "
         "\"PhotometricInterpretation\"; tag ignored"},
        {"import " + path("t1.tif") + " -o " + path("o.pcx") + " --salvage",
         "more than this reader takes"},
        {"import " + path("wide.pgm") + " -o " + path("o.pcx") + " --bpp 8",
         "a 32767 x 1 picture does not fit a PCX page at 8 bits (1 to 32766 pixels wide"},
    };
    for (const auto& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_NE(r.err.find(c.mentions), std::string::npos) << c.args << "\n" << r.err;
    }
    ok("import " + path("wide.pgm") + " -o " + path("o.pcx") + " --bpp 4");
}

// A page too large to hold as a picture goes to PNM a row at a time, and to
// PNG from its rows at 1 bit a pixel: a 65536 x 2048 1-bit page (134 MB as a
// picture of a byte a pixel) exports in far less, with every pixel right.
TEST_F(Tool, LargePagesStreamToPngAndPnm) {
    std::string page = header(65536, 2048, 1, 1, 8192);
    put16(page, 4, 0x8000);  // XMin -32768, XMax 32767
    put16(page, 8, 0x7FFF);
    page[19] = page[20] = page[21] = char(0xFF);  // black, white
    std::string row;
    for (int i = 0; i < 130; ++i) row.append("\xFF\xAA", 2);
    row.append("\xC2\x0F", 2);  // 130 x 63 + 2 = 8192 bytes
    for (int y = 0; y < 2048; ++y) page += row;
    std::ofstream(path("wide.pcx"), std::ios::binary) << page;
    long peak = 0;
    measured("export " + path("wide.pcx") + " -o " + path("wide.png") + " --max-pixels 0", peak);
    measured("export " + path("wide.pcx") + " -o " + path("wide.pbm") + " --max-pixels 0", peak);
    EXPECT_LT(peak, 64 * 1024) << "peak kB of the largest export";
    qxtool::setPixelBudget(0);  // this process reads them back whole
    for (const char* name : {"wide.png", "wide.pbm"}) {
        SCOPED_TRACE(name);
        const Picture p = qxtool::readPicture(path(name));
        ASSERT_EQ(p.width, 65536);
        ASSERT_EQ(p.height, 2048);
        for (int y : {0, 1000, 2047})
            for (int x : {0, 1, 65532, 65533, 65534, 65535})
                EXPECT_EQ(p.colour(x, y),
                          x < 65528 ? (x % 2 ? 0u : 0xFFFFFFu) : (x % 8 < 4 ? 0u : 0xFFFFFFu))
                    << x << ", " << y;
    }
}

// TIFF and JPEG take a page from its rows too, a strip or a scanline at a
// time: a 32768 x 4096 1-bit page and an 8192 x 4096 24-bit page (134 and
// 100 MB as pictures) export to both in far less, the TIFF's pixels right.
TEST_F(Tool, LargePagesStreamToTiffAndJpeg) {
    // `bytes` of a row: runs of 63 `a`, then the rest `b`.
    const auto runs = [](int bytes, char a, char b) {
        std::string row;
        for (int i = 0; i < bytes / 63; ++i) row += std::string("\xFF") + a;
        return row + char(0xC0 | bytes % 63) + b;
    };
    std::string bw = header(32768, 4096, 1, 1, 4096);
    bw[19] = bw[20] = bw[21] = char(0xFF);  // black, white
    for (int y = 0; y < 4096; ++y) bw += runs(4096, char(0xAA), 0x0F);
    std::ofstream(path("bw.pcx"), std::ios::binary) << bw;
    std::string rgb = header(8192, 4096, 8, 3, 8192);
    for (int y = 0; y < 4096; ++y)
        rgb += runs(8192, 0x40, 0x41) + runs(8192, char(0x80), char(0x81)) +
               runs(8192, char(0xC0), char(0xC1));
    std::ofstream(path("rgb.pcx"), std::ios::binary) << rgb;
    long peak = 0;
    for (const char* out : {"bw.tif", "bw.jpg", "rgb.tif", "rgb.jpg"}) {
        const std::string in = std::string(out).substr(0, 2) == "bw" ? "bw.pcx" : "rgb.pcx";
        measured("export " + path(in) + " -o " + path(out) + " --max-pixels 0 -j 1", peak);
    }
    // Below either page as a picture (100 and 134 MB), with room for what
    // AddressSanitizer keeps of freed blocks; about 12 MB without it.
    EXPECT_LT(peak, 96 * 1024) << "peak kB of the largest export";

    qxtool::setPixelBudget(0);  // this process reads them back whole
    const Picture t1 = qxtool::TiffReader(path("bw.tif")).page(1);
    ASSERT_EQ(t1.width, 32768);
    ASSERT_EQ(t1.height, 4096);
    for (int y : {0, 4095})
        for (int x : {0, 1, 32758, 32759, 32760, 32764, 32767})
            EXPECT_EQ(t1.colour(x, y),
                      x < 32760 ? (x % 2 ? 0u : 0xFFFFFFu) : (x % 8 < 4 ? 0u : 0xFFFFFFu))
                << x << ", " << y;
    const Picture t24 = qxtool::TiffReader(path("rgb.tif")).page(1);
    ASSERT_EQ(t24.width, 8192);
    ASSERT_EQ(t24.height, 4096);
    for (int y : {0, 4095})
        for (int x : {0, 8189, 8190, 8191})
            EXPECT_EQ(t24.colour(x, y), x < 8190 ? 0x4080C0u : 0x4181C1u) << x << ", " << y;
    for (const char* name : {"bw.jpg", "rgb.jpg"}) {
        const Picture j = qxtool::readJpeg(path(name));
        EXPECT_EQ(j.width, name[0] == 'b' ? 32768 : 8192) << name;
        EXPECT_EQ(j.height, 4096) << name;
    }
}

// Every layout goes out from its rows, whatever it loads as: pages of 4
// planes of 8 bits (read as 24), 3 planes of 8 and 4 planes of 1 bit, each
// above 100 MB as a picture, export to PPM, PGM and TIFF in far less, their
// pixels right.
TEST_F(Tool, EveryLayoutExportsFromItsRows) {
    const auto runs = [](int bytes, char a, char b) {
        std::string row;
        for (int i = 0; i < bytes / 63; ++i) row += std::string("\xFF") + a;
        return row + char(0xC0 | bytes % 63) + b;
    };
    const struct {
        const char* name;
        int width, bits, planes;
        uint32_t left, right;  // the colours of the two runs of a row
    } cases[] = {
        {"rgba", 8192, 8, 4, 0x4080C0, 0x4181C1},
        {"rgb", 8192, 8, 3, 0x4080C0, 0x4181C1},
        {"nibbles", 32768, 1, 4, 0x000000, 0xFFFFFF},
    };
    long peak = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int stride = c.width * c.bits / 8;
        std::string page = header(c.width, 4096, c.bits, c.planes, stride);
        for (int i = 0; i < 48; ++i)
            page[16 + i] = char(i < 3 ? 0 : 0xFF);  // 0 black, others white
        std::string row;
        for (int p = 0; p < c.planes; ++p)
            row += c.bits == 8 ? runs(stride, char(0x40 + 0x40 * p), char(0x41 + 0x40 * p))
                               : runs(stride, 0, char(0xFF));
        for (int y = 0; y < 4096; ++y) page += row;
        std::ofstream(path(std::string(c.name) + ".pcx"), std::ios::binary) << page;
        for (const char* ext : {".ppm", ".pgm", ".tif"})
            measured("export " + path(std::string(c.name) + ".pcx") + " -o " +
                         path(std::string(c.name) + ext) + " --max-pixels 0 -j 1",
                     peak);
    }
    // Below any of the pages as a picture (100 and 134 MB), with room for
    // what AddressSanitizer keeps of freed blocks; about 7 MB without it.
    EXPECT_LT(peak, 64 * 1024) << "peak kB of the largest export";
    qxtool::setPixelBudget(0);  // this process reads them back whole
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int stride = c.width * c.bits / 8;
        const Picture ppm = qxtool::readPicture(path(std::string(c.name) + ".ppm"));
        const Picture tif = qxtool::TiffReader(path(std::string(c.name) + ".tif")).page(1);
        for (const Picture* p : {&ppm, &tif}) {
            ASSERT_EQ(p->width, c.width);
            ASSERT_EQ(p->height, 4096);
            const int split = (stride / 63) * 63 * 8 / c.bits;
            for (int y : {0, 4095}) {
                EXPECT_EQ(p->colour(split - 1, y), c.left) << y;
                EXPECT_EQ(p->colour(split, y), c.right) << y;
            }
        }
    }
}

// A page whose rows are more than a whole page's PNG holds for its one
// compression (65536 x 32768 at 1 bit: 268 MB of rows) goes to PNG a row at
// a time, in memory of the order of a row; its rows come out as they went in.
TEST_F(Tool, PngPagesAboveTheWholePageBoundStream) {
    const int width = 65536, height = 32768;
    std::string page = header(width, height, 1, 1, width / 8);
    put16(page, 4, 0x8000);  // XMin -32768, XMax 32767
    put16(page, 8, 0x7FFF);
    page[19] = page[20] = page[21] = char(0xFF);  // black, white
    std::string row;
    for (int i = 0; i < 130; ++i) row.append("\xFF\xAA", 2);  // 63 x 0xAA
    row.append("\xC2\x0F", 2);                                // 2 x 0x0F
    for (int y = 0; y < height; ++y) page += row;
    std::ofstream(path("tall.pcx"), std::ios::binary) << page;
    long peak = 0;
    measured("export " + path("tall.pcx") + " -o " + path("tall.png") + " --max-pixels 0", peak);
    EXPECT_LT(peak, 64 * 1024) << "peak kB of the export";

    FILE* f = std::fopen(path("tall.png").c_str(), "rb");
    ASSERT_TRUE(f);
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<uint8_t> got(width / 8);
    size_t wrong = 0;
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        png_read_info(png, info);
        ASSERT_EQ(png_get_image_width(png, info), uint32_t(width));
        ASSERT_EQ(png_get_image_height(png, info), uint32_t(height));
        ASSERT_EQ(png_get_bit_depth(png, info), 1);
        for (int y = 0; y < height; ++y) {
            png_read_row(png, got.data(), nullptr);
            for (size_t x = 0; x < got.size(); ++x)
                wrong += got[x] != (x < got.size() - 2 ? 0xAA : 0x0F);
        }
    } else {
        ADD_FAILURE() << "libpng cannot read tall.png";
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    EXPECT_EQ(wrong, 0u);
}

// A PNG coded a row at a time holds the pixels of the one coded whole, at
// every depth a page has.
TEST_F(Tool, PngRowsAndWholePngHoldTheSamePixels) {
    const int width = 5, height = 3;
    const std::vector<uint32_t> palette = {0x000000, 0xFFFFFF, 0x20A040, 0x808080,
                                           0xC00000, 0x0000C0, 0x404040, 0xF0F0F0};
    for (const int bits : {1, 4, 8, 24}) {
        Picture p;
        p.width = width;
        p.height = height;
        p.kind = bits == 24 ? Picture::Kind::Rgb : Picture::Kind::Indexed;
        if (bits != 24) p.palette.assign(palette.begin(), palette.begin() + (bits == 1 ? 2 : 8));
        const size_t stride = bits == 24 ? width * 3 : (size_t(width) * size_t(bits) + 7) / 8;
        std::vector<std::vector<uint8_t>> rows(height, std::vector<uint8_t>(stride, 0));
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                if (bits == 24) {
                    for (int c = 0; c < 3; ++c) {
                        const uint8_t v = uint8_t(x * 50 + y * 20 + c * 7);
                        rows[size_t(y)][size_t(3 * x + c)] = v;
                        p.pixels.push_back(v);
                    }
                    continue;
                }
                const uint8_t v = uint8_t((x + 2 * y) % (bits == 1 ? 2 : 8));
                p.pixels.push_back(v);
                const int perByte = 8 / bits;
                rows[size_t(y)][size_t(x / perByte)] |=
                    uint8_t(v << (8 - bits * (x % perByte + 1)));
            }
        // Coded a row at a time (no page is too small for it when asked) and
        // whole: the same pixels.
        qxtool::writePictureFile(p, qxtool::FileType::Png, path("whole.png"));
        {
            qxtool::PngWriter w(path("rows.png"), width, height, bits, p.palette, 0, 0,
                                /*wholeUpTo=*/0);
            for (const auto& r : rows) w.row(r.data());
            w.finish();
        }
        EXPECT_NE(slurp(path("rows.png")), slurp(path("whole.png"))) << bits;  // zlib's, unfiltered
        EXPECT_EQ(difference(qxtool::readPicture(path("rows.png")),
                             qxtool::readPicture(path("whole.png"))),
                  0)
            << bits;
    }
}

// The page writer, fed a loaded page's rows, writes the bytes that
// writePictureFile writes for the page's picture: at every depth; with
// palettes that give every index a colour (rows taken as they are) and that
// lack some (those read as 0); with widths that leave padding bits, set as a
// file may set them; and it refuses a wrong count of rows.
TEST_F(Tool, PageWriterWritesThePicturesPng) {
    struct Case {
        int bits;
        size_t colours;
        int width;
    } const cases[] = {{1, 2, 13},   {1, 1, 9},  {4, 16, 7}, {4, 8, 5},   {4, 3, 4},
                       {8, 256, 37}, {8, 20, 6}, {8, 3, 11}, {24, 0, 10}, {24, 0, 16}};
    const int height = 4;
    uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return uint8_t(seed >> 16);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.colours) + " colours, " +
                     std::to_string(c.width) + " wide");
        Picture p;
        p.width = c.width;
        p.height = height;
        p.xDpi = 150;
        p.yDpi = 300;
        p.kind = c.bits == 24 ? Picture::Kind::Rgb : Picture::Kind::Indexed;
        for (size_t i = 0; i < c.colours; ++i) p.palette.push_back(uint32_t(i * 0x010305 + 7));
        const size_t stride = (size_t(c.width) * size_t(c.bits) + 7) / 8;
        std::vector<std::vector<uint8_t>> rows(height, std::vector<uint8_t>(stride));
        for (auto& row : rows) {
            for (uint8_t& b : row) b = next();
            for (int x = 0; x < c.width; ++x) {
                if (c.bits == 24) {
                    p.pixels.insert(p.pixels.end(), row.begin() + 3 * x, row.begin() + 3 * x + 3);
                    continue;
                }
                const unsigned v = c.bits == 8   ? row[size_t(x)]
                                   : c.bits == 4 ? row[size_t(x) / 2] >> (x % 2 ? 0 : 4) & 0xF
                                                 : row[size_t(x) / 8] >> (7 - x % 8) & 1;
                p.pixels.push_back(uint8_t(v < c.colours ? v : 0));
            }
        }
        qxtool::writePictureFile(p, qxtool::FileType::Png, path("picture.png"));
        {
            qxtool::PngWriter w(path("rows.png"), c.width, height, c.bits, p.palette, 150, 300);
            for (const auto& row : rows) w.row(row.data());
            w.finish();
        }
        EXPECT_EQ(slurp(path("rows.png")), slurp(path("picture.png")));
        EXPECT_EQ(difference(qxtool::readPicture(path("rows.png")), p), 0);
    }
    qxtool::PngWriter few(path("few.png"), 4, 2, 8, std::vector<uint32_t>(256), 0, 0);
    const uint8_t row[4] = {};
    few.row(row);
    EXPECT_THROW(few.finish(), std::runtime_error);
    few.row(row);
    EXPECT_THROW(few.row(row), std::runtime_error);
    EXPECT_EQ(files(), (std::vector<std::string>{"picture.png", "rows.png"}));
}

// A page of the 256 greys in order (an 8-bit grey page) goes to a grey PNG,
// with no palette, whole or a row at a time; a palette of the same greys in
// another order, or of fewer, stays a palette. The pixels are the same.
TEST_F(Tool, AGreyPageIsAGreyPng) {
    std::vector<uint32_t> shuffled = qxtool::greyRamp(256);
    std::swap(shuffled[3], shuffled[200]);
    const struct {
        std::vector<uint32_t> palette;
        uint8_t colourType;
    } cases[] = {{qxtool::greyRamp(256), 0}, {shuffled, 3}, {qxtool::greyRamp(200), 3}};
    for (const auto& c : cases) {
        for (const uint64_t wholeUpTo : {qxtool::kWholePngUpTo, uint64_t{0}}) {
            SCOPED_TRACE(std::to_string(c.palette.size()) + " colours, type " +
                         std::to_string(c.colourType) + (wholeUpTo ? ", whole" : ", by rows"));
            Picture p;
            p.kind = Picture::Kind::Indexed;
            p.width = 17;
            p.height = 5;
            p.palette = c.palette;
            for (int i = 0; i < p.width * p.height; ++i)
                p.pixels.push_back(uint8_t(i * 13 % c.palette.size()));
            {
                qxtool::PngWriter w(path("g.png"), p.width, p.height, 8, p.palette, 0, 0,
                                    wholeUpTo);
                for (int y = 0; y < p.height; ++y) w.row(p.pixels.data() + y * p.width);
                w.finish();
            }
            const std::string png = slurp(path("g.png"));
            ASSERT_GT(png.size(), 26u);
            EXPECT_EQ(uint8_t(png[25]), c.colourType);  // IHDR's colour type
            EXPECT_EQ(png.find("PLTE") == std::string::npos, c.colourType == 0);
            EXPECT_EQ(difference(qxtool::readPicture(path("g.png")), p), 0);
        }
    }
}

// A short page keeps its pixels when a page is appended after it: its rows
// come from its own bytes only.
TEST_F(Tool, AppendingKeepsAShortPageItsPixels) {
    std::string dcx(4100, '\0');
    put32(dcx, 0, 0x3ADE68B1u);
    put32(dcx, 4, 4100);
    // A page of 4 x 4 pixels with the bytes of its first row and nothing more: indices 10, 20, 30
    // and 40, below 0xC0 and so each a pixel of its own.
    dcx += header(4, 4, 8, 1, 4) + "\x0A\x14\x1E\x28";
    std::ofstream(path("short.dcx"), std::ios::binary) << dcx;
    writePpm("red.ppm", 7, 5, pureRed);
    const std::string exportPage1 = "export " + path("short.dcx") + " --salvage -o ";
    // Status 3: the page is short, so it can be exported only with a warning.
    ASSERT_EQ(run(exportPage1 + path("before.pam")).status, 3);
    ok("add " + path("red.ppm") + " " + path("short.dcx"));
    // The directory still gives page 1 the same place, so the new page was put behind it, just
    // where a reader that overran the short page would look.
    EXPECT_EQ(get32(bytesOf(path("short.dcx")), 4), 4100u);
    ASSERT_EQ(run(exportPage1 + path("after.pam")).status, 3);
    const Picture before = qxtool::readPicture(path("before.pam"));
    const Picture after = qxtool::readPicture(path("after.pam"));
    EXPECT_EQ(difference(before, after), 0);
    // With no trailer the index stands for its own grey, and 40 is 0x28.
    EXPECT_EQ(after.colour(3, 0), 0x282828u);  // grey ramp: index 40
    // The second row has no data and stays black; the bytes of the page added behind it must not
    // show up here.
    EXPECT_EQ(after.colour(0, 1), 0u);
}

}  // namespace
