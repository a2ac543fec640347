// The converter's jobs end to end: every output format at every depth as the
// independent tools read it, TIFF back into DCX, many files on many threads
// against one thread, pipes in every command, the depth a picture's content
// asks for, compaction, the contact sheet, and the manual page and completion
// against the help texts.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tool/tool_run.h"
#include "tools/image_io.h"

namespace {

using qxtool::Picture;

using tooltest::have;
using tooltest::Result;
using tooltest::slurp;

// The first pixel where the two differ by more than `tolerance` in a
// channel, or their sizes; empty when they agree.
std::string difference(const Picture& want, const Picture& got, int tolerance = 0) {
    if (want.width != got.width || want.height != got.height)
        return "size " + std::to_string(got.width) + " x " + std::to_string(got.height) + ", not " +
               std::to_string(want.width) + " x " + std::to_string(want.height);
    for (int32_t y = 0; y < want.height; ++y)
        for (int32_t x = 0; x < want.width; ++x) {
            const uint32_t a = want.colour(x, y), b = got.colour(x, y);
            for (int s = 0; s < 24; s += 8)
                if (std::abs(int(a >> s & 0xFF) - int(b >> s & 0xFF)) > tolerance) {
                    char text[80];
                    std::snprintf(text, sizeof text, "at %d, %d: %06X, not %06X", x, y, b, a);
                    return text;
                }
        }
    return "";
}

class Jobs : public tooltest::InFolder {
  protected:
    const std::string album = std::string(QXPCX_SAMPLES) + "/album.dcx";

