// qxpcx export's edges: the progress line beside the messages of its
// workers, pages chosen by --page and --pages, output name patterns, and
// pages that PDF's and the terminal's limits would otherwise change.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/tool/tool_run.h"
#include "tools/formats/formats.h"

namespace {

using tooltest::Result;

class Export : public tooltest::InFolder {
  protected:
    // The tool run in the test's folder.
    Result run(const std::string& args) {
        return tooltest::runCommand("cd '" + dir + "' && '" + QXPCX_TOOL + "' " + args, dir);
    }
    // The names in the folder.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        DIR* d = opendir(dir.c_str());
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }
    // Removes what an export wrote, keeping the inputs.
    void clean() {
        std::system(("cd '" + dir + "' && rm -rf -- *.png *.tif *.pdf on off").c_str());
    }
    // A DCX file of `count` 8 x 2 black and white pages.
    void writeDcx(const std::string& name, size_t count, uint32_t pageOffsetPastEnd = 0) {
        using namespace fixtures;
        const Bytes row = rle({0xFF, 0x00});
        const Bytes page = concat({Header().size(8, 2).depth(1, 1).stride(2).bytes(), row, row});
        Bytes file = dcx(std::vector<Bytes>(count, page));
        if (pageOffsetPastEnd) put32(file, 4 * pageOffsetPastEnd, uint32_t(file.size()) + 1000);
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
};

// What a terminal shows of a transcript: each line as the text after its
// last carriage return, overwritten where a later part is drawn over it.
std::vector<std::string> screenLines(const std::string& transcript) {
    std::vector<std::string> lines;
    std::istringstream in(transcript);
    for (std::string raw; std::getline(in, raw);) {
        std::string shown;
        size_t column = 0;
        for (char c : raw) {
            if (c == '\r') {
                column = 0;
                continue;
            }
            if (column < shown.size())
                shown[column] = c;
            else
                shown += c;
            ++column;
        }
        while (!shown.empty() && shown.back() == ' ') shown.pop_back();
        lines.push_back(shown);
    }
    return lines;
}

// The progress line is cleared before a worker's message, which starts a
// line of its own, and drawn again as the export goes on.
TEST_F(Export, MessagesOfTheWorkersDoNotShareTheProgressLine) {
    if (!tooltest::have("script")) GTEST_SKIP() << "script (util-linux) is not installed";
    writeDcx("bad150.dcx", 150, 61);
    const Result r =
        tooltest::runCommand("cd '" + dir + "' && script -qec \"'" + std::string(QXPCX_TOOL) +
                                 "' export bad150.dcx -d on -j 4\" /dev/null",
                             dir);
    EXPECT_EQ(r.status, 1) << r.out;
    const std::vector<std::string> lines = screenLines(r.out);
    size_t message = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("page 61:") == std::string::npos) continue;
        EXPECT_EQ(lines[i].rfind("qxpcx: ", 0), 0u) << "line " << i << ": " << lines[i];
        message = i;
    }
    ASSERT_LT(message, lines.size()) << r.out;
    // Drawn again after the message, and ended at the last page.
    ASSERT_LT(message + 1, lines.size()) << r.out;
    EXPECT_EQ(lines[message + 1], "exporting page 150/150") << r.out;
    // Without a terminal, no progress at all.
    const Result piped = run("export bad150.dcx -d off -j 4");
    EXPECT_EQ(piped.err.find("exporting"), std::string::npos) << piped.err;
}

// One page chosen by --pages goes where --page sends it: to OUT as named,
// or to standard output.
TEST_F(Export, OnePageOfAListIsWrittenAsOnePage) {
    writeDcx("twelve.dcx", 12);
    const auto pngOf = [](const std::string& bytes) { return bytes.compare(1, 3, "PNG") == 0; };
    for (const char* choice :
         {"--page 3", "--pages 3", "--pages 3-3", "--pages 12-", "--pages last"}) {
        SCOPED_TRACE(choice);
        const Result r = run(std::string("export twelve.dcx ") + choice + " -o y.png");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(files(), (std::vector<std::string>{"twelve.dcx", "y.png"}));
        clean();
        const Result out = run(std::string("export twelve.dcx ") + choice + " -o -");
        EXPECT_EQ(out.status, 0) << out.err;
        EXPECT_TRUE(pngOf(out.out)) << out.err;
    }
    // Several pages, and --all, are numbered.
    EXPECT_EQ(run("export twelve.dcx --pages 2,11 -o y.png").status, 0);
    EXPECT_EQ(files(), (std::vector<std::string>{"twelve.dcx", "y-02.png", "y-11.png"}));
    clean();
    EXPECT_EQ(run("export twelve.dcx --pages 2,11 -o -").status, 2);
}

