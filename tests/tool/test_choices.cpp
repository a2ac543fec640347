// The coding choices of qxpcx export: TIFF's compression for each kind of
// page, read back by libtiff's tiffinfo and ImageMagick.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

#include "tests/support/fixtures.h"
#include "tests/tool/tool_run.h"

namespace {

using tooltest::Result;

class Choices : public tooltest::InFolder {
  protected:
    void SetUp() override {
        InFolder::SetUp();
        const std::string samples = QXPCX_SAMPLES;
        ASSERT_EQ(std::system(("cp " + samples + "/album.dcx '" + dir + "'").c_str()), 0);
    }
    Result run(const std::string& args) {
        return tooltest::runCommand("cd '" + dir + "' && '" + QXPCX_TOOL + "' " + args, dir);
    }
    Result shell(const std::string& line) {
        return tooltest::runCommand("cd '" + dir + "' && " + line, dir);
    }
    // The picture's pixels as ImageMagick decodes them, red, green, blue.
    std::string pixels(const std::string& name) {
        const Result r = shell("convert '" + name + "' -depth 8 rgb:-");
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        return r.out;
    }
};

// Each compression of each page kind (the album's 1-bit, 4-bit, 8-bit and
// 24-bit pages): the scheme tiffinfo reads, and, where it is lossless, the
// pixels of the page's PNG export.
TEST_F(Choices, TiffHoldsTheCompressionAsked) {
    if (!tooltest::have("tiffinfo") || !tooltest::have("convert"))
        GTEST_SKIP() << "tiffinfo or ImageMagick is not installed";
    struct Case {
        const char* compress;
        const char* pages;  // those it can hold
        const char* scheme;
        bool lossless;
    };
    const Case kCases[] = {
        {"g3", "1", "CCITT Group 3", true},       {"g3-2d", "1", "CCITT Group 3", true},
        {"g4", "1", "CCITT Group 4", true},       {"lzw", "1-4", "LZW", true},
        {"deflate", "1-4", "AdobeDeflate", true}, {"none", "1-4", "None", true},
        {"jpeg", "1-4", "JPEG", false},
    };
    for (int page = 1; page <= 4; ++page)
        ASSERT_EQ(run("export album.dcx --page " + std::to_string(page) + " -o ref-" +
                      std::to_string(page) + ".png")
                      .status,
                  0);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.compress);
        const std::string out = std::string("out-") + c.compress + ".tif";
        const Result r = run("export album.dcx --pages " + std::string(c.pages) + " --compress " +
                             c.compress + " -o " + out);
        ASSERT_EQ(r.status, 0) << r.err;
        const Result info = shell("tiffinfo " + out + " 2>&1");
        const int count = std::string(c.pages) == "1" ? 1 : 4;
        size_t at = 0;
        for (int k = 0; k < count; ++k) {
            at = info.out.find(std::string("Compression Scheme: ") + c.scheme, at);
            ASSERT_NE(at, std::string::npos) << "page " << k + 1 << ": " << info.out;
            // Each page's number and the page count.
            const std::string number =
                "Page Number: " + std::to_string(k) + "-" + std::to_string(count);
            EXPECT_NE(info.out.find(number, at), std::string::npos) << number << info.out;
            ++at;
        }
        if (std::string(c.compress) == "g3-2d") {
            EXPECT_NE(info.out.find("2-d encoding"), std::string::npos) << info.out;
        }
        for (int k = 0; k < count; ++k) {
            const std::string page = out + "[" + std::to_string(k) + "]";
            const std::string got = pixels(page),
                              want = pixels("ref-" + std::to_string(k + 1) + ".png");
            if (c.lossless) {
                EXPECT_TRUE(got == want) << page;
            } else {
                // JPEG: the page's size, and its pixels near the PNG's.
                ASSERT_EQ(got.size(), want.size()) << page;
                double error = 0;
                for (size_t i = 0; i < got.size(); ++i)
                    error += std::abs(int(uint8_t(got[i])) - int(uint8_t(want[i])));
                // (4:2:0 bleeds the colour bars of page 2 by 18 on
                // average, as ImageMagick's JPEG of them at quality 90.)
                EXPECT_LT(error / double(got.size()), 24.0) << page;
            }
        }
    }
}

// CCITT cannot hold a page that is not 1-bit: misuse, naming the page,
// before anything is written. An unknown word, and --compress for a format
// without it, are misuse too.
TEST_F(Choices, TiffCompressionThatCannotHoldAPageIsMisuse) {
    const Result r = run("export album.dcx -o fax.tif --compress g4");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("album.dcx: page 2 is 4-bit"), std::string::npos) << r.err;
    EXPECT_EQ(shell("test -e fax.tif").status, 1);
    EXPECT_EQ(run("export album.dcx -o a.tif --compress zip").status, 2);
    EXPECT_EQ(run("export album.dcx --page 1 -o a.png --compress lzw").status, 2);
    EXPECT_EQ(shell("ls a.*").status, 2);
}

