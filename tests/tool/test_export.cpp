// qxpcx export's edges: the progress line beside the messages of its
// workers, pages chosen by --page and --pages, output name patterns, and
// pages that PDF's and the terminal's limits would otherwise change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/tool/tool_run.h"

namespace {

using tooltest::Result;

class Export : public ::testing::Test {
  protected:
    std::string dir;

    void SetUp() override {
        char name[] = "/tmp/qxpcx-export-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override {
        if (!HasFailure()) std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    // The tool run in the test's folder.
    Result run(const std::string& args) {
        return tooltest::runCommand("cd '" + dir + "' && '" + QXPCX_TOOL + "' " + args, dir);
    }
    // A DCX file of `count` 8 x 2 black and white pages.
    void writeDcx(const std::string& name, size_t count,
                  uint32_t pageOffsetPastEnd = 0) {
        using namespace fixtures;
        const Bytes row = rle({0xFF, 0x00});
        const Bytes page =
            concat({Header().size(8, 2).depth(1, 1).stride(2).bytes(), row, row});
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
    const Result r = tooltest::runCommand(
        "cd '" + dir + "' && script -qec \"'" + std::string(QXPCX_TOOL) +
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

}  // namespace
