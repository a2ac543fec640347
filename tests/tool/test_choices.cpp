// The coding choices of qxpcx export: TIFF's compression for each kind of
// page, read back by libtiff's tiffinfo and ImageMagick.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

}  // namespace