// A page named twice is refused the same way in every format, before
// anything is written: misuse when the list repeats itself, the file's
// failure when its page count makes it so.
TEST_F(Export, APageNamedTwiceIsRefusedInEveryFormat) {
    writeDcx("four.dcx", 4);
    writeDcx("one.dcx", 1);
    for (const char* out : {"y.png", "y.tif", "y.pdf", "-"}) {
        for (const char* list : {"1,1", "1-2,2-3", "3-,4"}) {
            const Result r = run(std::string("export four.dcx --pages ") + list + " -o " + out);
            EXPECT_EQ(r.status, 2) << out << " " << list;
            EXPECT_NE(r.err.find("is named twice"), std::string::npos) << r.err;
        }
        const Result r = run(std::string("export one.dcx --pages 1,last -o ") + out);
        EXPECT_EQ(r.status, 1) << out;
        EXPECT_NE(r.err.find("one.dcx: --pages 1,last: page 1 is named twice"), std::string::npos)
            << r.err;
        EXPECT_EQ(files(), (std::vector<std::string>{"four.dcx", "one.dcx"})) << out;
    }
}

// -o is a pattern: every %d and %0Nd gets the page number, %% is one %; a
// '%' of any other kind, and a page number in the name of the one TIFF or
// PDF file, are refused as misuse with nothing written.
TEST_F(Export, OutputNamePatterns) {
    writeDcx("twelve.dcx", 12);
    const struct {
        const char* args;
        std::vector<std::string> written;
    } kGood[] = {
        {"--pages 1,10 -o 'p%d-of-%d.png'", {"p01-of-01.png", "p10-of-10.png"}},
        {"--pages 2,3 -o '100%%-%03d.png'", {"100%-002.png", "100%-003.png"}},
        {"--pages 2,3 -o '100%%.png'", {"100%-02.png", "100%-03.png"}},
        {"--page 4 -o 'page-%d.png'", {"page-04.png"}},
        {"--page 4 -o '%%d.png'", {"%d.png"}},
        {"--pages 1-2 -o '50%%.pdf'", {"50%.pdf"}},
    };
    for (const auto& c : kGood) {
        const Result r = run(std::string("export twelve.dcx ") + c.args);
        EXPECT_EQ(r.status, 0) << c.args << "\n" << r.err;
        std::vector<std::string> want = c.written;
        want.push_back("twelve.dcx");
        std::sort(want.begin(), want.end());
        EXPECT_EQ(files(), want) << c.args;
        std::system(("cd '" + dir + "' && find . -type f ! -name twelve.dcx -delete").c_str());
    }
    const struct {
        const char* args;
        const char* message;
    } kBad[] = {
        {"--all -o '100%.png'", "'%.' is not a field of a name"},
        {"--all -o 'p%s.png'", "'%s' is not a field of a name"},
        {"--page 2 -o 'p%5d.png'", "'%5' is not a field of a name"},
        {"--all -o 'p%' --format png", "'%' is not a field of a name"},
        {"--all -o 'p-%d.tif'", "one TIFF file holds every page"},
        {"--all -o 'p-%02d.pdf'", "one PDF file holds every page"},
    };
    for (const auto& c : kBad) {
        const Result r = run(std::string("export twelve.dcx ") + c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
        EXPECT_EQ(files(), (std::vector<std::string>{"twelve.dcx"})) << c.args;
    }
    // The names -d makes from an input's stem are names, not patterns.
    std::system(("cp '" + path("twelve.dcx") + "' '" + path("50%d off.dcx") + "'").c_str());
    const Result d = run("export '50%d off.dcx' --pages 1-2 -d on");
    EXPECT_EQ(d.status, 0) << d.err;
    DIR* on = opendir(path("on").c_str());
    ASSERT_NE(on, nullptr);
    std::vector<std::string> names;
    while (dirent* e = readdir(on))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(on);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"50%d off-01.png", "50%d off-02.png"}));
}