// Each PDF compression of a black and white page and a photo: the filter
// poppler's pdfimages reads (ccitt, jpeg, or image for Flate). JPEG leaves
// black and white pages Group 4; Group 4 refuses the photo as misuse.
TEST_F(Choices, PdfEmbedsTheFilterAsked) {
    if (!tooltest::have("pdfimages")) GTEST_SKIP() << "pdfimages is not installed";
    struct Case {
        int page;
        const char* compress;  // "" for none given
        const char* filter;
    };
    const Case kCases[] = {
        {1, "", "ccitt"}, {1, "flate", "image"}, {1, "jpeg", "ccitt"}, {1, "g4", "ccitt"},
        {4, "", "image"}, {4, "flate", "image"}, {4, "jpeg", "jpeg"},  {3, "jpeg", "jpeg"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.page) + " " + c.compress);
        const std::string compress = *c.compress ? std::string(" --compress ") + c.compress : "";
        const Result r =
            run("export album.dcx --page " + std::to_string(c.page) + " -o out.pdf" + compress);
        ASSERT_EQ(r.status, 0) << r.err;
        const Result list = shell("pdfimages -list out.pdf");
        ASSERT_EQ(list.status, 0) << list.err;
        const std::string row = list.out.substr(list.out.rfind("\n", list.out.size() - 2));
        EXPECT_NE(row.find(std::string(" ") + c.filter + " "), std::string::npos) << list.out;
    }
    EXPECT_EQ(run("export album.dcx --page 4 -o g4.pdf --compress g4").status, 2);
    EXPECT_EQ(run("export album.dcx -o a.pdf --compress lzw").status, 2);
    EXPECT_EQ(shell("ls g4.pdf a.pdf").status, 2);
}

// The JPEG frame's marker (baseline or progressive) and its first
// component's sampling factors, read from the file's markers.
std::pair<int, int> frameOf(const std::string& jpeg) {
    for (size_t at = 2; at + 4 <= jpeg.size();) {
        if (uint8_t(jpeg[at]) != 0xFF) return {0, 0};
        const int marker = uint8_t(jpeg[at + 1]);
        const size_t length = size_t(uint8_t(jpeg[at + 2])) << 8 | uint8_t(jpeg[at + 3]);
        if ((marker == 0xC0 || marker == 0xC2) && at + 12 <= jpeg.size())
            return {marker, uint8_t(jpeg[at + 11])};
        at += 2 + length;
    }
    return {0, 0};
}

// --subsampling and --progressive, as the file's frame says them; in a JPEG
// file, and in the JPEG data of a PDF page.
TEST_F(Choices, JpegSamplingAndProgression) {
    struct Case {
        const char* options;
        int marker, sampling;
    };
    const Case kCases[] = {
        {"", 0xC0, 0x11},
        {"--subsampling 444", 0xC0, 0x11},
        {"--subsampling 422", 0xC0, 0x21},
        {"--subsampling 420", 0xC0, 0x22},
        {"--progressive", 0xC2, 0x11},
        {"--subsampling=420 --progressive --quality 50", 0xC2, 0x22},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.options);
        ASSERT_EQ(run(std::string("export album.dcx --page 4 -o out.jpg ") + c.options).status, 0);
        const auto frame = frameOf(tooltest::slurp(path("out.jpg")));
        EXPECT_EQ(frame.first, c.marker);
        EXPECT_EQ(frame.second, c.sampling);
    }
    // In a PDF page: the JPEG data between the stream's markers.
    ASSERT_EQ(run("export album.dcx --page 4 -o out.pdf --compress jpeg --subsampling 420").status,
              0);
    const std::string pdf = tooltest::slurp(path("out.pdf"));
    const size_t soi = pdf.find("\xFF\xD8\xFF");
    ASSERT_NE(soi, std::string::npos);
    EXPECT_EQ(frameOf(pdf.substr(soi)).second, 0x22);
    EXPECT_EQ(run("export album.dcx --page 4 -o out.jpg --subsampling 411").status, 2);
    EXPECT_EQ(run("export album.dcx --page 4 -o out.png --progressive").status, 2);
}

