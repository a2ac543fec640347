// TIFF, JPEG and PDF files written and read back by the tool's own code, and
// read by independent tools (ImageMagick, libtiff's tiffinfo, poppler's
// pdftoppm and pdfimages), compared pixel by pixel; and the depth that a
// picture's content asks for, against what ImageMagick's identify reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tool/tool_run.h"
#include "tools/formats/formats.h"
#include "tools/image_io.h"

namespace {

using qxtool::ContentType;
using qxtool::Picture;

// Runs the command through the shell and returns all it prints on standard output. The exit status
// is dropped, and a pipe that can't be opened gives an empty string, so callers notice a failed
// tool only because the text doesn't match.
std::string capture(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char b[4096];
        size_t n;
        while ((n = std::fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
        pclose(p);
    }
    return out;
}

using tooltest::have;

// Calls f row by row from the top and stores one index byte per pixel. f must stay within the
// palette, as nothing here checks it. Resolution and the grey flag are left for the caller to set.
Picture indexed(int32_t w, int32_t h, std::vector<uint32_t> palette,
                const std::function<uint8_t(int32_t, int32_t)>& f) {
    Picture p;
    p.kind = Picture::Kind::Indexed;
    p.width = w;
    p.height = h;
    p.palette = std::move(palette);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) p.pixels.push_back(f(x, y));
    return p;
}

// Packs f's 0xRRGGBB values as three bytes per pixel. The kind isn't set, so this relies on a new
// Picture starting out as Rgb.
Picture rgb(int32_t w, int32_t h, const std::function<uint32_t(int32_t, int32_t)>& f) {
    Picture p;
    p.width = w;
    p.height = h;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const uint32_t c = f(x, y);
            // Red goes first: 0x203040 is stored as the bytes 20, 30, 40.
            p.pixels.insert(p.pixels.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
        }
    return p;
}

std::vector<uint32_t> greyRamp() {
    std::vector<uint32_t> r;
    // Multiplying by 0x010101 copies the level into all three channels, so entry 0x80 is 0x808080
    // and an index equals its grey level.
    for (uint32_t v = 0; v < 256; ++v) r.push_back(v * 0x010101u);
    return r;
}

std::vector<uint32_t> colours(uint32_t n) {
    std::vector<uint32_t> r;
    // The product wraps at 32 bits and its upper 24 bits become the colour: entry 0 is 0x000000,
    // entry 1 is 0x9E3779, entry 2 is 0x3C6EF3. The entries stay distinct for the sizes used here,
    // up to 512, which the depth test needs to count colours exactly.
    for (uint32_t i = 0; i < n; ++i) r.push_back((i * 0x9E3779B9u) >> 8 & 0xFFFFFF);
    return r;
}

// The pages of every depth, at odd widths and their own resolutions.
struct Case {
    const char* what;
    Picture picture;
    // Both what storedDepth must answer for the picture and the depth handed to TiffWriter::add.
    int32_t depth;
};
// The order of the cases matters: the resolution table below, the table of stored forms in the
// TIFF test and the "first two are bilevel" rule in the PDF test all go by position. A new case
// needs an entry in each.
std::vector<Case> pagesOfEveryDepth() {
    std::vector<Case> cases;
    // Gives an index below n that varies along both axes: with n = 16, pixel (2, 1) gets 14 + 3 +
    // 2 = 19, which becomes 3.
    const auto pattern = [](uint32_t n) {
        return [n](int32_t x, int32_t y) { return uint8_t((x * 7 + y * 3 + x * y) % n); };
    };
    // 37 pixels at one bit each fill four bytes and five bits of a fifth, so the row ends inside a
    // byte.
    cases.push_back({"black and white", indexed(37, 21, {0x000000, 0xFFFFFF}, pattern(2)), 1});
    // Here index 0 is white, the reverse of the page before, so a writer that took the index for
    // the colour would produce a negative. The width of 8 fills exactly one byte.
    cases.push_back({"white and black", indexed(8, 15, {0xFFFFFF, 0x000000}, pattern(2)), 1});
    // One bit deep but not black and white, so it must keep its palette and can't be fax-coded.
    cases.push_back({"two colours", indexed(13, 9, {0x203040, 0xF0E0C0}, pattern(2)), 1});
    cases.push_back({"16 colours", indexed(33, 17, colours(16), pattern(16)), 4});
    cases.push_back({"256 colours", indexed(41, 19, colours(256), pattern(256)), 8});
    cases.push_back({"grey ramp", indexed(29, 23, greyRamp(), pattern(256)), 8});
    cases.push_back({"24-bit",
                     rgb(31, 15,
                         [](int32_t x, int32_t y) {
                             // x * y reaches 30 * 14 = 420, so its ninth bit lands in green's
                             // lowest bit, which is free because y * 16 leaves the low four bits
                             // clear.
                             return uint32_t(x * 8) << 16 | uint32_t(y * 16) << 8 | uint32_t(x * y);
                         }),
                     24});
    // Resolutions at which a page's size in points is exact, so that a PDF
    // page renders at its resolution pixel for pixel.
    const int32_t kDpi[][2] = {{72, 144}, {96, 96},   {144, 72}, {144, 96},
                               {48, 48},  {288, 144}, {96, 192}};
    for (size_t i = 0; i < cases.size(); ++i) {
        Picture& p = cases[i].picture;
        // True for the ramp page alone; the 24-bit page has an empty palette.
        p.grey = p.palette == greyRamp();
        // The first page's 21 rows at 144 dpi, for instance, are 21 * 72 / 144 = 10.5 points high.
        // Most pages have different x and y values, so swapping the two would show.
        p.xDpi = kDpi[i][0];
        p.yDpi = kDpi[i][1];
    }
    return cases;
}

// The first pixel where the two differ by more than the tolerance in any
// channel, as a message; empty when they agree.
std::string difference(const Picture& want, const Picture& got, int tolerance = 0) {
    // Sizes are settled first, so the loop below asks both pictures only for pixels they have.
    if (want.width != got.width || want.height != got.height)
        return "size " + std::to_string(got.width) + " x " + std::to_string(got.height) + ", not " +
               std::to_string(want.width) + " x " + std::to_string(want.height);
    for (int32_t y = 0; y < want.height; ++y)
        for (int32_t x = 0; x < want.width; ++x) {
            // Comparing colours rather than stored bytes lets an indexed picture match an RGB one.
            const uint32_t a = want.colour(x, y), b = got.colour(x, y);
            for (int s = 0; s < 24; s += 8)
                if (std::abs(int(a >> s & 0xFF) - int(b >> s & 0xFF)) > tolerance) {
                    char text[96];
                    std::snprintf(text, sizeof text, "at %d, %d: %06X, not %06X", x, y, b, a);
                    return text;
                }
        }
    return "";
}

class Formats : public tooltest::InFolder {
  protected:
    // What ImageMagick decodes from one page of a file, as red, green, blue.
    Picture magick(const std::string& file, uint32_t page) {
        const std::string out = path("peer.ppm");
        // Without this, a failed conversion would leave the previous call's picture to be read as
        // this one's.
        std::remove(out.c_str());
        // Pages count from 1 here but from 0 in ImageMagick's brackets, hence page - 1.
        std::system(("convert '" + file + "[" + std::to_string(page - 1) + "]' -depth 8 ppm:'" +
                     out + "' 2>/dev/null")
                        .c_str());
        return qxtool::readPicture(out);
    }
};

TEST_F(Formats, TiffPagesOfEveryDepthRoundTripAndPeersAgree) {
    const auto cases = pagesOfEveryDepth();
    const std::string file = path("pages.tif");
    {
        // The writer lives in its own block, so it is closed and destroyed before the reader opens
        // the file.
        qxtool::TiffWriter w(file);
        for (const Case& c : cases) {
            ASSERT_EQ(qxtool::storedDepth(c.picture), c.depth) << c.what;
            w.add(c.picture, c.depth);
        }
        w.close();
    }
    qxtool::TiffReader r(file);
    ASSERT_EQ(r.pageCount(), cases.size());
    const bool peer = have("convert");
    for (uint32_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Picture back = r.page(i + 1);
        EXPECT_EQ(difference(c.picture, back), "") << c.what;
        EXPECT_EQ(back.xDpi, c.picture.xDpi) << c.what;
        EXPECT_EQ(back.yDpi, c.picture.yDpi) << c.what;
        EXPECT_EQ(back.kind, c.depth == 24 ? Picture::Kind::Rgb : Picture::Kind::Indexed);
        if (peer) {
            EXPECT_EQ(difference(c.picture, magick(file, i + 1)), "") << c.what << " (ImageMagick)";
        }
    }
    // Skipping comes only after the round trip and the ImageMagick comparison, so those checks run
    // even where tiffinfo is missing.
    if (!have("tiffinfo")) GTEST_SKIP() << "tiffinfo is not installed";
    // How each page is stored, as libtiff's own tool describes it.
    const std::string info = capture("tiffinfo '" + file + "' 2>/dev/null");
    std::vector<std::string> pages;
    // Cuts the listing at each heading: headings at 0 and 900 give substr(0, 900), then the rest
    // of the text, since the last search returns npos and ends the loop.
    for (size_t at = info.find("TIFF Directory"); at != std::string::npos;) {
        const size_t next = info.find("TIFF Directory", at + 1);
        pages.push_back(info.substr(at, next == std::string::npos ? next : next - at));
        at = next;
    }
    // An assertion rather than an expectation, because the loop below indexes cases and kStored by
    // page.
    ASSERT_EQ(pages.size(), cases.size());
    // Compression and photometric interpretation, one row per page in the order of
    // pagesOfEveryDepth. Both black and white pages are expected as min-is-white, whichever way
    // round their palette is.
    const char* kStored[][2] = {
        {"CCITT Group 4", "min-is-white"},
        {"CCITT Group 4", "min-is-white"},
        {"LZW", "palette"},
        {"LZW", "palette"},
        {"LZW", "palette"},
        {"LZW", "min-is-black"},
        {"LZW", "RGB"},
    };
    for (size_t i = 0; i < pages.size(); ++i) {
        EXPECT_NE(pages[i].find(kStored[i][0]), std::string::npos) << cases[i].what << "\n"
                                                                   << pages[i];
        EXPECT_NE(pages[i].find(kStored[i][1]), std::string::npos) << cases[i].what << "\n"
                                                                   << pages[i];
    }
}

TEST_F(Formats, TiffOfOtherWritersIsRead) {
    if (!have("convert")) GTEST_SKIP() << "ImageMagick is not installed";
    // Tiles, 16-bit samples, alpha and planes: read through libtiff's RGBA path.
    const Picture want = rgb(19, 11, [](int32_t x, int32_t y) {
        // The largest values are 18 * 13 = 234 and 10 * 23 = 230, so no channel spills into the
        // next.
        return uint32_t(x * 13) << 16 | uint32_t(y * 23) << 8 | 0x40;
    });
    qxtool::writePictureFile(want, qxtool::FileType::Ppm, path("in.ppm"));
    // With 16 x 16 tiles, the 19 pixel width takes two tiles, the second holding only three
    // columns of picture.
    const char* kOptions[] = {"-define tiff:tile-geometry=16x16",
                              "-depth 16",
                              "-alpha set",
                              "-interlace plane",
                              "-compress zip",
                              "-compress jpeg -quality 100"};
    for (const char* options : kOptions) {
        const std::string file = path("other.tif");
        ASSERT_EQ(std::system(
                      ("convert '" + path("in.ppm") + "' " + options + " '" + file + "'").c_str()),
                  0);
        qxtool::TiffReader r(file);
        // JPEG loses a little even at quality 100, so that option alone gets a tolerance; the
        // others must match exactly.
        EXPECT_EQ(difference(want, r.page(1),
                             std::string(options).find("jpeg") != std::string::npos ? 8 : 0),
                  "")
            << options;
    }
    // Translucent pixels, unassociated and associated: libtiff gives them
    // premultiplied, and they come out as ImageMagick flattens them on white.
    for (const char* alpha : {"-define tiff:alpha=unassociated", "-define tiff:alpha=associated"}) {
        const std::string file = path("alpha.tif");
        // At 40% opacity on white, a channel value c becomes 0.4c + 0.6 * 255, so blue 64 comes
        // out near 179. The tolerance of 1 below allows for rounding differently.
        ASSERT_EQ(std::system(("convert '" + path("in.ppm") +
                               "' -alpha set -channel A -evaluate set 40% +channel " + alpha +
                               " '" + file + "' && convert '" + file +
                               "' -background white -flatten '" + path("flat.ppm") + "'")
                                  .c_str()),
                  0);
        qxtool::TiffReader r(file);
        EXPECT_EQ(difference(qxtool::readPicture(path("flat.ppm")), r.page(1), 1), "") << alpha;
    }
    // The file exists but is a PPM, so it is the content that must be refused.
    EXPECT_THROW(qxtool::TiffReader(path("in.ppm")), std::runtime_error);
}

TEST_F(Formats, JpegRoundTripAndPeerAgree) {
    Picture colour = rgb(45, 27, [](int32_t x, int32_t y) {
        return uint32_t(128 + x) << 16 | uint32_t(64 + y * 2) << 8 | uint32_t(100 + x + y);
    });
    // Different values on the two axes, so that exchanging them would be noticed.
    colour.xDpi = 300;
    colour.yDpi = 150;
    Picture grey =
        indexed(30, 20, greyRamp(), [](int32_t x, int32_t y) { return uint8_t(x * 4 + y); });
    // indexed() leaves this flag alone, so it is set by hand, as pagesOfEveryDepth does for its
    // ramp page.
    grey.grey = true;
    grey.xDpi = grey.yDpi = 96;
    for (const Picture* p : {&colour, &grey}) {
        const std::string file = path("page.jpg");
        qxtool::writeJpeg(*p, file, 95);
        const Picture back = qxtool::readJpeg(file);
        EXPECT_EQ(back.kind, p->kind);
        EXPECT_EQ(back.xDpi, p->xDpi);
        EXPECT_EQ(back.yDpi, p->yDpi);
        EXPECT_EQ(difference(*p, back, 6), "");  // smooth pictures lose little at quality 95
        if (have("convert")) {
            // Compares two decodings of the same file, not the original, so the coding loss
            // cancels out and a tolerance of 1 is enough.
            EXPECT_EQ(difference(back, magick(file, 1), 1), "") << "ImageMagick";
            EXPECT_EQ(capture("identify -format '%x %y %U' '" + file + "'"),
                      std::to_string(p->xDpi) + " " + std::to_string(p->yDpi) + " PixelsPerInch");
        }
    }
    EXPECT_THROW(qxtool::readJpeg(path("none.jpg")), std::runtime_error);

    // A file cut short is refused, as a cut PCX page is, rather than read
    // with its last rows made up.
    qxtool::writeJpeg(rgb(160, 120,
                          [](int32_t x, int32_t y) {
                              return uint32_t(x * 7 ^ y * 13) << 16 | uint32_t(x * y) << 8 |
                                     uint32_t(x + y);
                          }),
                      path("busy.jpg"), 95);
    const std::string whole = [&] {
        std::ifstream in(path("busy.jpg"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(path("cut.jpg"), std::ios::binary) << whole.substr(0, whole.size() * 3 / 4);
    // Caught by hand rather than with EXPECT_THROW because the message matters too. The row number
    // that follows the matched text is left unchecked.
    try {
        qxtool::readJpeg(path("cut.jpg"));
        ADD_FAILURE() << "a JPEG file cut short was read";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("damaged JPEG data: the data end early, at row "),
                  std::string::npos)
            << e.what();
    }
    // CMYK and YCCK files (Adobe's, inverted, as ImageMagick writes them) read
    // as ImageMagick turns them into RGB without a colour profile.
    if (have("convert")) {
        qxtool::writeJpeg(colour, path("rgb.jpg"), 95);
        for (const char* space : {"YCCK", "CMYK"}) {
            SCOPED_TRACE(space);
            ASSERT_EQ(std::system(("convert '" + path("rgb.jpg") + "' -colorspace CMYK -define " +
                                   "jpeg:colorspace=" + space + " '" + path("cmyk.jpg") + "'")
                                      .c_str()),
                      0);
            const Picture cmyk = qxtool::readJpeg(path("cmyk.jpg"));
            EXPECT_EQ(cmyk.kind, Picture::Kind::Rgb);
            EXPECT_EQ(difference(magick(path("cmyk.jpg"), 1), cmyk, 1), "");
            // The picture has been through JPEG coding twice by now, hence a wider tolerance than
            // the 6 used for one pass.
            EXPECT_EQ(difference(colour, cmyk, 8), "");  // and near the picture it came from
        }
    }
}

TEST_F(Formats, PdfPagesAtTheirResolutionRenderAsWritten) {
    if (!have("pdftoppm")) GTEST_SKIP() << "poppler-utils is not installed";
    const auto cases = pagesOfEveryDepth();
    const std::string file = path("pages.pdf");
    {
        qxtool::PdfWriter w(file);
        for (const Case& c : cases) w.add(c.picture);
        w.close();
    }
    for (uint32_t i = 0; i < cases.size(); ++i) {
        const Picture& p = cases[i].picture;
        // Rendered at four times the page's resolution, where poppler scales
        // images without interpolating, each pixel of the picture is a block
        // of 4 x 4 of the render.
        const std::string n = std::to_string(i + 1), out = path("render-" + n);
        // The same first and last page selects one page, and -singlefile keeps the page number out
        // of the output name, so the result is exactly out + ".ppm".
        ASSERT_EQ(std::system(("pdftoppm -f " + n + " -l " + n + " -rx " +
                               std::to_string(4 * p.xDpi) + " -ry " + std::to_string(4 * p.yDpi) +
                               " -singlefile '" + file + "' '" + out + "'")
                                  .c_str()),
                  0);
        const Picture render = qxtool::readPicture(out + ".ppm");
        ASSERT_EQ(render.width, 4 * p.width) << cases[i].what;
        ASSERT_EQ(render.height, 4 * p.height) << cases[i].what;
        // Shrinks the render back to one pixel per block: pixel (2, 1) covers columns 8 to 11 and
        // rows 4 to 7. If any of the 16 differs from the first, c turns magenta and stays so,
        // which makes blurred or shifted edges show up as a difference.
        Picture sampled = rgb(p.width, p.height, [&](int32_t x, int32_t y) {
            uint32_t c = render.colour(4 * x, 4 * y);
            for (int32_t dy = 0; dy < 4; ++dy)
                for (int32_t dx = 0; dx < 4; ++dx)
                    if (render.colour(4 * x + dx, 4 * y + dy) != c) c = 0xFF00FF;  // not one block
            return c;
        });
        EXPECT_EQ(difference(p, sampled), "") << cases[i].what;
    }
    // Black and white pages are fax-coded, the others compressed.
    const std::string list = capture("pdfimages -list '" + file + "' 2>/dev/null");
    std::vector<std::string> rows;
    std::istringstream lines(list);
    // Keeps the rows that describe images and drops the table's heading lines.
    for (std::string line; std::getline(lines, line);)
        if (line.find("image") != std::string::npos) rows.push_back(line);
    ASSERT_EQ(rows.size(), cases.size()) << list;
    for (size_t i = 0; i < rows.size(); ++i) {
        const bool bilevel = i < 2;
        EXPECT_NE(rows[i].find(bilevel ? "ccitt" : "image"), std::string::npos) << rows[i];
        // Colour space, components and bits per component, spaced as pdfimages lays out its
        // columns. Pages with a colour palette, even the two-colour one, are expected as 8-bit
        // RGB.
        EXPECT_NE(rows[i].find(bilevel                 ? "gray    1   1"
                               : cases[i].picture.grey ? "gray    1   8"
                                                       : "rgb     3   8"),
                  std::string::npos)
            << rows[i];
    }
}

TEST(DepthByContent, EachPictureGetsTheDepthItsPixelsNeed) {
    const auto twoColour = [](uint32_t a, uint32_t b) {
        // Two pixels in three get a, the third gets b; passing the same value twice gives a plain
        // picture.
        return rgb(6, 4, [a, b](int32_t x, int32_t y) { return (x + y) % 3 ? a : b; });
    };
    const auto ofColours = [](uint32_t n) {
        const auto c = colours(n);
        // The 512 pixels run through the n colours in turn, so each one appears for any n up to
        // 512. At 512, no colour repeats.
        return rgb(32, 16, [c, n](int32_t x, int32_t y) { return c[uint32_t(y * 32 + x) % n]; });
    };
    Picture bwIndexed =
        indexed(5, 5, greyRamp(), [](int32_t x, int32_t) { return uint8_t(x % 2 ? 255 : 0); });
    // The middle entry is never used, so counting palette entries instead of pixels would wrongly
    // find a colour.
    Picture usedOnlyBw = indexed(5, 5, {0x000000, 0x123456, 0xFFFFFF},
                                 [](int32_t x, int32_t) { return uint8_t(x % 2 ? 2 : 0); });
    // Expected rules: pure black and white alone take 1 bit; any other set of greys takes 8, even
    // a single grey; colours take 4 bits up to 16, 8 bits up to 256 and 24 beyond. 0xFFFFFE has
    // unequal channels, so it counts as a colour.
    const struct {
        const char* what;
        Picture picture;
        ContentType type;
        int32_t bits;
    } kCases[] = {
        {"black and white, stored as RGB", twoColour(0x000000, 0xFFFFFF), ContentType::Bilevel, 1},
        {"all white", twoColour(0xFFFFFF, 0xFFFFFF), ContentType::Bilevel, 1},
        {"all black", twoColour(0x000000, 0x000000), ContentType::Bilevel, 1},
        {"black and white over a grey palette", bwIndexed, ContentType::Bilevel, 1},
        {"a palette of which only black and white are used", usedOnlyBw, ContentType::Bilevel, 1},
        {"two greys", twoColour(0x404040, 0xC0C0C0), ContentType::Grayscale, 8},
        {"one grey", twoColour(0x808080, 0x808080), ContentType::Grayscale, 8},
        {"black and a grey", twoColour(0x000000, 0x808080), ContentType::Grayscale, 8},
        {"256 greys",
         rgb(16, 16, [](int32_t x, int32_t y) { return uint32_t(y * 16 + x) * 0x010101u; }),
         ContentType::Grayscale, 8},
        {"red and blue", twoColour(0xFF0000, 0x0000FF), ContentType::Palette, 4},
        {"black and nearly white", twoColour(0x000000, 0xFFFFFE), ContentType::Palette, 4},
        {"16 colours", ofColours(16), ContentType::Palette, 4},
        {"17 colours", ofColours(17), ContentType::Palette, 8},
        {"256 colours", ofColours(256), ContentType::Palette, 8},
        {"257 colours", ofColours(257), ContentType::TrueColor, 24},
        {"every pixel its own colour", ofColours(512), ContentType::TrueColor, 24},
    };
    const bool peer = have("identify");
    // mkdtemp writes the final name over the X's, so this must be a writable array. The test
    // doesn't use the Formats fixture and makes its own folder.
    char name[] = "/tmp/qxpcx-depth-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string png = std::string(name) + "/p.png";
    for (const auto& c : kCases) {
        const qxtool::ContentDepth d = qxtool::depthByContent(c.picture);
        EXPECT_EQ(qxtool::contentTypeName(d.type), std::string(qxtool::contentTypeName(c.type)))
            << c.what;
        EXPECT_EQ(d.bitsPerPixel, c.bits) << c.what;
        if (!peer) continue;
        qxtool::writePictureFile(c.picture, qxtool::FileType::Png, png);
        // contentTypeName has to spell each type exactly as identify prints it.
        EXPECT_EQ(capture("identify -format '%[type]' '" + png + "'"),
                  qxtool::contentTypeName(d.type))
            << c.what << " (identify)";
    }
    // The loop uses only EXPECT checks, so a mismatch doesn't keep the folder from being removed.
    std::system(("rm -rf '" + std::string(name) + "'").c_str());
}

}  // namespace