// A write to standard output that fails says why, once, in every format.
TEST_F(Export, AFullStandardOutputGivesTheSystemsReason) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    writeDcx("one.dcx", 1);
    for (const char* format : {"png", "pbm", "pam", "tiff", "jpeg", "pdf"}) {
        const Result r =
            tooltest::runCommand("cd '" + dir + "' && ('" + QXPCX_TOOL +
                                     "' export one.dcx --format " + format + " -o - >/dev/full)",
                                 dir);
        EXPECT_EQ(r.status, 1) << format;
        EXPECT_NE(r.err.find("standard output: cannot be written: No space left on device"),
                  std::string::npos)
            << format << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << format << ": " << r.err;
    }
    // The help says which formats carry the resolution, and that PNM does not.
    const Result help = run("export --help");
    EXPECT_EQ(help.out.find("Every format carries"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Every format but PBM, PGM, PPM and PAM"), std::string::npos);
}

// A PDF page keeps its size at its resolution under libharu's least page of
// 3 points a side: its MediaBox says the true size, and it renders at its
// resolution as its pixels.
TEST_F(Export, PdfPagesUnderThreePointsKeepTheirSize) {
    using namespace fixtures;
    const struct {
        int width, height, dpi;
        const char* box;
    } kCases[] = {
        {5, 2, 72, "[ 0 0 5 2 ]"}, {1, 1, 300, "[ 0 0 0.24 0.24 ]"}, {8, 40, 144, "[ 0 0 4 20 ]"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        // Black and white columns, one byte a row.
        Header h = Header().size(c.width, c.height).depth(1, 1).stride(2);
        h.hDpi = h.vDpi = uint16_t(c.dpi);
        Bytes page = h.bytes();
        for (int y = 0; y < c.height; ++y) {
            const Bytes row = rle({uint8_t(y % 2 ? 0xAA : 0x55), 0x00});
            page.insert(page.end(), row.begin(), row.end());
        }
        std::ofstream(path("small.pcx"), std::ios::binary)
            .write(reinterpret_cast<const char*>(page.data()), std::streamsize(page.size()));
        const Result r = run("export small.pcx -o small.pdf");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string pdf = tooltest::slurp(path("small.pdf"));
        EXPECT_NE(pdf.find(std::string("/MediaBox ") + c.box), std::string::npos)
            << pdf.substr(0, std::min<size_t>(pdf.size(), 600));
        if (!tooltest::have("pdftoppm")) continue;
        // At four times its resolution, every pixel is 4 x 4 of the render.
        ASSERT_EQ(
            tooltest::runCommand("cd '" + dir + "' && pdftoppm -r " + std::to_string(4 * c.dpi) +
                                     " -singlefile small.pdf render",
                                 dir)
                .status,
            0);
        const std::string ppm = tooltest::slurp(path("render.ppm"));
        const std::string head =
            "P6\n" + std::to_string(4 * c.width) + " " + std::to_string(4 * c.height) + "\n255\n";
        ASSERT_EQ(ppm.compare(0, head.size(), head), 0) << ppm.substr(0, 20);
        for (int y = 0; y < 4 * c.height; ++y)
            for (int x = 0; x < 4 * c.width; ++x) {
                const bool black = ((y / 4) % 2 ? 0xAA : 0x55) >> (7 - x / 4) & 1 ? false : true;
                const uint8_t v = uint8_t(ppm[head.size() + 3 * size_t(y * 4 * c.width + x)]);
                ASSERT_EQ(v < 128, black) << "at " << x << ", " << y;
            }
    }
}

// A header's resolution with a field of 0 is no resolution to PNG and TIFF,
// which then write none; a PDF page takes 72 dpi for a missing horizontal
// one and the horizontal one for a missing vertical one. A page too tall for
// a PDF reader's largest side (14400 points) is scaled down to it whole.
TEST_F(Export, ResolutionFieldsOfZeroAndPagesTooTallForPdf) {
    using namespace fixtures;
    const struct {
        int height, xDpi, yDpi;
        bool resolution;  // PNG's pHYs and TIFF's XResolution written
        const char* box;
    } kCases[] = {
        {20, 300, 150, true, "[ 0 0 2.4 9.6 ]"},    {20, 0, 150, false, "[ 0 0 10 9.6 ]"},
        {20, 300, 0, false, "[ 0 0 2.4 4.8 ]"},     {20, 0, 0, false, "[ 0 0 10 20 ]"},
        {30000, 72, 72, true, "[ 0 0 4.8 14400 ]"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.height) + " rows at " + std::to_string(c.xDpi) + " x " +
                     std::to_string(c.yDpi));
        Header h = Header().size(10, c.height).depth(1, 1).stride(2);
        h.hDpi = uint16_t(c.xDpi), h.vDpi = uint16_t(c.yDpi);
        Bytes page = h.bytes();
        const Bytes row = rle({0x5A, 0x00});
        for (int y = 0; y < c.height; ++y) page.insert(page.end(), row.begin(), row.end());
        std::ofstream(path("res.pcx"), std::ios::binary)
            .write(reinterpret_cast<const char*>(page.data()), std::streamsize(page.size()));
        for (const char* out : {"res.png", "res.tif", "res.pdf"}) {
            const Result r = run(std::string("export res.pcx -o ") + out);
            ASSERT_EQ(r.status, 0) << out << ": " << r.err;
        }
        const std::string png = tooltest::slurp(path("res.png"));
        EXPECT_EQ(png.find("pHYs") != std::string::npos, c.resolution);
        if (tooltest::have("tiffinfo")) {
            const Result info = tooltest::runCommand("tiffinfo '" + path("res.tif") + "'", dir);
            EXPECT_EQ(info.out.find("Resolution:") != std::string::npos, c.resolution) << info.out;
        }
        const std::string pdf = tooltest::slurp(path("res.pdf"));
        EXPECT_NE(pdf.find(std::string("/MediaBox ") + c.box), std::string::npos)
            << pdf.substr(0, std::min<size_t>(pdf.size(), 600));
    }
}

// A batch finishes: over a missing file, a file that is no PCX, a cut PCX
// and a page list past some files' ends, every input and page is tried, each
// failure named in the order of the inputs, the rest written, and the
// status 1; the same files and the same messages at -j 1 and -j 4, to
// one-page files in a folder and to one TIFF file.
TEST_F(Export, AMixedBatchFinishesTheSameAtAnyJobs) {
    const std::string samples = QXPCX_SAMPLES;
    for (const char* name : {"album.dcx", "wheel-8bit.pcx", "bilevel-1bit.pcx"})
        ASSERT_EQ(std::system(("cp " + samples + "/" + name + " '" + dir + "'").c_str()), 0);
    std::ofstream(path("cut.pcx"), std::ios::binary)
        << tooltest::slurp(samples + "/gradient-24bit.pcx").substr(0, 3000);
    ASSERT_EQ(run("export wheel-8bit.pcx -o photo.jpg").status, 0);
    const std::string inputs =
        "album.dcx missing.pcx photo.jpg cut.pcx wheel-8bit.pcx bilevel-1bit.pcx --pages 1-3,7";
    const std::string said =
        "qxpcx: album.dcx: there is no page 7 (the file has 4)\n"
        "qxpcx: missing.pcx: No such file or directory\n"
        "qxpcx: photo.jpg: not a PCX or DCX file (import makes one)\n"
        "qxpcx: cut.pcx: there are no pages 2-3, 7 (the file has 1)\n"
        "qxpcx: cut.pcx: page 1: the data ends in row 17 of 45\n"
        "qxpcx: wheel-8bit.pcx: there are no pages 2-3, 7 (the file has 1)\n"
        "qxpcx: bilevel-1bit.pcx: there are no pages 2-3, 7 (the file has 1)\n";
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        const Result folder = run("export " + inputs + " -d out" + jobs + " -j " + jobs);
        EXPECT_EQ(folder.status, 1);
        EXPECT_EQ(folder.err, said);
        const Result tiff = run("export " + inputs + " -o all" + jobs + ".tif -j " + jobs);
        EXPECT_EQ(tiff.status, 1);
        EXPECT_EQ(tiff.err, said);
    }
    const Result listing = tooltest::runCommand("cd '" + dir + "' && (ls out1 && ls out4)", dir);
    const std::string written =
        "album-1.png\nalbum-2.png\nalbum-3.png\nbilevel-1bit.png\nwheel-8bit.png\n";
    EXPECT_EQ(listing.out, written + written);
    EXPECT_EQ(tooltest::runCommand(
                  "cd '" + dir + "' && (diff -r out1 out4 && cmp all1.tif all4.tif)", dir)
                  .status,
              0);
    EXPECT_EQ(qxtool::TiffReader(path("all1.tif")).pageCount(), 5u);
}

