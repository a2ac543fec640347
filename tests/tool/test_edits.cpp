// The tool's page edits in place, end to end: the file keeps its identity,
// concurrent edits keep every page, an edit that is killed, interrupted or
// runs out of room leaves the file as it was, and the refusals of writes
// over an input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/attribute_dir.h"
#include "tests/tool/tool_run.h"

namespace {

using Bytes = std::vector<uint8_t>;

using tooltest::Result;

Bytes readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

using tooltest::slurp;

bool exists(const std::string& name) {
    struct stat st;
    return ::lstat(name.c_str(), &st) == 0;
}

// The page count of a DCX file, from its directory.
uint32_t dcxPages(const Bytes& b) {
    auto word = [&b](size_t i) {
        return i * 4 + 4 <= b.size()
                   ? uint32_t(b[4 * i]) | uint32_t(b[4 * i + 1]) << 8 |
                         uint32_t(b[4 * i + 2]) << 16 | uint32_t(b[4 * i + 3]) << 24
                   : 0u;
    };
    if (word(0) != 0x3ADE68B1u) return 0;
    uint32_t n = 0;
    while (n < 1023 && word(n + 1) != 0) ++n;
    return n;
}

class Edits : public ::testing::Test {
  protected:
    std::string dir;

    void SetUp() override {
        // The journal is found through a hard link by an attribute of the
        // file: the folder must keep them.
        std::string why;
        dir = fixtures::makeAttributeDir("qxpcx-edits", why);
        ASSERT_FALSE(dir.empty()) << "no folder here keeps user extended attributes: " << why;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    Result run(const std::string& args) {
        return tooltest::runCommand(std::string(QXPCX_TOOL) + " " + args, dir);
    }
    void ok(const std::string& args) {
        const Result r = run(args);
        ASSERT_EQ(r.status, 0) << "qxpcx " << args << "\n" << r.err;
    }
    // A w x h picture whose pixels come from `seed`.
    std::string ppm(const std::string& name, int w, int h, int seed) {
        std::ofstream f(path(name), std::ios::binary);
        f << "P6\n" << w << " " << h << "\n255\n";
        for (int i = 0; i < w * h * 3; ++i) f.put(char((i * 7 + seed * 31 + i / 97) % 253));
        return path(name);
    }
    // What the folder holds besides the names given: no journal or
    // temporary file may be left.
    std::vector<std::string> others(std::vector<std::string> known) const {
        std::vector<std::string> left;
        const std::string cmd = "ls -A '" + dir + "'";
        std::FILE* p = ::popen(cmd.c_str(), "r");
        char line[512];
        while (p && std::fgets(line, sizeof line, p)) {
            std::string n(line);
            n.erase(n.find_last_not_of('\n') + 1);
            if (std::find(known.begin(), known.end(), n) == known.end()) left.push_back(n);
        }
        if (p) ::pclose(p);
        return left;
    }
    // A DCX file of `pages` pages made by the tool.
    std::string album(const std::string& name, int pages) {
        std::string inputs;
        for (int i = 0; i < pages; ++i)
            inputs += ppm("in" + std::to_string(i) + ".ppm", 23 + i, 11, i) + " ";
        ok("add " + inputs + path(name));
        for (int i = 0; i < pages; ++i)
            std::remove(path("in" + std::to_string(i) + ".ppm").c_str());
        return path(name);
    }
};

// Edits the library refuses from what it reads before it writes (a delete
// from a PCX file or of a page the file lacks, a replace or insert past
// the end) leave the file as it was: its bytes, its modification and change
// times (which a reader holding the file open checks), no journal.
TEST_F(Edits, ARefusedEditTouchesNothing) {
    const std::string file = album("a.dcx", 3), pic = ppm("p.ppm", 9, 4, 3);
    ok("import " + pic + " -o " + path("one.pcx"));
    const std::string pcx = path("one.pcx");
    for (const auto& [args, edited] :
         {std::pair<std::string, std::string>{"delete " + pcx + " --page 1", pcx},
          {"delete " + file + " --page 5", file},
          {"add " + pic + " " + file + " --replace 7", file},
          {"add " + pic + " " + file + " --insert 9", file}}) {
        SCOPED_TRACE(args);
        // A day back, and a few clock ticks on: any write would move them.
        struct timespec times[2];
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= 86400;
        times[1] = times[0];
        ASSERT_EQ(::utimensat(AT_FDCWD, edited.c_str(), times, 0), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        struct stat was, is;
        ASSERT_EQ(::stat(edited.c_str(), &was), 0);
        const Bytes before = readFile(edited);
        const Result r = run(args);
        EXPECT_EQ(r.status, 1) << r.err;
        ASSERT_EQ(::stat(edited.c_str(), &is), 0);
        EXPECT_EQ(readFile(edited), before);
        EXPECT_EQ(is.st_mtim.tv_sec, was.st_mtim.tv_sec);
        EXPECT_EQ(is.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
        EXPECT_EQ(is.st_ctim.tv_sec, was.st_ctim.tv_sec);
        EXPECT_EQ(is.st_ctim.tv_nsec, was.st_ctim.tv_nsec);
        EXPECT_EQ(others({"a.dcx", "one.pcx", "p.ppm"}), std::vector<std::string>{});
    }
}

// A thing at the journal's name that is not to be trusted is said once by
// each command, however often the command reads the file.
TEST_F(Edits, ADistrustedJournalIsSaidOncePerCommand) {
    const std::string file = album("a.dcx", 2), journal = file + "-journal";
    { std::ofstream(journal) << "planted"; }
    ASSERT_EQ(::chmod(journal.c_str(), 0666), 0);
    const std::string said = journal + ": a file others may write (mode 0666) is at the journal's";
    for (const std::string& args :
         {"info " + file, "check " + file, "export " + file + " --all -d " + path("out")}) {
        SCOPED_TRACE(args);
        const Result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        size_t n = 0;
        for (size_t at = r.err.find(said); at != std::string::npos; at = r.err.find(said, at + 1))
            ++n;
        EXPECT_EQ(n, 1u) << r.err;
    }
    EXPECT_EQ(slurp(journal), "planted");
}

TEST_F(Edits, AddAndDeleteKeepModeOwnerAndLinks) {
    const std::string file = album("a.dcx", 3);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(::chown(file.c_str(), 0, 65534), 0);
    }
    ASSERT_EQ(::link(file.c_str(), path("hard.dcx").c_str()), 0);
    ASSERT_EQ(::symlink("a.dcx", path("link.dcx").c_str()), 0);
    struct stat was;
    ASSERT_EQ(::stat(file.c_str(), &was), 0);
    const std::string pic = ppm("p.ppm", 17, 9, 5);
    const std::string commands[] = {"add " + pic + " " + path("link.dcx"),
                                    "add " + pic + " " + path("hard.dcx") + " --insert 1",
                                    "add " + pic + " " + path("link.dcx") + " --replace 2",
                                    "delete " + path("link.dcx") + " --page 1",
                                    "delete " + path("hard.dcx") + " --page last"};
    uint32_t pages = 3;
    for (const std::string& c : commands) {
        SCOPED_TRACE(c);
        ok(c);
        if (c.rfind("add", 0) == 0 && c.find("--replace") == std::string::npos) ++pages;
        if (c.rfind("delete", 0) == 0) --pages;
        struct stat now, link;
        ASSERT_EQ(::stat(file.c_str(), &now), 0);
        ASSERT_EQ(::lstat(path("link.dcx").c_str(), &link), 0);
        EXPECT_TRUE(S_ISLNK(link.st_mode));
        EXPECT_EQ(now.st_ino, was.st_ino);
        EXPECT_EQ(now.st_mode, was.st_mode);
        EXPECT_EQ(now.st_uid, was.st_uid);
        EXPECT_EQ(now.st_gid, was.st_gid);
        EXPECT_EQ(now.st_nlink, 2u);
        EXPECT_EQ(dcxPages(readFile(path("hard.dcx"))), pages);
        EXPECT_EQ(others({"a.dcx", "hard.dcx", "link.dcx", "p.ppm"}), std::vector<std::string>{});
    }
}

// An add holds each input open until it commits: 150 PCX inputs take more
// descriptors than a soft limit of 64, and the tool raises it to the hard
// limit (without it the add failed at the 31st input, "Too many open files").
TEST_F(Edits, AnAddOfManyInputsOutgrowsTheSoftDescriptorLimit) {
    struct rlimit limit;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 1024) GTEST_SKIP() << "the hard descriptor limit is " << limit.rlim_max;
    ok("import " + ppm("p.ppm", 31, 9, 3) + " -o " + path("p.pcx"));
    std::string inputs;
    for (int i = 0; i < 150; ++i) {
        const std::string name = path("in" + std::to_string(i) + ".pcx");
        std::ofstream(name, std::ios::binary) << slurp(path("p.pcx"));
        inputs += name + " ";
    }
    const Result r = tooltest::runCommand(
        "(ulimit -Sn 64 && " + std::string(QXPCX_TOOL) + " add " + inputs + path("a.dcx") + ")",
        dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dcxPages(readFile(path("a.dcx"))), 150u);
}

// An output named through a symbolic link replaces the file the link names,
// as an edit does, and the link stays.
TEST_F(Edits, OutputsThroughASymbolicLinkReplaceTheFileItNames) {
    const std::string file = album("a.dcx", 2);
    ASSERT_EQ(::mkdir(path("real").c_str(), 0755), 0);
    for (const char* name : {"page.png", "page.pcx"}) {
        std::ofstream(path(std::string("real/") + name)) << "old";
        ASSERT_EQ(::symlink((std::string("real/") + name).c_str(),
                            path(std::string("link-") + name).c_str()),
                  0);
    }
    ok("export " + file + " --page 2 -o " + path("link-page.png"));
    ok("import " + path("real/page.png") + " -o " + path("link-page.pcx"));
    for (const char* name : {"page.png", "page.pcx"}) {
        SCOPED_TRACE(name);
        struct stat st;
        ASSERT_EQ(::lstat(path(std::string("link-") + name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_NE(slurp(path(std::string("real/") + name)), "old");
    }
    EXPECT_EQ(readFile(path("real/page.png")), readFile(path("link-page.png")));
}

TEST_F(Edits, ConcurrentEditsKeepEveryChange) {
    const std::string file = album("a.dcx", 2);
    std::string five;
    for (int i = 0; i < 5; ++i) five += ppm("p" + std::to_string(i) + ".ppm", 19 + i, 7, i) + " ";
    const std::string q = std::string(QXPCX_TOOL);
    // Three adds of five pages and a delete at once.
    const std::string script = q + " add " + five + file + " & " + q + " add " + five + file +
                               " & " + q + " add " + five + file + " & " + q + " delete " + file +
                               " --page 1 & wait";
    ASSERT_EQ(std::system(("sh -c '" + script + "' 2>" + path(".err")).c_str()), 0);
    EXPECT_EQ(slurp(path(".err")), "");
    EXPECT_EQ(dcxPages(readFile(file)), 2u + 15u - 1u);
    ok("info " + file);
}

// Two adds, each of the other's file, at once: each reads its input under
// the input's lock and edits its file under an exclusive one, and neither
// waits for the other while holding its own (they hung, each waiting for
// the other's file, within a few rounds).
TEST_F(Edits, CrossedAddsOfEachOthersFileBothFinish) {
    const std::string x = album("x.dcx", 2), y = album("y.dcx", 3);
    const std::string q = std::string(QXPCX_TOOL);
    uint32_t xPages = 2, yPages = 3;
    for (int round = 0; round < 12; ++round) {
        const std::string script = "timeout 30 " + q + " add " + x + " " + y +
                                   " & p=$!; timeout 30 " + q + " add " + y + " " + x +
                                   " & r=$!; wait $p; a=$?; wait $r; exit $((a + $?))";
        const int status = std::system(("sh -c '" + script + "' 2>" + path(".err")).c_str());
        ASSERT_EQ(status, 0) << "round " << round << ": " << slurp(path(".err"));
        EXPECT_EQ(slurp(path(".err")), "");
        // Each added the other's pages as it counted them when it began, or
        // after the other's add.
        const uint32_t x1 = dcxPages(readFile(x)), y1 = dcxPages(readFile(y));
        EXPECT_TRUE(x1 == xPages + yPages || x1 == xPages + y1) << "round " << round;
        EXPECT_TRUE(y1 == yPages + xPages || y1 == yPages + x1) << "round " << round;
        EXPECT_FALSE(x1 == xPages + y1 && y1 == yPages + x1) << "round " << round;
        xPages = x1;
        yPages = y1;
        if (xPages + yPages > 400) break;
    }
    ok("check " + x);
    ok("check " + y);
}

// Every command that reads a file first finishes an interrupted edit of it,
// not only info, check and export: a journal cut short is removed, with a
// notice, before the file's bytes are read.
TEST_F(Edits, EveryReaderFinishesAnInterruptedEdit) {
    const std::string file = album("a.dcx", 2);
    for (const std::string& command : std::vector<std::string>{
             "sheet " + file + " -o " + path("s.png"), "import " + file + " -o " + path("i.dcx"),
             "add " + file + " " + path("b.dcx"), "info " + file,
             "export " + file + " --all -d " + path("e")}) {
        { std::ofstream(path("a.dcx-journal")) << "cut short"; }
        const Result r = run(command);
        EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
        EXPECT_NE(r.err.find("incomplete journal"), std::string::npos) << command << "\n" << r.err;
        EXPECT_FALSE(exists(path("a.dcx-journal"))) << command;
    }
}

// compact replaces the file a link names, keeps the link, finishes an
// interrupted edit first, holds off edits meanwhile so that none is lost
// under the new file, and leaves a file it cannot shrink as it is.
TEST_F(Edits, CompactFollowsLinksAndLosesNoConcurrentEdit) {
    const std::string file = album("a.dcx", 2);
    const std::string pic = ppm("p.ppm", 40, 30, 7);
    ASSERT_EQ(::symlink("a.dcx", path("l.dcx").c_str()), 0);
    const Bytes whole = readFile(file);
    const Result nothing = run("compact " + path("l.dcx"));
    EXPECT_EQ(nothing.status, 0) << nothing.err;
    EXPECT_NE(nothing.out.find("nothing to reclaim"), std::string::npos) << nothing.out;
    EXPECT_EQ(readFile(file), whole);

    ok("add --replace 1 " + pic + " " + file);
    const size_t replaced = readFile(file).size();
    { std::ofstream(path("a.dcx-journal")) << "cut short"; }
    const Result compacted = run("compact " + path("l.dcx"));
    EXPECT_EQ(compacted.status, 0) << compacted.err;
    EXPECT_NE(compacted.err.find("incomplete journal"), std::string::npos) << compacted.err;
    EXPECT_FALSE(exists(path("a.dcx-journal")));
    struct stat st;
    ASSERT_EQ(::lstat(path("l.dcx").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_LT(readFile(file).size(), replaced);
    EXPECT_EQ(dcxPages(readFile(file)), 2u);

    std::string five;
    for (int i = 0; i < 5; ++i) five += ppm("q" + std::to_string(i) + ".ppm", 19 + i, 7, i) + " ";
    const std::string q = std::string(QXPCX_TOOL);
    uint32_t pages = 2;
    for (int round = 0; round < 4; ++round) {
        ok("add --replace 1 " + pic + " " + file);
        const std::string script = q + " add " + five + file + " & " + q + " compact " + file +
                                   " >/dev/null & " + q + " add " + five + file + " & wait";
        ASSERT_EQ(std::system(("sh -c '" + script + "' 2>" + path(".err")).c_str()), 0);
        EXPECT_EQ(slurp(path(".err")), "");
        pages += 10;
        EXPECT_EQ(dcxPages(readFile(file)), pages) << "round " << round;
    }
    EXPECT_EQ(run("check " + file).status, 0);
}

TEST_F(Edits, ASecondEditWaitsOrFailsWithNoWait) {
    const std::string file = album("a.dcx", 2);
    const std::string pic = ppm("p.ppm", 17, 9, 5);
    const int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const Result refused = run("add --no-wait " + pic + " " + file);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("another process is reading or editing it"), std::string::npos)
        << refused.err;
    // Without --no-wait the edit goes on once the lock is let go, and so do
    // readers, which never see an edit in progress.
    auto start = [&](const std::string& args) {
        const pid_t child = fork();
        if (child == 0) {
            ::close(fd);
            execl("/bin/sh", "sh", "-c",
                  (std::string(QXPCX_TOOL) + " " + args + " >/dev/null").c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        return child;
    };
    const pid_t adder = start("add " + pic + " " + file);
    const pid_t reader = start("info " + file);
    ASSERT_GE(adder, 0);
    ASSERT_GE(reader, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int status = 0;
    EXPECT_EQ(waitpid(reader, &status, WNOHANG), 0) << "info did not wait for the edit";
    EXPECT_EQ(dcxPages(readFile(file)), 2u);
    ::close(fd);
    for (const pid_t child : {adder, reader}) {
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_EQ(dcxPages(readFile(file)), 3u);
    // A reader's shared lock: a --no-wait edit is refused, other readers go on.
    const int reading = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(reading, 0);
    ASSERT_EQ(::flock(reading, LOCK_SH), 0);
    const Result busy = run("add --no-wait " + pic + " " + file);
    EXPECT_EQ(busy.status, 1);
    EXPECT_NE(busy.err.find("another process is reading or editing it"), std::string::npos)
        << busy.err;
    EXPECT_EQ(run("info " + file).status, 0);
    ::close(reading);
    EXPECT_EQ(dcxPages(readFile(file)), 3u);
}

// check and export run in a loop beside adds of one file: every run sees
// whole pages (none that an add has listed and not yet written), and page
// counts that only grow.
// Every command waits for a file that another process edits only as long as
// --wait says, and not at all with --no-wait: it then fails, saying why.
TEST_F(Edits, EveryCommandsWaitIsBounded) {
    const std::string file = album("a.dcx", 2);
    const std::string pic = ppm("p.ppm", 9, 4, 3);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = ::open(file.c_str(), O_RDONLY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
        ::sleep(30);
        _exit(0);
    }
    for (int i = 0; i < 2000; ++i) {
        const int fd = ::open(file.c_str(), O_RDONLY);
        const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
        ::close(fd);
        if (held) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const Bytes before = readFile(file);
    for (const std::string& args :
         {"--no-wait info " + file, "--wait 1 check " + file,
          "export --no-wait " + file + " -o " + path("out.png"),
          "--wait=0 sheet " + file + " -o " + path("s.png"), "--wait 1 add " + pic + " " + file,
          "delete --no-wait " + file + " --page 1", "--wait 0 compact " + file}) {
        SCOPED_TRACE(args);
        const Result r = run(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("another process is"), std::string::npos) << r.err;
    }
    EXPECT_EQ(run("--wait soon info " + file).status, 2);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(readFile(file), before);
    ok("--wait 5 info " + file);
}

TEST_F(Edits, ReadersBesideAddsSeeWholeFiles) {
    const std::string file = album("a.dcx", 1);
    const std::string pic = ppm("p.ppm", 400, 300, 9);
    const std::string q = std::string(QXPCX_TOOL);
    const pid_t adder = fork();
    ASSERT_GE(adder, 0);
    if (adder == 0) {
        const std::string adds = "for i in $(seq 30); do " + q + " add -q --bpp 24 " + pic + " " +
                                 file + " || exit 1; done";
        execl("/bin/sh", "sh", "-c", adds.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::vector<std::string> faults;
    uint32_t last = 1, runs = 0;
    int status = 0;
    while (waitpid(adder, &status, WNOHANG) == 0 && faults.size() < 5) {
        ++runs;
        const Result checked = run("check " + file);
        if (checked.status != 0 || checked.out.find("damaged") != std::string::npos)
            faults.push_back("check: " + checked.out + checked.err);
        uint32_t pages = 0;
        for (size_t at = 0; (at = checked.out.find(": ok\n", at)) != std::string::npos; ++at)
            ++pages;
        if (pages < last)
            faults.push_back("check saw " + std::to_string(pages) + " pages after " +
                             std::to_string(last));
        last = std::max(last, pages);
        const Result exported = run("export " + file + " --pages last -o " + path("last.png"));
        if (exported.status != 0) faults.push_back("export: " + exported.err);
    }
    if (faults.size() >= 5) waitpid(adder, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const std::string& fault : faults) ADD_FAILURE() << "after " << runs << " runs: " << fault;
    EXPECT_EQ(dcxPages(readFile(file)), 31u);
    EXPECT_EQ(run("check " + file).status, 0);
}

// A real `qxpcx add` killed with SIGKILL at random moments of a growth (a
// plain PCX file of some MB becomes a DCX file, every byte moved), then
// `qxpcx info`: the file is the old one or the new one, and nothing is left.
TEST_F(Edits, AKilledAddIsRolledBackByTheNextCommand) {
    const std::string source = ppm("big.ppm", 1500, 1000, 3);
    ok("import " + source + " -o " + path("big.pcx") + " --bpp 24");
    const Bytes before = readFile(path("big.pcx"));
    const std::string pic = ppm("p.ppm", 17, 9, 5);
    ok("add " + pic + " " + path("big.pcx") + " --force");
    const Bytes after = readFile(path("big.pcx"));
    std::mt19937 random(15);
    int rolledBack = 0;
    for (int trial = 0; trial < 6; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        {
            std::ofstream out(path("big.pcx"), std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(before.data()), std::streamsize(before.size()));
        }
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            execl(QXPCX_TOOL, QXPCX_TOOL, "add", pic.c_str(), path("big.pcx").c_str(), "--force",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (exists(path("big.pcx-journal"))) ++rolledBack;
        const Result info = run("info " + path("big.pcx"));
        EXPECT_EQ(info.status, 0) << info.err;
        const Bytes now = readFile(path("big.pcx"));
        EXPECT_TRUE(now == before || now == after) << now.size() << " bytes";
        EXPECT_EQ(others({"big.pcx", "big.ppm", "p.ppm"}), std::vector<std::string>{});
    }
    std::printf("kill -9 trials 6, journals rolled back %d\n", rolledBack);
}

// A real `qxpcx add` of many pages killed (SIGKILL) once its first page is
// in the file, then commands through a hard link in another folder: each
// rolls the edit back before it reads, and an `add` keeps its page when the
// first name is used next.
TEST_F(Edits, AnAddKilledThroughOneNameIsRolledBackThroughAHardLink) {
    const std::string file = album("a.dcx", 2), journal = file + "-journal";
    ASSERT_EQ(::mkdir(path("other").c_str(), 0755), 0);
    const std::string link = path("other/b.dcx");
    const Bytes before = readFile(file);
    std::vector<std::string> args = {QXPCX_TOOL, "add"};
    for (int i = 0; i < 80; ++i) args.push_back(ppm("p" + std::to_string(i) + ".ppm", 300, 200, i));
    args.push_back(file);
    auto headPages = [&] {
        Bytes head(4100);
        std::ifstream in(file, std::ios::binary);
        in.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
        head.resize(size_t(in.gcount()));
        return dcxPages(head);
    };
    // Kills the add once it has written a page; false when it was too quick.
    auto killMidway = [&] {
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);  // the same inode
            out.write(reinterpret_cast<const char*>(before.data()), std::streamsize(before.size()));
        }
        const pid_t child = fork();
        if (child == 0) {
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(QXPCX_TOOL, argv.data());
            _exit(127);
        }
        int status = 0;
        while (headPages() <= 2 && waitpid(child, &status, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        ::kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return WIFSIGNALED(status) && exists(journal) && readFile(file) != before;
    };
    // Every reader, compact (which then replaces the link by a file of its
    // own), and last an add.
    const std::vector<std::string> commands = {
        "info " + link, "check " + link, "export " + link + " -o " + path("out.png") + " --page 1",
        "compact " + link, "add " + ppm("q.ppm", 31, 13, 9) + " " + link};
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        std::remove(link.c_str());
        ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
        bool killed = false;
        for (int attempt = 0; attempt < 10 && !killed; ++attempt) killed = killMidway();
        ASSERT_TRUE(killed) << "the add was never caught with its journal";
        const Result r = run(command);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("rolled back an interrupted edit"), std::string::npos) << r.err;
        EXPECT_FALSE(exists(journal));
        if (command.rfind("add ", 0) != 0) {
            EXPECT_EQ(readFile(file), before);
            continue;
        }
        const Result info = run("info " + file);
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_EQ(info.err.find("rolled back"), std::string::npos) << info.err;
        EXPECT_EQ(dcxPages(readFile(file)), 3u) << "the page added through the link is lost";
        EXPECT_FALSE(exists(link + "-journal"));
    }
}

// A real `qxpcx add` killed (SIGKILL) with its journal on disk, then the
// file's name is taken from it: removed (the file lives on as a hard link),
// or the file renamed and a new file put at its name. A command on that name
// keeps the journal by inode, and the first command on the file's other name
// rolls the edit back.
TEST_F(Edits, AKilledAddIsRolledBackThroughTheOtherNameAfterItsNameIsTaken) {
    const std::string file = album("a.dcx", 4), journal = file + "-journal";
    const std::string other = path("b.dcx");
    const Bytes before = readFile(file);
    std::vector<std::string> args = {QXPCX_TOOL, "add"};
    for (int i = 0; i < 60; ++i) args.push_back(ppm("p" + std::to_string(i) + ".ppm", 300, 200, i));
    args.push_back(file);
    const std::string pic = ppm("q.ppm", 31, 13, 9);
    std::vector<std::string> known = {"a.dcx", "b.dcx", "q.ppm"};
    for (int i = 0; i < 60; ++i) known.push_back("p" + std::to_string(i) + ".ppm");
    auto put = [&] {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(before.data()), std::streamsize(before.size()));
    };
    for (const bool renamed : {false, true}) {
        SCOPED_TRACE(renamed ? "mv a.dcx b.dcx, a new a.dcx, info a.dcx"
                             : "ln a.dcx b.dcx, rm a.dcx, add to a.dcx");
        bool killed = false;
        for (int attempt = 0; attempt < 10 && !killed; ++attempt) {
            std::remove(other.c_str());
            put();
            if (!renamed) {
                ASSERT_EQ(::link(file.c_str(), other.c_str()), 0);
            }
            const pid_t child = fork();
            if (child == 0) {
                std::vector<char*> argv;
                for (std::string& a : args) argv.push_back(&a[0]);
                argv.push_back(nullptr);
                execv(QXPCX_TOOL, argv.data());
                _exit(127);
            }
            int status = 0;
            auto headPages = [&] {
                Bytes head(4100);
                std::ifstream in(file, std::ios::binary);
                in.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
                head.resize(size_t(in.gcount()));
                return dcxPages(head);
            };
            while (headPages() <= 4 && waitpid(child, &status, WNOHANG) == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            ::kill(child, SIGKILL);
            waitpid(child, &status, 0);
            killed = WIFSIGNALED(status) && exists(journal) && readFile(file) != before;
            if (!killed) std::remove(journal.c_str());
        }
        ASSERT_TRUE(killed) << "the add was never caught with its journal";
        Result r{};
        if (renamed) {
            ASSERT_EQ(std::rename(file.c_str(), other.c_str()), 0);
            put();
            r = run("info " + file);
        } else {
            ASSERT_EQ(std::remove(file.c_str()), 0);
            r = run("add " + pic + " " + file);
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("is kept as"), std::string::npos) << r.err;
        EXPECT_FALSE(exists(journal));
        const Result info = run("info " + other);
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_NE(info.err.find("rolled back an interrupted edit"), std::string::npos) << info.err;
        EXPECT_EQ(readFile(other), before) << "the killed add is left half done";
        EXPECT_EQ(run("info " + other).err, "");
        EXPECT_EQ(others(known), std::vector<std::string>{}) << "no journal is left";
        std::remove(file.c_str());
    }
}

// The temporary copies of a pipe, in and out, go with the command however it
// ends: SIGTERM while standard input (a picture: PCX and DCX files are read
// into memory) is still being read, and SIGPIPE when the reader of standard
// output goes away (`... -o - | head -c 1`).
TEST_F(Edits, SignalsLeaveNoCopyOfAPipe) {
    const std::string tmp = path("tmp");
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    const std::string file = album("a.dcx", 3);
    const Bytes bytes = readFile(ppm("p.ppm", 60, 40, 5));
    auto copies = [&] {
        std::FILE* p = ::popen(("ls -A '" + tmp + "'").c_str(), "r");
        std::string names;
        for (char line[256]; p && std::fgets(line, sizeof line, p);) names += line;
        if (p) ::pclose(p);
        return names;
    };
    {
        int in[2];
        ASSERT_EQ(::pipe(in), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::dup2(in[0], 0);
            ::close(in[0]);
            ::close(in[1]);
            ::setenv("TMPDIR", tmp.c_str(), 1);
            execl(QXPCX_TOOL, QXPCX_TOOL, "import", "-", "-o", "p.pcx",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(in[0]);
        ASSERT_EQ(::write(in[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
        for (int i = 0; i < 5000 && copies().find("qxpcx-in-") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_NE(copies(), "") << "standard input was not copied";
        ::kill(child, SIGTERM);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ::close(in[1]);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
        EXPECT_EQ(copies(), "");
    }
    {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        ::close(out[0]);  // nobody reads: the first write ends the command
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::dup2(out[1], 1);
            ::close(out[1]);
            ::signal(SIGPIPE, SIG_DFL);
            ::setenv("TMPDIR", tmp.c_str(), 1);
            execl(QXPCX_TOOL, QXPCX_TOOL, "export", file.c_str(), "-o", "-", "--format", "tif",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(out[1]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
        EXPECT_EQ(copies(), "");
    }
}

// However many temporary files are alive at once (here the copies of ten
// piped pictures, the last still being read), a signal removes every one.
TEST_F(Edits, ASignalRemovesEveryTemporaryFileAliveAtOnce) {
    const std::string tmp = path("tmp");
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    const Bytes bytes = readFile(ppm("p.ppm", 60, 40, 5));
    constexpr int kInputs = 10;
    std::vector<std::string> fifos;
    for (int i = 0; i < kInputs; ++i) {
        fifos.push_back(path("in" + std::to_string(i)));
        ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0);
    }
    auto copies = [&] {
        int n = 0;
        std::FILE* p = ::popen(("ls -A '" + tmp + "'").c_str(), "r");
        for (char line[256]; p && std::fgets(line, sizeof line, p);)
            n += std::strstr(line, "qxpcx-") != nullptr;
        if (p) ::pclose(p);
        return n;
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("TMPDIR", tmp.c_str(), 1);
        std::vector<const char*> args{QXPCX_TOOL, "import"};
        for (const std::string& f : fifos) args.push_back(f.c_str());
        const std::string out = path("out");
        for (const char* a : {"-d", out.c_str()}) args.push_back(a);
        args.push_back(nullptr);
        execv(QXPCX_TOOL, const_cast<char* const*>(args.data()));
        _exit(127);
    }
    // Every input but the last is written whole; the last is left open.
    int last = -1;
    for (int i = 0; i < kInputs; ++i) {
        const int fd = ::open(fifos[size_t(i)].c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const size_t n = i + 1 < kInputs ? bytes.size() : 200;
        ASSERT_EQ(::write(fd, bytes.data(), n), ssize_t(n));
        if (i + 1 < kInputs)
            ::close(fd);
        else
            last = fd;
    }
    for (int i = 0; i < 10000 && copies() < kInputs; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_EQ(copies(), kInputs);
    ::kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ::close(last);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_EQ(copies(), 0);
}

TEST_F(Edits, SigintAndSigtermRollBack) {
    const std::string source = ppm("big.ppm", 1500, 1000, 3);
    ok("import " + source + " -o " + path("big.pcx") + " --bpp 24");
    const Bytes before = readFile(path("big.pcx"));
    const std::string pic = ppm("p.ppm", 17, 9, 5);
    for (int sig : {SIGINT, SIGTERM}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            execl(QXPCX_TOOL, QXPCX_TOOL, "add", pic.c_str(), path("big.pcx").c_str(), "--force",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // Once the journal is there, the edit is under way.
        for (int i = 0; i < 2000 && !exists(path("big.pcx-journal")); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ::kill(child, sig);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            // Too late: the edit was done. Start again from the old file.
            std::ofstream out(path("big.pcx"), std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(before.data()), std::streamsize(before.size()));
            continue;
        }
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
        EXPECT_EQ(readFile(path("big.pcx")), before);
        EXPECT_EQ(others({"big.pcx", "big.ppm", "p.ppm"}), std::vector<std::string>{});
    }
}

// A temporary file that a killed export or import left beside its output
// is removed by the next command writing that output; one that a running
// command holds (locked) is not, nor one of another output.
TEST_F(Edits, TemporaryFilesOfAKilledCommandAreRemovedByTheNext) {
    const std::string file = album("a.dcx", 2);
    const std::string stale = path("out.png.qxpcx-Ab12Cd"), held = path("out.png.qxpcx-Zz99Yy");
    for (const std::string& name : {stale, held}) std::ofstream(name) << "partial";
    const int fd = ::open(held.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    ok("export " + file + " -o " + path("out.png"));
    EXPECT_FALSE(exists(stale));
    EXPECT_TRUE(exists(held));
    ::close(fd);
    ok("import " + path("out.png") + " -o " + path("out.pcx"));
    std::ofstream(path("out.pcx.qxpcx-Qq11Rr")) << "partial";
    ok("import " + path("out.png") + " -o " + path("out.pcx"));
    EXPECT_FALSE(exists(path("out.pcx.qxpcx-Qq11Rr")));
    // Pages into a folder, on threads: each page's own are removed, and
    // those of a name the export does not write stay.
    ASSERT_EQ(::mkdir(path("pages").c_str(), 0755), 0);
    const std::string mine[] = {path("pages/a-1.png.qxpcx-Aa11Bb"),
                                path("pages/a-2.png.qxpcx-Cc22Dd"),
                                path("pages/a-2.png.qxpcx-Ee33Ff")};
    const std::string others[] = {path("pages/a-3.png.qxpcx-Gg44Hh"),
                                  path("pages/a-1.png.qxpcx-Ii55J"),
                                  path("pages/a-1.png.tmp-Kk66Ll")};
    for (const std::string& name : mine) std::ofstream(name) << "partial";
    for (const std::string& name : others) std::ofstream(name) << "partial";
    ok("export " + file + " -d " + path("pages") + " -j 2");
    for (const std::string& name : mine) EXPECT_FALSE(exists(name)) << name;
    for (const std::string& name : others) EXPECT_TRUE(exists(name)) << name;
}

TEST_F(Edits, NoOutputOverAnInputAndNoEditPastTheLastPage) {
    const std::string file = album("a.dcx", 2);
    const std::string pic = ppm("p.ppm", 17, 9, 5);
    ok("export " + file + " -o " + path("p.png"));
    ASSERT_EQ(::symlink("a.dcx", path("alias.dcx").c_str()), 0);
    ASSERT_EQ(::mkdir(path("over").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("../a.dcx", path("over/a-2.png").c_str()), 0);
    const struct {
        const char* args;
        const char* says;
    } refusals[] = {
        {"export {a} --format png -o {a}", "is also an input"},
        {"export {a} --format png -o {alias}", "is also an input"},
        {"export {a} -d {dir}/over", "is also an input"},  // its page 2 is a link to it
        {"import {png} -o {png}", "name it .pcx"},
        {"import {a} -o {a}", "is also an input"},
        {"import {png} -o {dir}/x.jpg", "name it .pcx"},
        {"add {a} {alias}", "is also an input"},
        {"sheet {png} {a} -o {png}", "is also an input"},
    };
    const Bytes before = readFile(file);
    const Bytes png = readFile(path("p.png"));
    for (const auto& r : refusals) {
        std::string args = r.args;
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{a}", file},
                                         {"{alias}", path("alias.dcx")},
                                         {"{png}", path("p.png")},
                                         {"{dir}", dir}})
            for (size_t at; (at = args.find(key)) != std::string::npos;)
                args.replace(at, key.size(), value);
        SCOPED_TRACE(args);
        const Result res = run(args);
        EXPECT_EQ(res.status, 2);
        EXPECT_NE(res.err.find(r.says), std::string::npos) << res.err;
        EXPECT_EQ(readFile(file), before);
        EXPECT_EQ(readFile(path("p.png")), png);
    }
    EXPECT_FALSE(exists(path("x.jpg")));
    EXPECT_FALSE(exists(path("over/a-1.png")));

    // 1020 pages (offsets one byte apart from page 1's on, in the file and
    // each listed once) and 4 more: refused before the first write.
    Bytes full = before;
    const uint32_t firstPage = uint32_t(full[4]) | uint32_t(full[5]) << 8 |
                               uint32_t(full[6]) << 16 | uint32_t(full[7]) << 24;
    ASSERT_GT(full.size(), firstPage + 1020u);
    for (size_t i = 1; i <= 1020; ++i)
        for (int k = 0; k < 4; ++k)
            full[4 * i + size_t(k)] = uint8_t((firstPage + uint32_t(i - 1)) >> (8 * k));
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(full.data()), std::streamsize(full.size()));
    }
    const Result res = run("add " + pic + " " + pic + " " + pic + " " + pic + " " + file);
    EXPECT_EQ(res.status, 1);
    EXPECT_NE(res.err.find("at most 1023"), std::string::npos) << res.err;
    EXPECT_EQ(readFile(file), full);
    ok("add " + pic + " " + pic + " " + pic + " " + file);
    EXPECT_EQ(dcxPages(readFile(file)), 1023u);
}

// A directory that is damaged is not edited: one with no 0 word to end its
// list (a short header without its terminator, so that page 1's first bytes
// read as a 5th page far past the end), and one whose terminator has one bit
// flipped (a 5th page inside the directory, and page 1's first bytes a 6th).
// The module would write its new terminator or entries over page 1. add,
// delete and compact refuse them, naming the fault, and change no byte.
TEST_F(Edits, ADamagedDirectoryIsNotEdited) {
    const std::string good = album("good.dcx", 4);
    const Bytes whole = readFile(good);
    auto word = [&whole](size_t i) {
        return uint32_t(whole[4 * i]) | uint32_t(whole[4 * i + 1]) << 8 |
               uint32_t(whole[4 * i + 2]) << 16 | uint32_t(whole[4 * i + 3]) << 24;
    };
    ASSERT_EQ(dcxPages(whole), 4u);
    const uint32_t first = word(1);
    auto shortHeader = [&](uint32_t header) {
        // The four pages moved to start at `header`, their offsets with them.
        Bytes out(header, 0);
        for (size_t i = 0; i < 4; ++i) out[i] = whole[i];
        for (size_t p = 1; p <= 4 && 4 * p + 4 <= header; ++p)
            for (int k = 0; k < 4; ++k)
                out[4 * p + size_t(k)] = uint8_t((word(p) - first + header) >> (8 * k));
        out.insert(out.end(), whole.begin() + first, whole.end());
        return out;
    };
    Bytes noTerminator = shortHeader(20);
    Bytes flipped = shortHeader(24);
    flipped[20] ^= 1;
    const std::string pic = ppm("p.ppm", 9, 4, 3);
    for (const auto& [name, bytes] :
         {std::pair<std::string, Bytes>{"noterm.dcx", noTerminator}, {"flipped.dcx", flipped}}) {
        const std::string file = path(name);
        {
            std::ofstream out(file, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        }
        for (const std::string& args :
             {"delete " + file + " --page 5", "delete " + file + " --page 1",
              "add " + pic + " " + file, "add --insert 1 " + pic + " " + file, "compact " + file}) {
            SCOPED_TRACE(args);
            const Result r = run(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("the DCX directory is damaged"), std::string::npos) << r.err;
            EXPECT_EQ(readFile(file), bytes);
        }
    }
    const Result r = run("delete " + path("noterm.dcx") + " --page 5");
    EXPECT_NE(r.err.find("no 0 word to end its list of 5 pages"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("page 5: its offset"), std::string::npos) << r.err;
    EXPECT_NE(
        run("add " + pic + " " + path("flipped.dcx")).err.find("page 5: its offset 1 lies inside"),
        std::string::npos);
    EXPECT_EQ(others({"good.dcx", "noterm.dcx", "flipped.dcx", "p.ppm"}),
              std::vector<std::string>{});
}

// A journal that names the file's device and inode, with valid sums, whose
// one record would write `evil` at offset 0 (and whose created flag, when
// set, would have the file removed): what an attacker can forge.
Bytes forgedJournal(const std::string& file, const std::string& evil, bool created) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return {};
    Bytes j(72, 0);
    auto put = [&j](size_t at, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) j[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    auto fnv = [](const uint8_t* p, size_t n) {
        uint64_t sum = 0xcbf29ce484222325ull;
        for (size_t i = 0; i < n; ++i) sum = (sum ^ p[i]) * 0x100000001b3ull;
        return sum;
    };
    std::memcpy(j.data(), "QXPCXJNL", 8);
    put(8, 1, 4);
    put(12, created ? 1 : 0, 4);
    put(16, uint64_t(st.st_size), 8);
    put(24, uint64_t(st.st_dev), 8);
    put(32, uint64_t(st.st_ino), 8);
    put(40, 1, 8);
    Bytes records(16, 0);
    for (int i = 0; i < 8; ++i) records[8 + size_t(i)] = uint8_t(uint64_t(evil.size()) >> (8 * i));
    records.insert(records.end(), evil.begin(), evil.end());
    put(48, records.size(), 8);
    put(56, fnv(records.data(), records.size()), 8);
    put(64, fnv(j.data(), 64), 8);
    j.insert(j.end(), records.begin(), records.end());
    return j;
}

// Another user's plants at the journal's name of root's 0600 file in a
// sticky shared folder: a forged journal (with the created flag too), a
// valid one that others may write, a symbolic link to a root file and one
// into a closed folder, a file made first, a FIFO and a folder. Readers
// (info, check) say it is left alone and read on; edits (add, delete)
// refuse, naming it. Nothing is written, deleted or widened: the file, the
// plant, the link's target and the closed folder stay as they were.
TEST_F(Edits, AnotherUsersPlantsAtTheJournalsNameChangeNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting as another user (uid 65534) needs root";
    const std::string shared = path("shared"), closed = path("closed");
    ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
    const std::string secret = path("secret.txt");
    { std::ofstream(secret) << "root's own words\n"; }
    ASSERT_EQ(::chmod(secret.c_str(), 0644), 0);
    const std::string pic = ppm("p.ppm", 9, 4, 3);
    const std::string file = shared + "/root.dcx", journal = file + "-journal";
    ASSERT_EQ(std::rename(album("a.dcx", 2).c_str(), file.c_str()), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    const Bytes before = readFile(file);
    auto write = [](const std::string& name, const Bytes& b, mode_t mode) {
        std::ofstream(name, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        return ::chmod(name.c_str(), mode) == 0 && ::lchown(name.c_str(), 65534, 65534) == 0;
    };
    const std::string evil = "her 54 bytes, where root's page directory begins.....";
    const struct {
        const char* what;
        std::function<bool()> plant;
    } plants[] = {
        {"a forged journal",
         [&] { return write(journal, forgedJournal(file, evil, false), 0644); }},
        {"a forged journal of a file the edit made",
         [&] { return write(journal, forgedJournal(file, evil, true), 0600); }},
        {"a valid journal others may write",
         [&] {
             return write(journal, forgedJournal(file, evil, false), 0666) &&
                    ::chown(journal.c_str(), 0, 0) == 0;
         }},
        {"a symbolic link to a root file",
         [&] { return ::symlink(secret.c_str(), journal.c_str()) == 0; }},
        {"a symbolic link into a closed folder",
         [&] { return ::symlink((closed + "/made").c_str(), journal.c_str()) == 0; }},
        {"a file made first", [&] { return write(journal, {}, 0644); }},
        {"a FIFO",
         [&] {
             return ::mkfifo(journal.c_str(), 0666) == 0 && ::chmod(journal.c_str(), 0666) == 0 &&
                    ::chown(journal.c_str(), 65534, 65534) == 0;
         }},
        {"a folder",
         [&] {
             return ::mkdir(journal.c_str(), 0777) == 0 &&
                    ::chown(journal.c_str(), 65534, 65534) == 0;
         }},
    };
    auto status = [](const std::string& name) {
        struct stat st {};
        ::lstat(name.c_str(), &st);
        return std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
               std::to_string(st.st_size);
    };
    for (const auto& p : plants) {
        SCOPED_TRACE(p.what);
        std::system(("rm -rf '" + journal + "'").c_str());
        ASSERT_TRUE(p.plant());
        const std::string fileStatus = status(file), plantStatus = status(journal),
                          secretStatus = status(secret);
        // A regular file's bytes (a FIFO is not read: it would wait for a writer).
        auto plantBytes = [&] {
            struct stat st;
            return ::lstat(journal.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? readFile(journal)
                                                                             : Bytes();
        };
        const Bytes planted = plantBytes();
        for (const auto& [args, exit] : {std::pair<std::string, int>{"info " + file, 0},
                                         {"check " + file, 0},
                                         {"add " + pic + " " + file, 1},
                                         {"delete " + file + " --page 1", 1}}) {
            SCOPED_TRACE(args);
            // Bounded, should a FIFO hold a command.
            const Result r =
                tooltest::runCommand("timeout 20 " + std::string(QXPCX_TOOL) + " " + args, dir);
            EXPECT_EQ(r.status, exit) << r.err;
            EXPECT_NE(r.err.find(journal + ": "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("is at the journal's name"), std::string::npos) << r.err;
            EXPECT_EQ(readFile(file), before);
            EXPECT_EQ(status(file), fileStatus);
            EXPECT_EQ(status(journal), plantStatus);
            EXPECT_EQ(plantBytes(), planted);
            EXPECT_EQ(status(secret), secretStatus);
            EXPECT_EQ(slurp(secret), "root's own words\n");
            EXPECT_FALSE(exists(closed + "/made"));
        }
    }
}

// A folder on the way to an edited file that another user swaps for a link
// of hers once the edit has opened the file: the journal, the module's
// writes and the removal of the journal all stay in the folder the edit
// opened, or the edit is refused and undone there (they went into the
// root-only folder the link named, and edited root's file of that name).
TEST_F(Edits, AFolderSwappedForAnotherUsersLinkDuringAnEditIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's folder and link takes root";
    if (!tooltest::have("strace") || std::system("strace -qq -o /dev/null true") != 0)
        GTEST_SKIP() << "strace cannot trace here";
    const std::string pic = ppm("p.ppm", 9, 4, 3);
    const std::string source = album("a.dcx", 2);
    const Bytes before = readFile(source);
    const struct {
        const char* command;
        uint32_t pages;  // the edited file's, after it
    } edits[] = {{"add p.ppm shared/dir/a.dcx -q", 3}, {"delete shared/dir/a.dcx --page 1 -q", 1}};
    for (const auto& e : edits) {
        SCOPED_TRACE(e.command);
        const std::string in = "cd '" + dir + "' && ";
        ASSERT_EQ(std::system((in + "rm -rf shared private trace && mkdir -m 1777 shared && "
                                    "mkdir -m 700 private && mkdir -m 777 shared/dir && "
                                    "chown 65534:65534 shared/dir && cp a.dcx shared/dir/ && "
                                    "cp a.dcx private/")
                                  .c_str()),
                  0);
        const std::string edit = "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=openat ";
        const std::string tool = "'" + std::string(QXPCX_TOOL) + "' " + e.command;
        // The swap is made while strace holds the command just after the
        // edit opened the file for writing, before its journal is made.
        ASSERT_EQ(tooltest::runCommand(in + edit + "-o trace " + tool, dir).status, 0);
        const Result at = tooltest::runCommand(
            in + "grep -n '' trace | grep -m 1 'a.dcx\", O_RDWR|' | cut -d: -f1", dir);
        ASSERT_FALSE(at.out.empty()) << slurp(path("trace"));
        ASSERT_EQ(std::system((in + "cp a.dcx shared/dir/").c_str()), 0);
        const Result r = tooltest::runCommand(
            in + "(" + edit + "-o /dev/null -e inject=openat:delay_exit=3000000:when=" +
                at.out.substr(0, at.out.size() - 1) + " " + tool +
                "; echo status $? > status) & sleep 1; cd '" + dir +
                "' && mv shared/dir shared/gone && ln -s \"$PWD/private\" shared/dir && "
                "chown -h 65534:65534 shared/dir; wait; cat status",
            dir);
        EXPECT_EQ(readFile(path("private/a.dcx")), before);
        EXPECT_EQ(tooltest::runCommand("ls -A '" + path("private") + "'", dir).out, "a.dcx\n");
        // The edit is done in the folder it opened, or refused where the
        // tool reads the file again by its name (through her link), and then
        // undone.
        if (r.out == "status 0\n") {
            EXPECT_EQ(dcxPages(readFile(path("shared/gone/a.dcx"))), e.pages);
        } else {
            EXPECT_EQ(r.out, "status 1\n") << r.err;
            EXPECT_EQ(readFile(path("shared/gone/a.dcx")), before) << r.err;
        }
        EXPECT_EQ(tooltest::runCommand("ls -A '" + path("shared/gone") + "'", dir).out, "a.dcx\n");
    }
}

// The tool on a tmpfs of 256 KiB (root only), filled to every level: a
// failed add leaves the file byte for byte, and says why.
TEST_F(Edits, AFullDiskLeavesTheFileAndSaysWhy) {
    const std::string mnt = path("mnt");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "no tmpfs to fill (mount: " << std::strerror(errno) << ")";
    const std::string pic = ppm("p.ppm", 60, 40, 5);
    ok("import " + ppm("src.ppm", 150, 100, 2) + " -o " + mnt + "/plain.pcx --bpp 24");
    const Bytes plain = readFile(mnt + "/plain.pcx");
    ok("add " + pic + " " + mnt + "/plain.pcx --force");
    const Bytes dcx = readFile(mnt + "/plain.pcx");
    std::remove((mnt + "/plain.pcx").c_str());
    for (const Bytes* before : {&plain, &dcx}) {
        int failures = 0;
        for (long free = 0; free < 64; ++free) {
            SCOPED_TRACE("free blocks " + std::to_string(free));
            std::remove((mnt + "/filler").c_str());
            {
                std::ofstream out(mnt + "/f.dcx", std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(before->data()),
                          std::streamsize(before->size()));
            }
            {
                std::ofstream fill(mnt + "/filler", std::ios::binary);
                const std::string block(4096, 'x');
                while (fill.write(block.data(), std::streamsize(block.size())) && fill.flush()) {
                }
            }
            struct stat st;
            ASSERT_EQ(::stat((mnt + "/filler").c_str(), &st), 0);
            ASSERT_EQ(::truncate((mnt + "/filler").c_str(), st.st_size / 4096 * 4096 - free * 4096),
                      0);
            const Result r = run("add " + pic + " " + mnt + "/f.dcx");
            if (r.status == 0) break;
            ++failures;
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
            EXPECT_EQ(readFile(mnt + "/f.dcx"), *before);
            EXPECT_FALSE(exists(mnt + "/f.dcx-journal"));
        }
        EXPECT_GT(failures, 0);
    }
    // A file system mounted read-only says so.
    ASSERT_EQ(::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    const Result ro = run("add " + pic + " " + mnt + "/f.dcx");
    EXPECT_EQ(ro.status, 1);
    EXPECT_NE(ro.err.find("Read-only file system"), std::string::npos) << ro.err;
    ::umount(mnt.c_str());
}

// Every output format written to a full disk names the reason, and leaves
// neither the output nor its temporary file.
TEST_F(Edits, OutputsToAFullDiskSayWhy) {
    const std::string file = album("a.dcx", 2);
    const std::string mnt = path("mnt");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "no tmpfs to fill (mount: " << std::strerror(errno) << ")";
    {
        std::ofstream fill(mnt + "/filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (fill.write(block.data(), std::streamsize(block.size())) && fill.flush()) {
        }
    }
    for (const char* out : {"p.png", "p.ppm", "p.tif", "p.pdf", "p.jpg"}) {
        SCOPED_TRACE(out);
        const Result r = run("export " + file + " --page 2 -o " + mnt + "/" + out);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    }
    const Result sheet = run("sheet " + file + " -o " + mnt + "/s.png");
    EXPECT_NE(sheet.err.find("No space left on device"), std::string::npos) << sheet.err;
    const Result import = run("import " + ppm("p.ppm", 60, 40, 5) + " -o " + mnt + "/p.pcx");
    EXPECT_NE(import.err.find("No space left on device"), std::string::npos) << import.err;
    // A piped picture whose copy cannot be kept: the copy is at fault, not
    // the reading of the input. A piped DCX file is read in memory.
    const Result piped = tooltest::runCommand(
        "cat " + ppm("p.ppm", 60, 40, 5) + " | TMPDIR=" + mnt + " " + QXPCX_TOOL + " import - -o -",
        dir);
    EXPECT_EQ(piped.status, 1);
    EXPECT_NE(piped.err.find("standard input: its temporary copy in " + mnt +
                             " cannot be written: No space left on device"),
              std::string::npos)
        << piped.err;
    const Result memory = tooltest::runCommand(
        "cat " + file + " | TMPDIR=" + mnt + " " + QXPCX_TOOL + " info -", dir);
    EXPECT_EQ(memory.status, 0) << memory.err;
    const Result ls = [&] {
        std::string names;
        std::FILE* p = ::popen(("ls -A '" + mnt + "'").c_str(), "r");
        for (char line[256]; p && std::fgets(line, sizeof line, p);) names += line;
        if (p) ::pclose(p);
        return Result{0, names, ""};
    }();
    EXPECT_EQ(ls.out, "filler\n");
    ::umount(mnt.c_str());
}

TEST_F(Edits, AReadOnlyFileIsRefusedWithItsReason) {
    const std::string file = album("a.dcx", 2);
    const std::string pic = ppm("p.ppm", 17, 9, 5);
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(pic.c_str(), 0644), 0);
    // Root may write any file: run as nobody when root. A build that nobody
    // cannot reach (a clone under /root, 0700) cannot run the tool that way.
    const std::string as =
        geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    if (!as.empty() && std::system((as + QXPCX_TOOL + " --version >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "nobody (uid 65534) cannot run " << QXPCX_TOOL
                     << ": a folder above the build is closed to other users";
    const Bytes before = readFile(file);
    for (const std::string& c : {"add " + pic + " " + file, "delete " + file + " --page 1"}) {
        const std::string cmd = as + QXPCX_TOOL + " " + c + " 2>" + path("err.txt");
        const int raw = std::system(cmd.c_str());
        EXPECT_EQ(WEXITSTATUS(raw), 1) << c;
        EXPECT_NE(slurp(path("err.txt")).find("Permission denied"), std::string::npos)
            << slurp(path("err.txt"));
        EXPECT_EQ(readFile(file), before);
    }
}

}  // namespace
