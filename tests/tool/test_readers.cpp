// The tool's picture readers on damaged and on extreme files, and the names
// of files as its text output shows them: a cut file is
// never read as whole, damage is refused or, with --salvage, kept as far as
// its data go; a decoder's work is bounded by what the file holds, and whole
// files that hold many pixels a byte (a blank fax page, an arithmetic-coded
// JPEG) are read.
#include <gtest/gtest.h>

// After <cstdio>, which jpeglib.h needs.
#include <cstdio>

#include <jpeglib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/tool/tool_run.h"
#include "tools/budget.h"
#include "tools/formats/formats.h"
#include "tools/image_io.h"
#include "tools/names.h"

namespace {

using qxtool::Picture;
using qxtool::ReadReport;
using tooltest::Result;
using tooltest::slurp;

// A picture of `f`'s colours, or without pixels when `f` is null.
Picture picture(int32_t w, int32_t h, bool grey,
                const std::function<uint32_t(int32_t, int32_t)>& f) {
    Picture p;
    p.width = w;
    p.height = h;
    if (grey) {
        p.kind = Picture::Kind::Indexed;
        p.palette = qxtool::greyRamp(256);
        p.grey = true;
    }
    for (int32_t y = 0; f && y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const uint32_t c = f(x, y);
            if (grey)
                p.pixels.push_back(uint8_t(c));
            else
                p.pixels.insert(p.pixels.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
        }
    return p;
}

// A busy picture, whose every cut loses pixels.
uint32_t busy(int32_t x, int32_t y) {
    return uint32_t(x * 7 ^ y * 13) << 16 | uint32_t(x * y) << 8 | uint32_t(x + 3 * y);
}

struct JpegCoding {
    bool progressive = false;
    bool arithmetic = false;
};

// The picture as libjpeg codes it: baseline, progressive (its own script) or
// arithmetic-coded; `rows` gives the picture's rows when it has no pixels
// (a large blank one), each as the picture would hold it.
std::string jpegOf(const Picture& p, JpegCoding coding,
                   const std::function<const uint8_t*(int32_t)>& rows = nullptr) {
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    const bool grey = p.kind == Picture::Kind::Indexed;
    c.image_width = JDIMENSION(p.width);
    c.image_height = JDIMENSION(p.height);
    c.input_components = grey ? 1 : 3;
    c.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    if (coding.progressive) jpeg_simple_progression(&c);
    c.arith_code = coding.arithmetic ? TRUE : FALSE;
    jpeg_start_compress(&c, TRUE);
    const size_t row = size_t(p.width) * p.channels();
    for (int32_t y = 0; y < p.height; ++y) {
        JSAMPROW line = const_cast<JSAMPROW>(rows ? rows(y) : p.pixels.data() + size_t(y) * row);
        jpeg_write_scanlines(&c, &line, 1);
    }
    jpeg_finish_compress(&c);
    std::string out(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    jpeg_destroy_compress(&c);
    return out;
}

// Where the last scan of a JPEG file begins, with the tables just before it.
size_t lastScanGroup(const std::string& j) {
    size_t at = 2, group = 0;
    bool inGroup = false;
    while (at + 4 <= j.size() && uint8_t(j[at]) == 0xFF) {
        const uint8_t marker = uint8_t(j[at + 1]);
        if (marker == 0xD9) break;
        if (!inGroup) group = at;
        inGroup = marker == 0xC4 || marker == 0xCC;  // tables go with the scan after them
        size_t next = at + 2 + (size_t(uint8_t(j[at + 2])) << 8 | uint8_t(j[at + 3]));
        if (marker == 0xDA) {
            // Entropy-coded data: up to a marker that is not a stuffed 0 or a restart.
            while (next + 1 < j.size() &&
                   !(uint8_t(j[next]) == 0xFF && j[next + 1] != 0 &&
                     (uint8_t(j[next + 1]) < 0xD0 || uint8_t(j[next + 1]) > 0xD7)))
                ++next;
            inGroup = false;
            if (next + 1 < j.size() && uint8_t(j[next + 1]) == 0xD9) return group;
        }
        at = next;
    }
    return group;
}

// A progressive file whose last scan comes `times` times over.
std::string scanBomb(const Picture& p, int times) {
    const std::string j = jpegOf(p, {true, false});
    const size_t group = lastScanGroup(j);
    const std::string scan = j.substr(group, j.size() - 2 - group);
    std::string bomb = j.substr(0, j.size() - 2);
    for (int i = 1; i < times; ++i) bomb += scan;
    return bomb + "\xFF\xD9";
}

// Four pages of every kind the TIFF writer makes: Group 4, RGB, grey and,
// last, so that a cut within its colour map leaves every directory whole,
// palette (256 colours, which libtiff reads as grey when the map is lost).
std::vector<Picture> fourPages() {
    Picture bw = picture(61, 41, false, [](int32_t x, int32_t y) {
        return (x * y + x) % 5 < 2 ? 0x000000u : 0xFFFFFFu;
    });
    Picture palette;
    palette.kind = Picture::Kind::Indexed;
    palette.width = 53;
    palette.height = 31;
    for (uint32_t i = 0; i < 256; ++i) palette.palette.push_back(i * 0x0F1A05u & 0xFFFFFF);
    for (int32_t y = 0; y < palette.height; ++y)
        for (int32_t x = 0; x < palette.width; ++x)
            palette.pixels.push_back(uint8_t((x + y * 3) % 256));
    return {bw, picture(37, 29, false, busy),
            picture(40, 33, true, [](int32_t x, int32_t y) { return uint32_t(x * 6 + y); }),
            palette};
}

bool samePixels(const Picture& a, const Picture& b) {
    if (a.width != b.width || a.height != b.height) return false;
    for (int32_t y = 0; y < a.height; ++y)
        for (int32_t x = 0; x < a.width; ++x)
            if (a.colour(x, y) != b.colour(x, y)) return false;
    return true;
}

class Readers : public tooltest::InFolder {
  protected:
    Result run(const std::string& args) {
        return tooltest::runCommand(std::string(QXPCX_TOOL) + " " + args, dir);
    }
    void put(const std::string& name, const std::string& bytes) {
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
    // The pages of a PCX or DCX file as the tool exports them, one PPM each.
    std::vector<Picture> pagesOf(const std::string& file) {
        std::vector<Picture> pages;
        for (uint32_t n = 1;; ++n) {
            const std::string out = path("page.ppm");
            std::remove(out.c_str());
            if (run("export " + file + " --page " + std::to_string(n) + " -o " + out).status != 0)
                return pages;
            pages.push_back(qxtool::readPicture(out));
        }
    }
};

// A progressive file of one scan repeated: refused at the first repeat, as
// an inconsistent progression; with --salvage, which reads on, by the bound
// on the decoder's work per byte; a small picture's many scans by the count.
TEST_F(Readers, JpegScanBombsAreRefused) {
    const Picture blank = picture(2048, 2048, true, [](int32_t, int32_t) { return 200u; });
    put("bomb.jpg", scanBomb(blank, 10000));
    put("tiny.jpg",
        scanBomb(picture(8, 8, true, [](int32_t x, int32_t) { return x * 30u; }), 1001));
    put("fine.jpg", jpegOf(blank, {true, false}));
    const struct {
        std::string args, says;
    } cases[] = {
        {"bomb.jpg", "damaged JPEG data: Inconsistent progression sequence"},
        {"bomb.jpg --salvage", "refused: its "},
        {"tiny.jpg --salvage", "refused: more than 1000 scans"},
    };
    for (const auto& c : cases) {
        const Result r = run("import " + path(c.args) + " -o " + path("o.pcx"));
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << "\n" << r.err;
    }
    EXPECT_NE(run("import " + path("bomb.jpg --salvage") + " -o " + path("o.pcx"))
                  .err.find("scans make the decoder visit the picture's blocks more than 32 times"),
              std::string::npos);
    // The same picture with its scans once each reads whole.
    const Result r = run("import " + path("fine.jpg") + " -o " + path("o.pcx"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// Every cut of a progressive JPEG file and of a 4-page TIFF file: none is
// read as whole with other pixels or fewer pages. The readers are asked in
// this process for every length, the tool at a stride.
TEST_F(Readers, NoCutFileReadsAsWhole) {
    qxtool::setPixelBudget(qxtool::kDefaultMaxPixels);
    const std::string jpeg = jpegOf(picture(48, 40, false, busy), {true, false});
    put("whole.jpg", jpeg);
    const Picture whole = qxtool::readJpeg(path("whole.jpg"));
    size_t readWhole = 0;
    // The end of the first scan's data: the first marker after it.
    size_t firstScanEnd = jpeg.find("\xFF\xDA");
    ASSERT_NE(firstScanEnd, std::string::npos);
    for (firstScanEnd += 4; firstScanEnd + 1 < jpeg.size(); ++firstScanEnd)
        if (uint8_t(jpeg[firstScanEnd]) == 0xFF && jpeg[firstScanEnd + 1] != 0) break;
    for (size_t length = 2; length < jpeg.size(); ++length) {
        put("cut.jpg", jpeg.substr(0, length));
        try {
            const Picture p = qxtool::readJpeg(path("cut.jpg"));
            EXPECT_TRUE(samePixels(whole, p)) << "a cut at " << length << " read with other pixels";
            ++readWhole;
        } catch (const std::runtime_error&) {
        }
        ReadReport kept;
        kept.keepDamaged = true;
        try {
            const Picture p = qxtool::readJpeg(path("cut.jpg"), &kept);
            if (kept.damage.empty()) {
                EXPECT_TRUE(samePixels(whole, p)) << "a cut at " << length << " kept as whole";
            }
        } catch (const std::runtime_error& e) {
            // Salvage keeps a picture of every cut past the first scan.
            EXPECT_LT(length, firstScanEnd) << "a cut at " << length << ": " << e.what();
        }
    }
    EXPECT_EQ(readWhole, 2u) << "only the cuts within the end marker";

    // Arithmetic-coded data read zeros past a marker without a word: no cut
    // is read as whole (of 893 cuts of such a file, 241 were).
    const std::string arith = jpegOf(picture(67, 45, false, busy), {false, true});
    for (size_t length = 2; length < arith.size(); ++length) {
        put("cut.jpg", arith.substr(0, length));
        EXPECT_THROW(qxtool::readJpeg(path("cut.jpg")), std::runtime_error) << length;
    }

    const std::vector<Picture> pages = fourPages();
    {
        qxtool::TiffWriter w(path("whole.tif"));
        for (const Picture& p : pages) w.add(p, qxtool::storedDepth(p));
        w.close();
    }
    const std::string tiff = slurp(path("whole.tif"));
    for (size_t length = 8; length < tiff.size(); ++length) {
        put("cut.tif", tiff.substr(0, length));
        try {
            qxtool::TiffReader r(path("cut.tif"));
            if (!r.pagesDamage().empty() || r.pageCount() < 4) continue;
            for (uint32_t n = 1; n <= 4; ++n)
                EXPECT_TRUE(samePixels(pages[n - 1], r.page(n)))
                    << "a cut at " << length << " read page " << n << " with other pixels";
            ADD_FAILURE() << "a cut at " << length << " read as whole";
        } catch (const std::runtime_error&) {
        }
    }
    for (size_t length = 8; length < tiff.size(); length += 97) {
        put("cut.tif", tiff.substr(0, length));
        EXPECT_EQ(run("import " + path("cut.tif") + " -o " + path("o.dcx")).status, 1) << length;
    }
}

// --salvage keeps the rows a cut file's data reach, the rest white, and a
// TIFF file's pages before the damage; the status is then 3. A JPEG file
// without its end marker, or with bytes after it, reads whole with a
// warning; a plain PGM file cut within its last sample is damaged.
TEST_F(Readers, SalvageKeepsWhatTheDataReach) {
    const Picture tall =
        picture(64, 256, true, [](int32_t x, int32_t y) { return uint32_t(x * y % 199); });
    const std::string base = jpegOf(tall, {});
    put("whole.jpg", base);
    put("cut.jpg", base.substr(0, base.size() / 2));
    put("noend.jpg", base.substr(0, base.size() - 2));
    put("trailing.jpg", base + "trailing junk");
    put("cut.pgm", "P2 3 1 255 10 20 25");
    put("ends.pgm", "P2 3 1 255 10 20 255\n");
    put("norow.pgm", "P5 64 3 255\n" + std::string(60, 'x'));
    ASSERT_EQ(run("import " + path("whole.jpg") + " -o " + path("whole.pcx")).status, 0);
    const std::vector<Picture> want = pagesOf(path("whole.pcx"));
    ASSERT_EQ(want.size(), 1u);
    const struct {
        std::string args;
        int status;
        std::string says;
    } cases[] = {
        {"cut.jpg", 1, "cut.jpg: damaged JPEG data: the data end early, at row "},
        {"cut.jpg --salvage", 3,
         "qxpcx: warning: " + path("cut.jpg") + ": salvaged (damaged JPEG data"},
        {"noend.jpg", 0,
         "warning: " + path("noend.jpg") + ": the data end without the end-of-image marker"},
        {"trailing.jpg", 0, "13 bytes after the end-of-image marker are ignored"},
        {"cut.pgm", 1, "cut.pgm: the raster ends within its last sample"},
        {"cut.pgm --salvage", 3, "salvaged (the raster ends within its last sample)"},
        {"ends.pgm", 0, ""},
        {"norow.pgm --salvage", 1, "norow.pgm: the raster is truncated"},  // nothing to keep
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string out = path("o.pcx");
        std::remove(out.c_str());
        const Result r = run("import " + path(c.args) + " -o " + out);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        if (c.status == 1) continue;
        const std::vector<Picture> got = pagesOf(out);
        ASSERT_EQ(got.size(), 1u);
        if (c.args.find("pgm") != std::string::npos) continue;
        if (c.status == 0) {
            EXPECT_TRUE(samePixels(want[0], got[0]));
            continue;
        }
        // The rows before the cut as the whole file gives them; white after.
        int32_t kept = 0;
        while (kept < tall.height && [&] {
            for (int32_t x = 0; x < tall.width; ++x)
                if (got[0].colour(x, kept) != want[0].colour(x, kept)) return false;
            return true;
        }())
            ++kept;
        EXPECT_GT(kept, 16);
        EXPECT_LT(kept, tall.height * 3 / 4);
        for (int32_t y = kept; y < tall.height; ++y)
            for (int32_t x = 0; x < tall.width; ++x)
                ASSERT_EQ(got[0].colour(x, y), 0xFFFFFFu) << x << ", " << y << " of " << kept;
    }

    // A PNG file cut short: its rows up to the cut, the rest white.
    Picture rgbTall = picture(64, 300, false, busy);
    qxtool::writePictureFile(rgbTall, qxtool::FileType::Png, path("whole.png"));
    const std::string png = slurp(path("whole.png"));
    put("cut.png", png.substr(0, png.size() / 2));
    EXPECT_EQ(run("import " + path("cut.png") + " -o " + path("p.pcx")).status, 1);
    const Result salvaged =
        run("import " + path("cut.png") + " -o " + path("p.pcx") + " --salvage");
    EXPECT_EQ(salvaged.status, 3) << salvaged.err;
    EXPECT_NE(salvaged.err.find("cut.png: salvaged (damaged PNG data"), std::string::npos)
        << salvaged.err;
    const std::vector<Picture> cutPng = pagesOf(path("p.pcx"));
    ASSERT_EQ(cutPng.size(), 1u);
    int32_t pngRows = 0;
    while (pngRows < 300 && [&] {
        for (int32_t x = 0; x < 64; ++x)
            if (cutPng[0].colour(x, pngRows) != rgbTall.colour(x, pngRows)) return false;
        return true;
    }())
        ++pngRows;
    EXPECT_GT(pngRows, 30);
    EXPECT_LT(pngRows, 200);
    for (int32_t y = pngRows; y < 300; ++y)
        for (int32_t x = 0; x < 64; ++x)
            ASSERT_EQ(cutPng[0].colour(x, y), 0xFFFFFFu) << x << ", " << y << " of " << pngRows;

    // The image data split in two chunks, a second header between them
    // declaring 2^30 x 2^30: libpng refuses the file, and the salvage sizes
    // its rows by the first header, the one the budget was checked against.
    const auto chunk = [](const std::string& type, const std::string& data) {
        std::string c;
        for (int shift = 24; shift >= 0; shift -= 8) c += char(uint8_t(data.size() >> shift));
        const std::string body = type + data;
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
        c += body;
        for (int shift = 24; shift >= 0; shift -= 8) c += char(uint8_t(crc >> shift));
        return c;
    };
    const size_t idat = png.find("IDAT") - 4;
    const size_t idatSize = size_t(uint8_t(png[idat])) << 24 |
                            size_t(uint8_t(png[idat + 1])) << 16 |
                            size_t(uint8_t(png[idat + 2])) << 8 | uint8_t(png[idat + 3]);
    const std::string coded = png.substr(idat + 8, idatSize);
    const std::string twoHeaders =
        png.substr(0, idat) + chunk("IDAT", coded.substr(0, idatSize / 2)) +
        chunk("IHDR", std::string("\x40\0\0\0\x40\0\0\0\x08\x02\0\0\0", 13)) +
        chunk("IDAT", coded.substr(idatSize / 2)) + png.substr(idat + 12 + idatSize);
    put("two.png", twoHeaders);
    ReadReport twoKept;
    twoKept.keepDamaged = true;
    const Picture twoRead = qxtool::readPicture(path("two.png"), &twoKept);
    EXPECT_NE(twoKept.damage, "");
    EXPECT_EQ(twoRead.width, 64);
    EXPECT_EQ(twoRead.height, 300);

    // A TIFF file cut within its third page's directory: the two pages
    // before it, with --salvage.
    const std::vector<Picture> pages = fourPages();
    {
        qxtool::TiffWriter w(path("whole.tif"));
        for (const Picture& p : pages) w.add(p, qxtool::storedDepth(p));
        w.close();
    }
    qxtool::TiffReader r(path("whole.tif"));
    const std::string tiff = slurp(path("whole.tif"));
    size_t third = 0;  // the third directory's offset
    for (size_t at = 4, n = 0; n < 3; ++n) {
        third = uint8_t(tiff[at]) | uint8_t(tiff[at + 1]) << 8 | uint8_t(tiff[at + 2]) << 16;
        at = third + 2 + 12 * (uint8_t(tiff[third]) | uint8_t(tiff[third + 1]) << 8);
    }
    put("cut.tif", tiff.substr(0, third + 20));
    Result cut = run("import " + path("cut.tif") + " -o " + path("two.dcx"));
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("cut.tif: page 3: its directory cannot be read"), std::string::npos)
        << cut.err;
    cut = run("import " + path("cut.tif") + " -o " + path("two.dcx") + " --salvage");
    EXPECT_EQ(cut.status, 3) << cut.err;
    EXPECT_NE(cut.err.find("the 2 pages before it are salvaged"), std::string::npos) << cut.err;
    const std::vector<Picture> two = pagesOf(path("two.dcx"));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_TRUE(samePixels(pages[0], two[0]));
    EXPECT_TRUE(samePixels(pages[1], two[1]));
    // add and sheet, which have no --salvage, refuse it rather than take
    // two pages of four.
    const std::string before = slurp(path("two.dcx"));
    cut = run("add " + path("cut.tif") + " " + path("two.dcx"));
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("cut.tif: page 3: its directory cannot be read"), std::string::npos)
        << cut.err;
    EXPECT_EQ(slurp(path("two.dcx")), before);
    EXPECT_EQ(run("sheet " + path("cut.tif") + " -o " + path("sheet.png")).status, 1);

    // A page whose second strip lies past the end of the file: refused, or
    // its first strip's rows, the rest white.
    const Picture grey =
        picture(64, 256, true, [](int32_t x, int32_t y) { return uint32_t(x + y) % 200; });
    {
        qxtool::TiffWriter w(path("strips.tif"));
        w.add(grey, 8);
        w.close();
    }
    std::string strips = slurp(path("strips.tif"));
    const auto le = [&](size_t at, int bytes) {
        uint32_t v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = v << 8 | uint8_t(strips[at + size_t(i)]);
        return v;
    };
    const size_t ifd = le(4, 4);
    uint32_t rowsPerStrip = 0, offsets = 0, count = 0;
    for (uint32_t i = 0; i < le(ifd, 2); ++i) {
        const size_t e = ifd + 2 + 12 * i;
        if (le(e, 2) == 278) rowsPerStrip = le(e + 8, le(e + 2, 2) == 3 ? 2 : 4);
        if (le(e, 2) == 273 && le(e + 2, 2) == 4) offsets = le(e + 8, 4), count = le(e + 4, 4);
    }
    ASSERT_GE(count, 2u);
    ASSERT_EQ(rowsPerStrip * 2, 256u);
    strips[offsets + 4] = strips[offsets + 5] = char(0xF0);  // the second strip's offset
    put("strips.tif", strips);
    cut = run("import " + path("strips.tif") + " -o " + path("g.pcx"));
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("strips.tif: page 1: damaged TIFF data at row 129"), std::string::npos)
        << cut.err;
    cut = run("import " + path("strips.tif") + " -o " + path("g.pcx") + " --salvage");
    EXPECT_EQ(cut.status, 3) << cut.err;
    const std::vector<Picture> g = pagesOf(path("g.pcx"));
    ASSERT_EQ(g.size(), 1u);
    for (int32_t y = 0; y < 256; ++y)
        for (int32_t x = 0; x < 64; ++x)
            ASSERT_EQ(g[0].colour(x, y), y < 128 ? grey.colour(x, y) : 0xFFFFFFu) << x << ", " << y;
    // The first strip past the end leaves no row to keep.
    strips[offsets] = strips[offsets + 1] = char(0xF0);
    put("strips.tif", strips);
    EXPECT_EQ(run("import " + path("strips.tif") + " -o " + path("g.pcx") + " --salvage").status,
              1);
}

// A blank US Letter page at 300 dpi, 2550 x 3300 pixels that Group 4 codes in
// a few hundred bytes, goes PBM -> PCX -> TIFF -> PCX with every pixel; a
// blank arithmetic-coded JPEG of 4096 x 4096 in a few hundred bytes reads.
// A TIFF file of more pages than a DCX file holds is refused as such.
TEST_F(Readers, WholeFilesOfManyPixelsAByteAreRead) {
    const int32_t w = 2550, h = 3300;
    put("letter.pbm", "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n" +
                          std::string(size_t((w + 7) / 8) * h, '\0'));
    for (const char* args : {"import letter.pbm -o letter.pcx", "export letter.pcx -o letter.tif",
                             "import letter.tif -o again.pcx", "export again.pcx -o again.pbm"}) {
        const Result r = tooltest::runCommand(
            "cd '" + dir + "' && " + std::string(QXPCX_TOOL) + " " + args, dir);
        ASSERT_EQ(r.status, 0) << args << "\n" << r.err;
    }
    EXPECT_LT(slurp(path("letter.tif")).size(), 2000u);
    EXPECT_EQ(slurp(path("again.pbm")), slurp(path("letter.pbm")));

    qxtool::setPixelBudget(qxtool::kDefaultMaxPixels);
    const std::vector<uint8_t> grey(4096, 200);
    const std::string arith = jpegOf(picture(4096, 4096, true, nullptr), {false, true},
                                     [&](int32_t) { return grey.data(); });
    EXPECT_LT(arith.size(), 1000u);
    put("arith.jpg", arith);
    const Picture p = qxtool::readJpeg(path("arith.jpg"));
    ASSERT_EQ(p.width, 4096);
    ASSERT_EQ(p.height, 4096);
    EXPECT_EQ(std::count(p.pixels.begin(), p.pixels.end(), 200), 4096 * 4096);

    {
        qxtool::TiffWriter many(path("many.tif"));
        const Picture dot = picture(1, 1, true, [](int32_t, int32_t) { return 0u; });
        for (int i = 0; i < 1024; ++i) many.add(dot, 8);
        many.close();
    }
    const Result r = run("import " + path("many.tif") + " -o " + path("many.dcx"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("many.tif: 1024 pages, more than a DCX file holds (1023)"),
              std::string::npos)
        << r.err;
}

// The JPEG file with an EXIF segment that holds only its orientation.
std::string withExifOrientation(const std::string& jpeg, int orientation) {
    // Big-endian TIFF structure: its header, one directory of one entry
    // (0x0112, SHORT, 1 value), no next directory.
    const unsigned char exif[] = {
        'E', 'x', 'i', 'f',  0,    0, 'M', 'M', 0, 42, 0, 0, 0,
        8,   0,   1,   0x01, 0x12, 0, 3,   0,   0, 0,  1, 0, uint8_t(orientation),
        0,   0,   0,   0,    0,    0};
    std::string segment = "\xFF\xE1";
    segment += char(0);
    segment += char(sizeof exif + 2);
    segment.append(reinterpret_cast<const char*>(exif), sizeof exif);
    return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

// Every orientation of TIFF pages read as stored (RGB, palette) and of a
// JPEG file's EXIF comes out as ImageMagick's -auto-orient shows it; a tiled
// page, which libtiff's RGBA reader decodes, and a JPEG-compressed one
// (which ImageMagick turns twice), as ImageMagick's transforms of the stored
// picture. --orient none keeps the stored raster; the resolution turns too.
TEST_F(Readers, PicturesComeOutAsDisplayed) {
    if (!tooltest::have("convert") || !tooltest::have("tiffset"))
        GTEST_SKIP() << "ImageMagick or libtiff-tools is not installed";
    Picture rgb = picture(37, 29, false, busy);
    rgb.xDpi = 300;
    rgb.yDpi = 150;
    Picture palette = fourPages()[3];
    palette.palette.resize(16);
    for (uint8_t& i : palette.pixels) i %= 16;
    for (const auto& [name, page] :
         {std::pair<const char*, const Picture*>{"rgb.tif", &rgb}, {"palette.tif", &palette}}) {
        qxtool::TiffWriter w(path(name));
        w.add(*page, qxtool::storedDepth(*page));
        w.close();
    }
    ASSERT_EQ(std::system(("convert '" + path("rgb.tif") + "' -compress jpeg '" + path("jpeg.tif") +
                           "' && convert '" + path("rgb.tif") +
                           "' -define tiff:tile-geometry=16x16 '" + path("tiled.tif") + "'")
                              .c_str()),
              0);
    const std::string jpeg = jpegOf(rgb, {});
    const char* const transform[] = {"",           "",           "-flop",      "-rotate 180",
                                     "-flip",      "-transpose", "-rotate 90", "-transverse",
                                     "-rotate 270"};
    const auto imported = [&](const std::string& file, const std::string& options) {
        const std::string out = path("mine.ppm");
        std::remove(out.c_str());
        EXPECT_EQ(run("import " + file + " -o " + path("o.pcx") + options).status, 0) << file;
        EXPECT_EQ(run("export " + path("o.pcx") + " -o " + out).status, 0);
        return qxtool::readPicture(out);
    };
    const auto magick = [&](const std::string& file, const std::string& options) {
        const std::string out = path("peer.ppm");
        std::remove(out.c_str());
        std::system(("convert '" + file + "' " + options + " -depth 8 ppm:'" + out + "'").c_str());
        return qxtool::readPicture(out);
    };
    for (const char* kind : {"rgb.tif", "palette.tif", "jpeg.tif", "tiled.tif", "exif.jpg"}) {
        const std::string stored = path(std::string("stored-") + kind);
        const bool exif = std::string(kind) == "exif.jpg";
        if (exif)
            put(std::string("stored-") + kind, jpeg);
        else
            std::system(("cp '" + path(kind) + "' '" + stored + "'").c_str());
        for (int o = 1; o <= 8; ++o) {
            SCOPED_TRACE(std::string(kind) + ", orientation " + std::to_string(o));
            const std::string file = path(std::to_string(o) + "-" + kind);
            if (exif) {
                put(std::to_string(o) + "-" + kind, withExifOrientation(jpeg, o));
            } else {
                std::system(("cp '" + path(kind) + "' '" + file + "' && tiffset -s 274 " +
                             std::to_string(o) + " '" + file + "'")
                                .c_str());
            }
            const Picture mine = imported(file, "");
            const bool throughRgba =
                std::string(kind) == "jpeg.tif" || std::string(kind) == "tiled.tif";
            const Picture peer =
                throughRgba ? magick(stored, transform[o]) : magick(file, "-auto-orient");
            EXPECT_TRUE(samePixels(mine, peer));
            EXPECT_TRUE(samePixels(imported(file, " --orient none"), imported(stored, "")));
        }
    }
    // The resolution's axes turn with the rows: 300 x 150 dpi across, 150 x
    // 300 once turned a quarter.
    EXPECT_EQ(run("import " + path("6-rgb.tif") + " -o " + path("o.pcx")).status, 0);
    EXPECT_NE(run("info " + path("o.pcx"))
                  .out.find("29 x 37, 24 bits (3 planes x 8 bits), 150 x 300 dpi"),
              std::string::npos);
    EXPECT_EQ(
        run("import " + path("1-rgb.tif") + " -o " + path("o.pcx") + " --orient sideways").status,
        2);
}

// Each read of an input that fails (EIO by strace --inject, one run for each
// read of the input's descriptor) fails the import with the system's reason,
// in every format the tool reads.
TEST_F(Readers, AFailedReadSaysWhy) {
    if (!tooltest::have("strace") ||
        tooltest::runCommand("strace -qq -o /dev/null true", dir).status != 0)
        GTEST_SKIP() << "strace cannot trace here";
    const Picture p = picture(40, 30, false, busy);
    put("in.jpg", jpegOf(p, {}));
    qxtool::writePictureFile(p, qxtool::FileType::Png, path("in.png"));
    qxtool::writePictureFile(p, qxtool::FileType::Ppm, path("in.ppm"));
    {
        qxtool::TiffWriter w(path("in.tif"));
        w.add(p, 24);
        w.close();
    }
    const std::string tool = std::string("'") + QXPCX_TOOL + "'";
    for (const char* in : {"in.jpg", "in.png", "in.ppm", "in.tif"}) {
        SCOPED_TRACE(in);
        const std::string import = tool + " import " + path(in) + " -o " + path("o.pcx");
        // The reads of the input's own descriptor, by their place among all
        // reads (the loader's and the module's reads are not the input's).
        const Result traced =
            tooltest::runCommand("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o " + path("trace") +
                                     " -e trace=openat,read,close " + import,
                                 dir);
        ASSERT_EQ(traced.status, 0) << traced.err;
        std::vector<int> ofInput;
        std::istringstream lines(slurp(path("trace")));
        std::string fd;
        int reads = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.find("openat(") != std::string::npos &&
                line.find(std::string(in) + "\"") != std::string::npos)
                fd = line.substr(line.rfind("= ") + 2);
            else if (!fd.empty() && line.find("close(" + fd + ")") != std::string::npos)
                fd.clear();
            if (line.find("read(") == std::string::npos) continue;
            ++reads;
            if (!fd.empty() && line.find("read(" + fd + ",") != std::string::npos)
                ofInput.push_back(reads);
        }
        ASSERT_FALSE(ofInput.empty());
        int failed = 0;
        for (int n : ofInput) {
            const Result r = tooltest::runCommand(
                "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -e trace=read -e "
                "inject=read:error=EIO:when=" +
                    std::to_string(n) + " " + import,
                dir);
            ++failed;
            EXPECT_EQ(r.status, 1) << n << ": " << r.err;
            EXPECT_NE(r.err.find(std::string(in) + ": "), std::string::npos) << n << ": " << r.err;
            EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << n << ": " << r.err;
        }
        EXPECT_GT(failed, 0);
    }
}

// A picture that does not fit the memory the tool may take is said of its
// file: a blank 8192 x 4096 colour JPEG of a few hundred bytes takes 100 MB as
// a picture, under a limit of 80 MB of address space, in which a small one
// imports.
TEST_F(Readers, OutOfMemoryNamesTheFile) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#endif
    const std::vector<uint8_t> row(8192 * 3, 150);
    put("big.jpg", jpegOf(picture(8192, 4096, false, nullptr), {false, true},
                          [&](int32_t) { return row.data(); }));
    put("small.pgm", "P2 2 1 255 0 255\n");
    const auto limited = [&](const std::string& args) {
        return tooltest::runCommand("ulimit -v 80000 && " + std::string(QXPCX_TOOL) + " " + args,
                                    dir);
    };
    EXPECT_EQ(limited("import " + path("small.pgm") + " -o " + path("s.pcx")).status, 0);
    const Result r = limited("import " + path("big.jpg") + " -o " + path("b.pcx"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qxpcx: " + path("big.jpg") + ": out of memory for its picture\n");
}

// Control characters in names are escaped in every text line, on standard
// output and standard error alike; UTF-8 stays as it is, bytes that are not
// UTF-8 are escaped; JSON keeps its own escapes.
TEST_F(Readers, NamesAreShownWithTheirControlCharactersEscaped) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain.pcx", "plain.pcx"},
        {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
        {"\x1b[2J\x07\x7f", "\\x1B[2J\\x07\\x7F"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x84", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x84"},
        {"c1 \xc2\x9b", "c1 \\u009B"},                                      // CSI, a C1 control
        {"bad \xff \xc3 \xed\xa0\x80", "bad \\xFF \\xC3 \\xED\\xA0\\x80"},  // not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(qxtool::printable(c.in), c.out) << c.out;

    const std::string name = path("evil\x1b[31m\nforged.pcx");
    std::system(
        ("cp '" + std::string(QXPCX_SAMPLES) + "/wheel-8bit.pcx' \"" + name + "\"").c_str());
    const std::string shown = qxtool::printable(name);
    ASSERT_NE(shown.find("evil\\x1B[31m\\nforged.pcx"), std::string::npos);
    const auto quoted = [](const std::string& n) { return "\"" + n + "\""; };
    const Result info = run("info " + quoted(name));
    EXPECT_EQ(info.out.rfind(shown + ": PCX, 1 page\n", 0), 0u) << info.out;
    const Result check = run("check " + quoted(name));
    EXPECT_EQ(check.out, shown + ": page 1: ok\n");
    const Result missing = run("import " + quoted(name + "\x07") + " -o " + path("o.pcx"));
    EXPECT_EQ(missing.err, "qxpcx: " + shown + "\\x07: No such file or directory\n");
    // A warning, from whichever thread, goes through the same escapes.
    const std::string jpeg =
        jpegOf(picture(8, 8, true, [](int32_t x, int32_t) { return x * 9u; }), {});
    const std::string noEnd = path("evil\x1b[31m.jpg");
    put("evil\x1b[31m.jpg", jpeg.substr(0, jpeg.size() - 2));
    const Result warned = run("import " + quoted(noEnd) + " -o " + path("o.pcx"));
    EXPECT_EQ(warned.err, "qxpcx: warning: " + qxtool::printable(noEnd) +
                              ": the data end without the end-of-image marker\n");
    const Result json = run("check --json " + quoted(name));
    EXPECT_NE(json.out.find("evil\\u001b[31m\\u000aforged.pcx"), std::string::npos) << json.out;
    for (const Result* r : {&info, &check, &missing, &warned, &json})
        EXPECT_EQ((r->out + r->err).find_first_of("\x1b\x07"), std::string::npos);
}

}  // namespace