// --dpi in place of the page's own resolution: a page whose header holds
// its size as its resolution (16 x 4 "dpi", as ppmtopcx writes) is a
// one-inch PDF page unless --dpi says; TIFF's tags and PNG's pHYs carry it.
TEST_F(Choices, DpiOnExportReplacesThePagesOwn) {
    using namespace fixtures;
    Header h = Header().size(16, 4).depth(1, 1).stride(2);
    h.hDpi = 16, h.vDpi = 4;
    Bytes page = h.bytes();
    const Bytes row = rle({0x5A, 0x00});
    for (int y = 0; y < 4; ++y) page.insert(page.end(), row.begin(), row.end());
    std::ofstream(path("size.pcx"), std::ios::binary)
        .write(reinterpret_cast<const char*>(page.data()), std::streamsize(page.size()));
    struct Case {
        const char* dpi;  // "" for none
        const char* box;  // the PDF page's MediaBox
        const char* tiff;
    };
    const Case kCases[] = {
        {"", "0 0 72 72 ]", "Resolution: 16, 4 pixels/inch"},
        {"72", "0 0 16 4 ]", "Resolution: 72, 72 pixels/inch"},
        {"144,36", "0 0 8 8 ]", "Resolution: 144, 36 pixels/inch"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.dpi);
        const std::string dpi = *c.dpi ? std::string(" --dpi ") + c.dpi : "";
        for (const char* out : {"size.pdf", "size.tif", "size.png"})
            ASSERT_EQ(run(std::string("export size.pcx -o ") + out + dpi).status, 0) << out;
        const std::string pdf = tooltest::slurp(path("size.pdf"));
        EXPECT_NE(pdf.find(std::string("/MediaBox [ ") + c.box), std::string::npos)
            << pdf.substr(0, 600);
        if (tooltest::have("tiffinfo")) {
            const Result info = shell("tiffinfo size.tif");
            EXPECT_NE(info.out.find(c.tiff), std::string::npos) << info.out;
        }
    }
    // 144 x 36 dpi in pHYs: 5669 and 1417 pixels a metre.
    const std::string png = tooltest::slurp(path("size.png"));
    const size_t at = png.find("pHYs");
    ASSERT_NE(at, std::string::npos);
    const auto be32 = [&](size_t i) {
        return uint32_t(uint8_t(png[i])) << 24 | uint32_t(uint8_t(png[i + 1])) << 16 |
               uint32_t(uint8_t(png[i + 2])) << 8 | uint8_t(png[i + 3]);
    };
    EXPECT_EQ(be32(at + 4), 5669u);
    EXPECT_EQ(be32(at + 8), 1417u);
    EXPECT_EQ(run("export size.pcx -o bad.pdf --dpi 0").status, 2);
}

// --threshold N cuts a grey ramp at N (every pixel below it black, the rest
// white, on import and add alike), --dither none at 128, and the default
// (--dither fs) diffuses, so that the cut is not a single edge. Rows of a
// ramp 0 to 255 across, read back as PBM.
TEST_F(Choices, ThresholdOrDitherForOneBit) {
    std::string ramp = "P5\n256 4\n255\n";
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 256; ++x) ramp += char(x);
    std::ofstream(path("ramp.pgm"), std::ios::binary) << ramp;
    // The black pixels of each row (PBM: 1 is black), and whether every
    // row is one run of black then one of white.
    const auto blacks = [&](const std::string& pbm, bool& oneEdge) {
        const std::string data = pbm.substr(pbm.size() - 4 * 32);
        int count = 0;
        oneEdge = true;
        for (int y = 0; y < 4; ++y) {
            bool white = false;
            for (int x = 0; x < 256; ++x) {
                const bool black = uint8_t(data[size_t(y) * 32 + size_t(x) / 8]) >> (7 - x % 8) & 1;
                count += black;
                if (black && white) oneEdge = false;
                white = white || !black;
            }
        }
        return count / 4;
    };
    struct Case {
        const char* options;
        int black;  // per row; -1: diffused
    };
    const Case kCases[] = {
        {"--threshold 100", 100}, {"--dither none --threshold 0", 0},
        {"--dither=none", 128},   {"", -1},
        {"--dither fs", -1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.options);
        for (const std::string& how :
             {std::string("import ramp.pgm -o r.pcx"), std::string("add ramp.pgm r.dcx")}) {
            shell("rm -f r.pcx r.dcx");
            ASSERT_EQ(run(how + " --bpp 1 " + c.options).status, 0) << how;
            const std::string file = how[0] == 'i' ? "r.pcx" : "r.dcx";
            ASSERT_EQ(run("export " + file + " --page 1 -o r.pbm").status, 0);
            bool oneEdge = false;
            const int black = blacks(tooltest::slurp(path("r.pbm")), oneEdge);
            if (c.black >= 0) {
                EXPECT_TRUE(oneEdge) << how;
                EXPECT_EQ(black, c.black) << how;
            } else {
                EXPECT_FALSE(oneEdge) << how;
                EXPECT_NEAR(black, 128, 8) << how;
            }
        }
    }
    EXPECT_EQ(run("import ramp.pgm -o r.pcx --threshold 100").status, 2);  // no --bpp 1
    EXPECT_EQ(run("import ramp.pgm -o r.pcx --bpp 1 --threshold 256").status, 2);
    EXPECT_EQ(run("add ramp.pgm r.dcx --bpp 1 --dither fs --threshold 9").status, 2);
    EXPECT_EQ(run("add ramp.pgm r.dcx --bpp 1 --dither ordered").status, 2);
}

}  // namespace
