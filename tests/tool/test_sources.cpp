// The tool's inputs: PCX and DCX files from pipes read in memory, with no
// temporary file and within the input byte budget; and one version of each
// file for a whole command, whatever edits run beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/tool/tool_run.h"

namespace {

using tooltest::Result;
using tooltest::slurp;

class Sources : public tooltest::InFolder {
  protected:
    std::string path(const std::string& name) const { return dir + "/" + name; }
    Result run(const std::string& command) { return tooltest::runCommand(command, dir); }
    std::string q() const { return std::string(QXPCX_TOOL); }
    // A picture whose pixels come from `seed`, imported as a 24-bit PCX page.
    std::string page(const std::string& name, int seed) {
        const std::string ppm = path(name + ".ppm");
        std::string pixels;
        for (int i = 0; i < 90 * 60 * 3; ++i) pixels += char((i * 7 + seed * 31 + i / 97) % 253);
        std::FILE* f = std::fopen(ppm.c_str(), "wb");
        std::fprintf(f, "P6\n90 60\n255\n");
        std::fwrite(pixels.data(), 1, pixels.size(), f);
        std::fclose(f);
        EXPECT_EQ(run(q() + " import " + ppm + " --bpp 24 -o " + path(name + ".pcx")).status, 0);
        return path(name + ".pcx");
    }
    // The files of a folder's exported pages, in the order of their names.
    std::vector<std::string> pages(const std::string& folder) {
        const Result ls = run("ls " + folder);
        std::vector<std::string> out;
        for (size_t at = 0, end; (end = ls.out.find('\n', at)) != std::string::npos; at = end + 1)
            out.push_back(slurp(folder + "/" + ls.out.substr(at, end - at)));
        return out;
    }
};

TEST_F(Sources, PipedPcxAndDcxFilesAreReadInMemory) {
    const std::string dcx = path("album.dcx");
    ASSERT_EQ(run(q() + " add " + page("a", 1) + " " + page("b", 2) + " " + dcx).status, 0);
    // Any temporary file would have to be made in a folder that is not there.
    const std::string piped = "cat " + dcx + " | TMPDIR=" + path("none") + " " + q();
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string fromFifo =
        "(cat " + dcx + " > " + fifo + " &) && TMPDIR=" + path("none") + " " + q();
    struct Row {
        const char* args;
        const char* input;
    } rows[] = {{" info ", ""}, {" check ", ""}, {" export ", " --all -d "}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args);
        const std::string tail = *row.input ? std::string(row.input) : "";
        const Result byName = run(q() + row.args + dcx + (*row.input ? tail + path("byname") : ""));
        const Result byPipe =
            run(piped + row.args + "-" + (*row.input ? tail + path("piped") : ""));
        const Result byFifo =
            run(fromFifo + row.args + fifo + (*row.input ? tail + path("fifoed") : ""));
        ASSERT_EQ(byName.status, 0) << byName.err;
        EXPECT_EQ(byPipe.status, 0) << byPipe.err;
        EXPECT_EQ(byFifo.status, 0) << byFifo.err;
        // The same words, but for the file's name.
        const auto named = [](std::string text, const std::string& from, const std::string& to) {
            for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
                text.replace(at, from.size(), to);
            return text;
        };
        EXPECT_EQ(named(byPipe.out, "-:", "F:"), named(byName.out, dcx + ":", "F:"));
        EXPECT_EQ(byFifo.out, named(byName.out, dcx, fifo));
    }
    const std::vector<std::string> exported = pages(path("byname"));
    ASSERT_EQ(exported.size(), 2u);
    EXPECT_EQ(pages(path("piped")), exported);
    EXPECT_EQ(pages(path("fifoed")), exported);
    // A page added from standard input.
    ASSERT_EQ(run("cat " + page("c", 3) + " | TMPDIR=" + path("none") + " " + q() + " add - " + dcx)
                  .status,
              0);
    EXPECT_EQ(run(q() + " export " + dcx + " --page 3 -o " + path("c3.png")).status, 0);
    EXPECT_EQ(run(q() + " export " + path("c.pcx") + " -o " + path("c.png")).status, 0);
    EXPECT_EQ(slurp(path("c3.png")), slurp(path("c.png")));