// import -d finishes too: a file of no kind it reads, a PCX file the library
// refuses, a missing one and a cut PNG among pictures are each named in their place, the others
// become PCX files, and the status is 1, the same at -j 1 and -j 4.
TEST_F(Export, AMixedImportBatchFinishesTheSameAtAnyJobs) {
    const std::string album = std::string(QXPCX_SAMPLES) + "/album.dcx";
    ASSERT_EQ(run("export " + album + " --all -o 'p-%d.png'").status, 0);
    std::ofstream(path("junk.png")) << "junk";
    std::ofstream(path("bad.pcx"), std::ios::binary) << "\x0A"
                                                     << "junk";  // refused when opened
    std::ofstream(path("cut.png"), std::ios::binary)
        << tooltest::slurp(path("p-2.png")).substr(0, 200);
    const std::string inputs = "p-1.png junk.png bad.pcx missing.png p-2.png cut.png p-3.png";
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        const Result r = run("import " + inputs + " -d in" + jobs + " -j " + jobs);
        EXPECT_EQ(r.status, 1);
        const size_t junk = r.err.find("junk.png: not a file qxpcx reads");
        const size_t bad = r.err.find("bad.pcx: page 1: the page holds 5 bytes");
        const size_t missing = r.err.find("missing.png: No such file or directory");
        const size_t cut = r.err.find("cut.png: ");
        EXPECT_NE(junk, std::string::npos) << r.err;
        EXPECT_NE(cut, std::string::npos) << r.err;
        EXPECT_NE(bad, std::string::npos) << r.err;
        EXPECT_TRUE(junk < bad && bad < missing && missing < cut) << r.err;  // in the order given
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 4) << r.err;
    }
    const Result listing = tooltest::runCommand("cd '" + dir + "' && (ls in1 && ls in4)", dir);
    EXPECT_EQ(listing.out, "p-1.pcx\np-2.pcx\np-3.pcx\np-1.pcx\np-2.pcx\np-3.pcx\n");
    EXPECT_EQ(tooltest::runCommand("cd '" + dir + "' && diff -r in1 in4", dir).status, 0);
}

}  // namespace