    // Runs a shell command line in which "qxpcx" is the tool.
    Result sh(const std::string& line) {
        const std::string cmd =
            "cd '" + dir + "' && Q='" + QXPCX_TOOL + "' && (" +
            std::regex_replace(line, std::regex("(^|[ |&(;])qxpcx(?= )"), "$1\"$Q\"") + ")";
        return tooltest::runCommand(
            "sh -c '" + std::regex_replace(cmd, std::regex("'"), "'\\''") + "'", dir);
    }
    Result ok(const std::string& line) {
        const Result r = sh(line);
        EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
        return r;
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
    Picture read(const std::string& name) { return qxtool::readPicture(path(name)); }
    // Page n of a PCX or DCX file, as the tool exports it to PNG.
    Picture page(const std::string& file, int n) {
        ok("qxpcx export '" + file + "' --page " + std::to_string(n) + " -o page.png");
        return read("page.png");
    }
    std::vector<std::string> infoLines(const std::string& file) {
        std::vector<std::string> lines;
        std::istringstream in(ok("qxpcx info '" + file + "'").out);
        for (std::string l; std::getline(in, l);)
            if (l.find("  page ") == 0) lines.push_back(l);
        return lines;
    }
    std::vector<std::string> list(const std::string& sub) {
        std::vector<std::string> names;
        if (DIR* d = opendir(path(sub).c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // The album and a grey page: every depth the module writes.
    std::string everyDepth() {
        writePpm("grey.ppm", 37, 23, [](int x, int y) { return uint32_t(x * 6 + y) * 0x010101u; });
        ok("cp '" + album + "' depths.dcx && qxpcx add grey.ppm depths.dcx --dpi 96");
        return path("depths.dcx");
    }
};

TEST_F(Jobs, EveryFormatAtEveryDepthAsThePeersReadIt) {
    const std::string file = everyDepth();
    const std::vector<std::string> depths = {"1 bit", "4 bits", "8 bits", "24 bits", "8 bits"};
    ok("qxpcx export depths.dcx -d ref");  // PNG, itself checked against the peers by interop
    ok("qxpcx export depths.dcx -o all.tif && qxpcx export depths.dcx -o all.pdf");
    ok("qxpcx import all.tif -o back.dcx");
    const auto back = infoLines(path("back.dcx"));
    ASSERT_EQ(back.size(), depths.size());
    for (size_t i = 0; i < depths.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        const Picture want = read("ref/depths-" + std::to_string(i + 1) + ".png");
        // TIFF into DCX and out again: the same pixels, depth and resolution.
        EXPECT_EQ(difference(want, page(path("back.dcx"), int(i) + 1)), "");
        EXPECT_NE(back[i].find(depths[i]), std::string::npos) << back[i];
        EXPECT_NE(back[i].find("96 x 96 dpi"), std::string::npos) << back[i];
        if (have("convert")) {
            ok("convert 'all.tif[" + std::to_string(i) + "]' -depth 8 tif.ppm");
            EXPECT_EQ(difference(want, read("tif.ppm")), "") << "ImageMagick's TIFF";
            EXPECT_EQ(ok("identify -format '%x %U' 'all.tif[" + std::to_string(i) + "]'").out,
                      "96 PixelsPerInch");
        }
        if (have("pdftoppm")) {
            // At four times the page's 96 dpi, poppler scales without
            // interpolating: each pixel is a block of 4 x 4.
            const std::string n = std::to_string(i + 1);
            ok("pdftoppm -f " + n + " -l " + n + " -r 384 -singlefile all.pdf pdf");
            const Picture render = read("pdf.ppm");
            ASSERT_EQ(render.width, 4 * want.width);
            ASSERT_EQ(render.height, 4 * want.height);
            Picture sampled = want;
            sampled.kind = Picture::Kind::Rgb;
            sampled.pixels.clear();
            for (int y = 0; y < want.height; ++y)
                for (int x = 0; x < want.width; ++x) {
                    const uint32_t c = render.colour(4 * x + 2, 4 * y + 2);
                    sampled.pixels.insert(sampled.pixels.end(),
                                          {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
                }
            EXPECT_EQ(difference(want, sampled), "") << "pdftoppm";
        }
    }
    if (have("tiffinfo")) {
        const std::string info = ok("tiffinfo all.tif").out;
        EXPECT_NE(info.find("CCITT Group 4"), std::string::npos);
        EXPECT_NE(info.find("palette color"), std::string::npos);
    }
    // JPEG: 24-bit and grey pages, lossy but close, read alike by ImageMagick.
    for (int n : {4, 5}) {
        SCOPED_TRACE("JPEG of page " + std::to_string(n));
        ok("qxpcx export depths.dcx --page " + std::to_string(n) + " -o p.jpg");
        const Picture want = read("ref/depths-" + std::to_string(n) + ".png");
        ok("qxpcx import p.jpg -o p.pcx");
        const Picture mine = page(path("p.pcx"), 1);
        EXPECT_EQ(difference(want, mine, 48), "");
        if (have("convert")) {
            ok("convert p.jpg -depth 8 jpg.ppm");
            EXPECT_EQ(difference(mine, read("jpg.ppm"), 1), "") << "ImageMagick's JPEG";
            EXPECT_EQ(ok("identify -format '%x %[type]' p.jpg").out,
                      n == 5 ? "96 Grayscale" : "96 TrueColor");
        }
    }
}

TEST_F(Jobs, ManyFilesOnManyThreadsAsOnOne) {
    // 24 pictures at four depths, and a DCX file of 12 pages.
    std::string names;
    for (int i = 0; i < 24; ++i) {
        const int kind = i % 4;
        writePpm("in" + std::to_string(i) + ".ppm", 30 + i, 20 + i % 5, [i, kind](int x, int y) {
            if (kind == 0) return (x + y + i) % 3 ? 0xFFFFFFu : 0u;
            if (kind == 1) return uint32_t((x + i) % 8) * 0x203040u;
            if (kind == 2) return uint32_t(x * 7 + y) * 0x010101u;
            return uint32_t(x * 8 + i) << 16 | uint32_t(y * 12) << 8 | 0x40;
        });
        names += " in" + std::to_string(i) + ".ppm";
    }
    ok("qxpcx import" + names + " -d pcx -j 8");
    ok("qxpcx import" + names + " -d pcx1 -j 1");
    ASSERT_EQ(list("pcx").size(), 24u);
    // A folder given by -d is made with the folders above it.
    ok("qxpcx import in0.ppm in1.ppm -d deep/er && qxpcx export deep/er/in0.pcx -d deeper/still");
    EXPECT_EQ(list("deep/er"), (std::vector<std::string>{"in0.pcx", "in1.pcx"}));
    EXPECT_EQ(list("deeper/still"), std::vector<std::string>{"in0.png"});
    ok("rm -r deep deeper");
    for (const std::string& n : list("pcx"))
        EXPECT_EQ(slurp(path("pcx/" + n)), slurp(path("pcx1/" + n))) << n;
    ok("qxpcx add pcx/in0.pcx pcx/in1.pcx pcx/in2.pcx pcx/in3.pcx '" + album + "' '" + album +
       "' twelve.dcx");
    for (const char* format : {"png", "tiff", "pdf", "jpeg", "pgm"}) {
        SCOPED_TRACE(format);
        const std::string f = std::string(" --format ") + format;
        ok("rm -rf a b && qxpcx export pcx/*.pcx twelve.dcx -d a -j 8" + f);
        ok("qxpcx export pcx/*.pcx twelve.dcx -d b -j 1" + f);
        const auto a = list("a");
        EXPECT_EQ(a, list("b"));
        // Many-page formats: one file per input; the others numbered, padded to the count.
        const bool many = std::string(format) == "tiff" || std::string(format) == "pdf";
        EXPECT_EQ(a.size(), many ? 25u : 36u);
        if (!many) {
            EXPECT_TRUE(std::count(
                a.begin(), a.end(),
                "twelve-01." + std::string(format == std::string("jpeg") ? "jpg" : format)));
        }
        for (const std::string& n : a) EXPECT_EQ(slurp(path("a/" + n)), slurp(path("b/" + n))) << n;
    }
    // A page list into one TIFF file, on 1 and on 8 threads.
    ok("qxpcx export twelve.dcx --pages 1-3,7,12 -o part8.tif -j 8 && qxpcx export twelve.dcx "
       "--pages 1-3,7,12 -o part1.tif -j 1");
    EXPECT_EQ(slurp(path("part8.tif")), slurp(path("part1.tif")));
    ok("qxpcx import part8.tif -o part.dcx");
    EXPECT_EQ(infoLines(path("part.dcx")).size(), 5u);
    EXPECT_EQ(difference(page(path("twelve.dcx"), 7), page(path("part.dcx"), 4)), "");
    // A name pattern.
    ok("qxpcx export twelve.dcx --pages 9-10 -o 'p%d.ppm'");
    EXPECT_EQ(list(""),
              (std::vector<std::string>{
                  "a",         "b",         "in0.ppm",  "in1.ppm",  "in10.ppm",  "in11.ppm",
                  "in12.ppm",  "in13.ppm",  "in14.ppm", "in15.ppm", "in16.ppm",  "in17.ppm",
                  "in18.ppm",  "in19.ppm",  "in2.ppm",  "in20.ppm", "in21.ppm",  "in22.ppm",
                  "in23.ppm",  "in3.ppm",   "in4.ppm",  "in5.ppm",  "in6.ppm",   "in7.ppm",
                  "in8.ppm",   "in9.ppm",   "p09.ppm",  "p10.ppm",  "page.png",  "part.dcx",
                  "part1.tif", "part8.tif", "pcx",      "pcx1",     "twelve.dcx"}));
}

TEST_F(Jobs, PipesInEveryCommand) {
    const std::string a = "'" + album + "'";
    ok("qxpcx export " + a + " --page 3 -o ref.png");
    // info: standard input, a pipe through the stdin device, and a redirect.
    EXPECT_NE(ok("cat " + a + " | qxpcx info -").out.find("-: DCX, 4 pages"), std::string::npos);
    EXPECT_NE(ok("cat " + a + " | qxpcx info /dev/stdin").out.find("DCX, 4 pages"),
              std::string::npos);
    EXPECT_NE(ok("qxpcx info - < " + a).out.find("DCX, 4 pages"), std::string::npos);
    // check: standard input, and a cut copy through a pipe reported as damaged.
    EXPECT_NE(ok("cat " + a + " | qxpcx check -").out.find("-: page 4: ok"), std::string::npos);
    const Result cut = sh("head -c 9000 " + a + " | qxpcx check -");
    EXPECT_EQ(cut.status, 1) << cut.err;
    EXPECT_NE(cut.out.find("-: page 4: damaged"), std::string::npos) << cut.out << cut.err;
    // export: in and out.
    ok("cat " + a + " | qxpcx export - --page 3 -o - > piped.png");
    EXPECT_EQ(slurp(path("piped.png")), slurp(path("ref.png")));
    ok("cat " + a +
       " | qxpcx export - -o - --format tiff > piped.tif && qxpcx import piped.tif -o fromtif.dcx");
    EXPECT_EQ(infoLines(path("fromtif.dcx")).size(), 4u);
    ok("qxpcx export " + a + " -o - --format pdf > piped.pdf");
    EXPECT_EQ(slurp(path("piped.pdf")).compare(0, 5, "%PDF-"), 0);
    // import: a PNG through a pipe to a PCX file on standard output.
    ok("cat ref.png | qxpcx import - -o - > p.pcx");
    EXPECT_EQ(difference(read("ref.png"), page(path("p.pcx"), 1)), "");
    // add: a picture from standard input, a new DCX file to standard output.
    ok("cat ref.png | qxpcx add " + a + " - - > added.dcx");
    EXPECT_EQ(infoLines(path("added.dcx")).size(), 5u);
    EXPECT_EQ(difference(read("ref.png"), page(path("added.dcx"), 5)), "");
    // delete and compact: the file from standard input, edited, to standard output.
    ok("qxpcx delete - --page 1 < added.dcx > deleted.dcx");
    EXPECT_EQ(infoLines(path("deleted.dcx")).size(), 4u);
    ok("cat deleted.dcx | qxpcx compact - > compact.dcx");
    EXPECT_LT(slurp(path("compact.dcx")).size(), slurp(path("deleted.dcx")).size());
    EXPECT_EQ(difference(read("ref.png"), page(path("compact.dcx"), 2)), "");
    // sheet: from standard input to standard output.
    ok("cat " + a + " | qxpcx sheet - -o - > sheet.png");
    EXPECT_EQ(read("sheet.png").width, 12 + 2 * (160 + 12));
}

TEST_F(Jobs, TheDepthFollowsTheContent) {
    // Pictures stored as RGB, and the depth each becomes without --bpp.
    const struct {
        const char* name;
        std::function<uint32_t(int, int)> colour;
        const char* depth;
    } kCases[] = {
        {"bilevel", [](int x, int y) { return (x * y) % 3 ? 0xFFFFFFu : 0u; },
         "1 bit (1 plane x 1 bit)"},
        {"ten", [](int x, int) { return uint32_t(x % 10) * 0x0F1E2Du; }, "4 bits"},
        {"greys", [](int x, int y) { return uint32_t(x + y * 3) * 0x010101u; },
         "8 bits (1 plane x 8 bits), 96 x 96 dpi, grey"},
        {"hundred", [](int x, int y) { return uint32_t((x + y * 4) % 100) * 0x020301u; }, "8 bits"},
        {"many", [](int x, int y) { return uint32_t(x * 8) << 16 | uint32_t(y * 8) << 8; },
         "24 bits"},
    };
    for (const auto& c : kCases) {
        writePpm(std::string(c.name) + ".ppm", 30, 30, c.colour);
        ok(std::string("qxpcx import ") + c.name + ".ppm -o " + c.name + ".pcx --dpi 96");
        const auto lines = infoLines(path(std::string(c.name) + ".pcx"));
        ASSERT_EQ(lines.size(), 1u);
        // Grey pictures keep the grey ramp: their PCX page has no trailer of other colours.
        const std::string want =
            std::string(c.depth).find("grey") != std::string::npos ? "8 bits" : c.depth;
        EXPECT_NE(lines[0].find(want), std::string::npos) << c.name << ": " << lines[0];
        EXPECT_EQ(difference(read(std::string(c.name) + ".ppm"),
                             page(path(std::string(c.name) + ".pcx"), 1)),
                  "")
            << c.name;
    }
}

TEST_F(Jobs, CompactDropsTheBytesOfReplacedAndDeletedPages) {
    ok("cp '" + album + "' c.dcx && chmod 640 c.dcx");
    for (int i = 0; i < 3; ++i)
        ok("qxpcx add '" + std::string(QXPCX_SAMPLES) + "/gradient-24bit.pcx' c.dcx --replace 2");
    ok("qxpcx delete c.dcx --page 1");
    std::vector<Picture> pages;
    for (int n = 1; n <= 3; ++n) pages.push_back(page(path("c.dcx"), n));
    const size_t before = slurp(path("c.dcx")).size();
    const Result r = ok("qxpcx compact c.dcx");
    const size_t after = slurp(path("c.dcx")).size();
    EXPECT_LT(after, before);
    EXPECT_NE(r.out.find(std::to_string(before - after) + " bytes reclaimed"), std::string::npos)
        << r.out;
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(difference(pages[size_t(n - 1)], page(path("c.dcx"), n)), "") << n;
    struct stat st;
    ASSERT_EQ(::stat(path("c.dcx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Nothing more to drop the second time; -q says nothing.
    EXPECT_EQ(ok("qxpcx -q compact c.dcx").out, "");
    EXPECT_EQ(slurp(path("c.dcx")).size(), after);
    EXPECT_EQ(sh("qxpcx compact '" + std::string(QXPCX_SAMPLES) + "/wheel-8bit.pcx'").status, 1);
    // A copy to -o that comes out larger (the full directory block where the
    // sample has a short one) says so, not "-N bytes reclaimed".
    const size_t small = slurp(album).size();
    const Result larger = ok("qxpcx compact '" + album + "' -o big.dcx");
    const size_t grown = slurp(path("big.dcx")).size() - small;
    ASSERT_GT(slurp(path("big.dcx")).size(), small);
    EXPECT_NE(larger.out.find(std::to_string(grown) + " bytes larger"), std::string::npos)
        << larger.out;
    EXPECT_EQ(larger.out.find("reclaimed"), std::string::npos) << larger.out;
}

TEST_F(Jobs, ContactSheetOfEveryPage) {
    ok("qxpcx sheet '" + album + "' '" + album + "' -o sheet.png --size 64 --columns 3");
    const Picture s = read("sheet.png");
    // 8 pages, 3 columns: 3 rows of 64-pixel boxes with labels below.
    EXPECT_EQ(s.width, 12 + 3 * (64 + 12));
    EXPECT_EQ(s.height, 12 + 3 * (64 + 22 + 12));
    // The first box holds page 1 (61 x 41 fits in 64): its centre pixel is the page's.
    const Picture first = page(album, 1);
    EXPECT_EQ(s.colour(12 + 32 - 30 + 30, 12 + 32 - 20 + 20), first.colour(30, 20));
}

TEST_F(Jobs, ManPageAndCompletionNameEveryCommandAndOption) {
    const std::string man = slurp(std::string(QXPCX_SOURCES) + "/tools/doc/qxpcx.1");
    const std::string completion = slurp(std::string(QXPCX_SOURCES) + "/tools/doc/qxpcx.bash");
    ASSERT_FALSE(man.empty());
    ASSERT_FALSE(completion.empty());
    const std::string help = ok("qxpcx --help").out;
    std::set<std::string> commands;
    std::regex command("^  ([a-z]+) ");
    std::istringstream lines(help);
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        if (std::regex_search(l, m, command)) commands.insert(m[1]);
    }
    EXPECT_GE(commands.size(), 8u) << help;
    const std::regex option("(^|[ \\[|(])(-{1,2}[a-z][a-z-]*)");
    for (const std::string& c : commands) {
        EXPECT_NE(man.find("\\fB" + c + "\\fR"), std::string::npos) << c;
        EXPECT_NE(completion.find(c + ")"), std::string::npos) << c;
        // The options of the usage lines.
        const std::string usage = ok("qxpcx " + c + " --help").out;
        const std::string head = usage.substr(0, usage.find("\n\n"));
        for (auto it = std::sregex_iterator(head.begin(), head.end(), option);
             it != std::sregex_iterator(); ++it) {
            const std::string o = (*it)[2];
            std::string roff;
            for (char ch : o) roff += ch == '-' ? "\\-" : std::string(1, ch);
            EXPECT_NE(man.find(roff), std::string::npos) << c << " " << o;
            EXPECT_TRUE(completion.find(" " + o) != std::string::npos ||
                        completion.find("\"" + o) != std::string::npos)
                << c << " " << o;
        }
    }
    EXPECT_EQ(ok("qxpcx --version").out.compare(0, 6, "qxpcx "), 0);
    // The values the completion offers are the ones the command takes.
    std::ofstream(path("complete.sh")) << "source '" << QXPCX_SOURCES << "/tools/doc/qxpcx.bash'\n"
                                       << "COMP_WORDS=(\"$@\" \"\")\n"
                                       << "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                                       << "_qxpcx\n"
                                       << "echo \"${COMPREPLY[*]}\"\n";
    auto offered = [&](const std::string& words) { return sh("bash complete.sh " + words).out; };
    EXPECT_EQ(offered("qxpcx delete a.dcx --page"), "last\n");
    EXPECT_EQ(offered("qxpcx export a.dcx --page"), "\n");
    EXPECT_EQ(offered("qxpcx add a.pcx b.dcx --page"), "\n");
    std::istringstream formats(offered("qxpcx export a.dcx --format"));
    for (std::string f; formats >> f;)
        EXPECT_EQ(sh("qxpcx export '" + album + "' --format " + f + " -o c.out").status, 0) << f;
    EXPECT_EQ(sh("qxpcx export '" + album + "' --page last -o c.png").status, 2);
}

}  // namespace