    // An endless PCX input stops at the budget's bytes (8 a pixel and 64 MiB).
    const Result endless = run("(printf '\\n'; cat /dev/zero) | " + q() +
                               " export - --max-pixels 1 -o " + path("z.png"));
    EXPECT_EQ(endless.status, 1);
    EXPECT_NE(endless.err.find("standard input: more than 67108872 bytes"), std::string::npos)
        << endless.err;
    // check and info read PCX and DCX files alone: an input of another kind
    // (the zero device, a pipe of text) is read as far as a header and said
    // to be no PCX page, with no budget at all and no temporary copy, where
    // it was copied into the temporary folder without end (the timeout
    // ends such a run).
    ::mkdir(path("tmp").c_str(), 0700);
    for (const std::string command : {"check", "info"})
        for (const std::string& input : {std::string("/dev/zero"), std::string("-")}) {
            SCOPED_TRACE(command + " " + input);
            const Result other = run((input == "-" ? "cat /dev/zero | " : std::string()) +
                                     "QXPCX_MAX_PIXELS=0 TMPDIR=" + path("tmp") + " timeout 30 " +
                                     q() + " " + command + " " + input);
            EXPECT_EQ(other.status, 1);
            EXPECT_NE((other.out + other.err).find("not a PCX page (its first byte is 0x00"),
                      std::string::npos)
                << other.out << other.err;
            EXPECT_EQ((other.out + other.err).find("fewer than its 128-byte header"),
                      std::string::npos)
                << other.out << other.err;
            EXPECT_EQ(run("ls -A " + path("tmp")).out, "");
        }
}

// An export of every page and a check, each beside inserts at page 1: every
// command reads one version of the file (the pages of one count, in order),
// where the export wrote duplicated and missing pages.
// A piped input that is empty, no PCX file or a cut DCX file is refused in
// the name it was given ('-'), never in that of a copy the tool made of it
// (a temporary file, a descriptor's /proc name).
TEST_F(Sources, AFailedPipedInputIsNamedAsGiven) {
    const std::string dcx = path("album.dcx");
    ASSERT_EQ(run(q() + " add " + page("a", 1) + " " + page("b", 2) + " " + dcx).status, 0);
    for (const std::string& source :
         {std::string("true"), std::string("printf junk"), "head -c 200 " + dcx}) {
        for (const char* command : {" compact - -o out.dcx", " compact -", " delete - --page 1"}) {
            SCOPED_TRACE(source + " |" + command);
            const Result r = run(source + " | " + q() + command + " > " + path("stdout"));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err.rfind("qxpcx: -: ", 0), 0u) << r.err;
            EXPECT_EQ(r.err.find("qxpcx-in-"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("/proc/self/"), std::string::npos) << r.err;
        }
    }
}