// --pages on import and add: each input's listed pages, in the list's order,
// from a 4-page TIFF and a 4-page DCX file; pages past an input's end are
// named as export names them.
TEST_F(Export, ImportAndAddTakeTheListedPagesInOrder) {
    const std::string album = std::string(QXPCX_SAMPLES) + "/album.dcx";
    const auto shell = [&](const std::string& line) {
        return tooltest::runCommand("cd '" + dir + "' && " + line, dir);
    };
    ASSERT_EQ(run("export " + album + " --all -o 'want-%d.pam'").status, 0);
    ASSERT_EQ(run("export " + album + " -o album.tif").status, 0);
    ASSERT_EQ(shell("cp " + album + " album.dcx").status, 0);
    const struct {
        const char* list;
        std::vector<int> pages;  // the pages that result
        const char* missing;     // the failure for the pages past the end
    } kCases[] = {
        {"3,1", {3, 1}, ""},
        {"2-", {2, 3, 4}, ""},
        {"-2,4", {1, 2, 4}, ""},
        {"last,1-2", {4, 1, 2}, ""},
        {"3", {3}, ""},
        {"2-3,6", {2, 3}, ": there is no page 6 (the file has 4)"},
        {"4,5-7", {4}, ": there are no pages 5-7 (the file has 4)"},
    };
    for (const char* input : {"album.tif", "album.dcx"})
        for (const auto& c : kCases)
            for (const bool add : {false, true}) {
                SCOPED_TRACE(std::string(add ? "add " : "import ") + input + " --pages " + c.list);
                std::remove(path("got.dcx").c_str());
                const Result r = run(std::string(add ? "add " : "import ") + input + " --pages " +
                                     c.list + (add ? " got.dcx" : " -o got.dcx"));
                if (*c.missing) {
                    EXPECT_EQ(r.status, 1);
                    EXPECT_NE(r.err.find(std::string(input) + c.missing), std::string::npos)
                        << r.err;
                    // add refuses the whole edit; import writes the other pages.
                    if (add) {
                        EXPECT_NE(access(path("got.dcx").c_str(), F_OK), 0);
                        continue;
                    }
                } else {
                    ASSERT_EQ(r.status, 0) << r.err;
                }
                shell("rm -f got-*.pam");
                ASSERT_EQ(run("export got.dcx --all -o 'got-%d.pam'").status, 0);
                EXPECT_EQ(shell("ls got-*.pam | wc -l").out, std::to_string(c.pages.size()) + "\n");
                for (size_t k = 0; k < c.pages.size(); ++k)
                    EXPECT_EQ(tooltest::slurp(path("got-" + std::to_string(k + 1) + ".pam")),
                              tooltest::slurp(path("want-" + std::to_string(c.pages[k]) + ".pam")))
                        << "page " << k + 1;
            }
    // Into a folder: a picture file has one page, and a list past it is that
    // input's failure while the others are written.
    const Result r = run("import album.dcx want-1.pam --pages 2,1 -d out");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("want-1.pam: there is no page 2 (the file has 1)"), std::string::npos)
        << r.err;
    EXPECT_EQ(shell("ls out").out, "album.dcx\nwant-1.pcx\n");
    // A list that is no list, or names a page twice, is misuse whatever the files hold;
    // "1,last" of a one-page file is that file's failure.
    for (const char* command : {"import album.dcx -o no.dcx", "add album.dcx no.dcx"}) {
        for (const char* list : {"1,1", "x", "3-1", "0"})
            EXPECT_EQ(run(std::string(command) + " --pages " + list).status, 2)
                << command << " " << list;
    }
    for (const char* command : {"import want-1.pam -o no.dcx", "add want-1.pam no.dcx"}) {
        const Result twice = run(std::string(command) + " --pages 1,last");
        EXPECT_EQ(twice.status, 1) << command;
        EXPECT_NE(twice.err.find("want-1.pam: --pages 1,last: page 1 is named twice"),
                  std::string::npos)
            << twice.err;
    }
    EXPECT_NE(access(path("no.dcx").c_str(), F_OK), 0);
}

// The add that fills a DCX file's directory (1023 pages) warns that no
// page can be added after it; one that stops short, or replaces, does not.
TEST_F(Export, AnAddThatFillsTheFileSaysSo) {
    const std::string wheel = std::string(QXPCX_SAMPLES) + "/wheel-8bit.pcx";
    writeDcx("near.dcx", 1021);
    Result r = run("add " + wheel + " near.dcx");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r = run("add " + wheel + " near.dcx");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("near.dcx: the file is full: it holds 1023 pages"), std::string::npos)
        << r.err;
    r = run("add " + wheel + " near.dcx --replace 3");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(run("add " + wheel + " near.dcx").status, 1);
    EXPECT_EQ(run("delete near.dcx --page 1").status, 0);
    writeDcx("two.dcx", 1020);
    r = run("add " + wheel + " " + wheel + " " + wheel + " two.dcx");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("two.dcx: the file is full"), std::string::npos) << r.err;
}