TEST_F(Sources, ExportAndCheckBesideInsertsReadOneVersion) {
    const std::string file = path("album.dcx"), first = page("x", 9);
    const std::vector<std::string> parts = {page("p1", 1), page("p2", 2), page("p3", 3)};
    ASSERT_EQ(run(q() + " add " + parts[0] + " " + parts[1] + " " + parts[2] + " " + file).status,
              0);
    // Each page as export writes it.
    std::vector<std::string> expected;
    for (const std::string& p : parts) {
        ASSERT_EQ(run(q() + " export " + p + " -o " + path("one.png")).status, 0);
        expected.push_back(slurp(path("one.png")));
    }
    ASSERT_EQ(run(q() + " export " + first + " -o " + path("one.png")).status, 0);
    const std::string inserted = slurp(path("one.png"));

    const pid_t inserter = fork();
    ASSERT_GE(inserter, 0);
    if (inserter == 0) {
        const std::string adds = "for i in $(seq 30); do " + q() + " add -q " + first + " " + file +
                                 " --insert 1 || exit 1; done";
        execl("/bin/sh", "sh", "-c", adds.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::vector<std::string> faults;
    int status = 0, runs = 0;
    while (waitpid(inserter, &status, WNOHANG) == 0 && faults.size() < 5) {
        ++runs;
        std::system(("rm -rf '" + path("out") + "'").c_str());
        const Result exported = run(q() + " export -q " + file + " --all -j 4 -d " + path("out"));
        if (exported.status != 0) faults.push_back("export: " + exported.err);
        const std::vector<std::string> got = pages(path("out"));
        size_t n = 0;
        while (n < got.size() && got[n] == inserted) ++n;
        if (std::vector<std::string>(got.begin() + long(n), got.end()) != expected)
            faults.push_back("export wrote " + std::to_string(got.size()) + " pages, " +
                             std::to_string(n) + " of them inserted, not in order");
        const Result checked = run(q() + " check " + file);
        if (checked.status != 0) faults.push_back("check: " + checked.out + checked.err);
    }
    if (faults.size() >= 5) waitpid(inserter, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const std::string& fault : faults) ADD_FAILURE() << "after " << runs << " runs: " << fault;
}

// A command of more files than it may hold open at once (each read input
// holds a descriptor and its lock's): every page goes out, each file let go
// and opened again as it is read.
TEST_F(Sources, ManyFilesStayWithinTheDescriptorLimit) {
    const std::string one = page("one", 4);
    ASSERT_EQ(run("mkdir " + path("in") + " && for i in $(seq 300); do cp " + one + " " +
                  path("in") + "/p$i.pcx; done")
                  .status,
              0);
    ASSERT_EQ(run(q() + " export " + one + " -o " + path("one.png")).status, 0);
    const Result r =
        run("ulimit -n 200 && " + q() + " export " + path("in") + "/*.pcx -j 4 -d " + path("out"));
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 400);
    const std::vector<std::string> written = pages(path("out"));
    EXPECT_EQ(written.size(), 300u);
    for (const std::string& png : written) EXPECT_EQ(png, slurp(path("one.png")));
}

// Every read (read, pread64), and for edits and repair every write and
// seek, of a command on its files failed with EIO in turn, one run each
// (strace --inject): a command that exits 0 wrote what it does without the
// failure, and one that fails says why (Input/output error) and leaves the
// file it edits as it was or as the edit makes it, never mixed.
TEST_F(Sources, AnInjectedEioIsNeverSuccessWithWrongData) {
    if (!tooltest::have("strace") || run("strace -qq -o /dev/null true").status != 0)
        GTEST_SKIP() << "strace cannot trace here";
    const std::string base = path("base.dcx"), file = path("a.dcx"), in = page("in", 7);
    // Three pages, the second deleted: compact has bytes to drop.
    ASSERT_EQ(
        run(q() + " add " + page("p1", 1) + " " + page("p2", 2) + " " + page("p3", 3) + " " + base)
            .status,
        0);
    ASSERT_EQ(run(q() + " delete " + base + " --page 2").status, 0);
    const std::string before = slurp(base);
    const auto reset = [&] { ASSERT_EQ(run("cp " + base + " " + file).status, 0); };
    // Seeks are _llseek in 32-bit processes.
    struct Row {
        const char* what;
        std::string command;
        std::vector<const char*> calls;
        std::string output;  // what is compared: the file edited, or one written
    } rows[] = {
        {"export",
         q() + " export " + file + " --page 2 -o " + path("out.png") + " -j 1",
         {"read", "pread64"},
         path("out.png")},
        {"check", q() + " check " + file, {"read", "pread64"}, ""},
        {"add",
         q() + " add -q " + in + " " + file,
         {"read", "pread64", "write", "lseek,_llseek"},
         file},
        {"compact", q() + " compact -q " + file, {"read", "pread64", "lseek,_llseek"}, file},
        {"repair",
         q() + " repair -q " + file + " -o " + path("out.dcx"),
         {"read", "lseek,_llseek"},
         path("out.dcx")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        reset();
        const Result clean = run(row.command);
        ASSERT_EQ(clean.status, 0) << clean.err;
        const std::string expected = row.output.empty() ? clean.out : slurp(row.output);
        const bool edits = row.output == file;
        if (edits) {
            ASSERT_NE(expected, before) << "the command changes nothing";
        }
        for (const char* call : row.calls) {
            int injected = 0;
            for (int n = 1; n < 2000; ++n) {
                reset();
                std::remove(path("out.png").c_str());
                std::remove(path("out.dcx").c_str());
                const std::string log = path("strace.log");
                const Result r =
                    // The calls on the command's files alone (-P), not the
                    // loader's reads of the libraries. LeakSanitizer cannot
                    // run under a tracer.
                    run("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o " + log + " -P " + file +
                        " -P " + in + " -e trace=" + call + " -e inject=" + call +
                        ":error=EIO:when=" + std::to_string(n) + " " + row.command);
                if (slurp(log).find("INJECTED") == std::string::npos) break;
                ++injected;
                const std::string where = std::string(call) + " " + std::to_string(n) + ": ";
                // The next command finishes an interrupted edit first.
                if (edits) run(q() + " info " + file);
                const std::string now = row.output.empty() ? r.out : slurp(row.output);
                if (r.status == 0) {
                    EXPECT_EQ(now, expected) << where << "success with other bytes";
                    continue;
                }
                // 127: the dynamic loader could not read a library.
                if (r.status != 127) {
                    EXPECT_NE(r.err.find("Input/output error"), std::string::npos)
                        << where << r.err;
                }
                if (edits) {
                    EXPECT_TRUE(now == before || now == expected) << where << "the file is mixed";
                }
            }
            EXPECT_GT(injected, 0) << call;
        }
    }
}

}  // namespace
