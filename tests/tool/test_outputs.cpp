// The tool's outputs: special files written through and never replaced, an
// existing file's mode, owner, ACL and attributes kept, and a temporary file
// swapped by the owner of its folder doing no harm elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/tool/tool_run.h"

namespace {

using tooltest::Result;
using tooltest::slurp;

class Outputs : public tooltest::InFolder {
  protected:
    Result run(const std::string& args) {
        return tooltest::runCommand("cd '" + dir + "' && '" + QXPCX_TOOL + "' " + args, dir);
    }
    Result shell(const std::string& line) {
        return tooltest::runCommand("cd '" + dir + "' && (" + line + ")", dir);
    }
    const std::string album = std::string(QXPCX_SAMPLES) + "/album.dcx";
    // What `-o -` writes of page 2.
    std::string page2() {
        const Result r = run("export " + album + " --page 2 -o -");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(r.out.empty());
        return r.out;
    }
    static mode_t modeOf(const std::string& name) {
        struct stat st;
        return ::lstat(name.c_str(), &st) == 0 ? st.st_mode : 0;
    }
};

// A device, a FIFO and a link to this process's standard output get the
// bytes that -o - writes, and stay what they were: /dev/null a device, the
// FIFO a FIFO, the link a link.
TEST_F(Outputs, SpecialFilesAreWrittenThroughNotReplaced) {
    const std::string want = page2();
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/proc/self/fd/1", path("out.png").c_str()), 0);
    const std::string tool = std::string("'") + QXPCX_TOOL + "'";
    const struct {
        const char* what;
        std::string line;  // a shell line; its standard output, or got.png, must be `want`
        const char* node;  // what must stay as it was
        mode_t kind;
    } cases[] = {
        {"the null device", tool + " export " + album + " --page 2 -o /dev/null", "/dev/null",
         S_IFCHR},
        {"a FIFO",
         "timeout 20 cat fifo > got.png & " + tool + " export " + album + " --page 2 -o fifo; wait",
         "fifo", S_IFIFO},
        {"a link to /proc/self/fd/1", tool + " export " + album + " --page 2 -o out.png", "out.png",
         S_IFLNK},
        {"/dev/stdout, no extension", tool + " export " + album + " --page 2 -o /dev/stdout",
         "/dev/null", S_IFCHR},
        {"compact to the null device", tool + " compact " + album + " -o /dev/null", "/dev/null",
         S_IFCHR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(path("got.png").c_str());
        const Result r = shell(c.line);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string node = c.node[0] == '/' ? c.node : path(c.node);
        EXPECT_EQ(modeOf(node) & S_IFMT, c.kind);
        const std::string got = std::string(c.node) == "fifo" ? slurp(path("got.png")) : r.out;
        if (std::string(c.what).find("null") == std::string::npos) {
            EXPECT_EQ(got, want);
        }
    }
    // A descriptor is written at its offset, with its flags: a file opened
    // to append is appended to, not cut.
    const Result appended = shell("echo first > log && " + tool + " export " + album +
                                  " --page 2 -o /dev/stdout >> log && cat log && rm log");
    EXPECT_EQ(appended.status, 0) << appended.err;
    EXPECT_EQ(appended.out, "first\n" + want);
    // Nothing was left beside them.
    const Result listing = shell("ls");
    EXPECT_EQ(listing.out, "fifo\nout.png\n");
}

// add edits a regular file in place: onto a FIFO (no reader, no writer) or
// the null device it is refused at once, saying so, and no journal is made
// beside either.
TEST_F(Outputs, AddOntoASpecialFileIsRefusedWithoutAJournal) {
    ASSERT_EQ(::mkfifo(path("fifo.dcx").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/null", path("null.dcx").c_str()), 0);
    const Result in = run("export " + album + " --page 2 -o in.png");
    ASSERT_EQ(in.status, 0) << in.err;
    for (const char* target : {"fifo.dcx", "null.dcx"}) {
        SCOPED_TRACE(target);
        const Result r = run("add --no-wait in.png " + std::string(target));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("not a regular file, and it is not edited"), std::string::npos)
            << r.err;
    }
    EXPECT_EQ(modeOf(path("fifo.dcx")) & S_IFMT, mode_t(S_IFIFO));
    EXPECT_EQ(modeOf("/dev/null") & S_IFMT, mode_t(S_IFCHR));
    EXPECT_EQ(shell("ls").out, "fifo.dcx\nin.png\nnull.dcx\n");
    EXPECT_EQ(modeOf("/dev/null-journal"), mode_t(0));
}

// export, import and compact over an existing file keep its mode (0600),
// its ACL and its extended attributes, set on the new file before it takes
// the name.
TEST_F(Outputs, AReplacedFileKeepsItsModeAclAndAttributes) {
    if (!tooltest::have("setfacl") || !tooltest::have("getfacl"))
        GTEST_SKIP() << "setfacl and getfacl (Debian's acl) are not installed";
    const Result made = run("export " + album + " --page 2 -o in.png");
    ASSERT_EQ(made.status, 0) << made.err;
    // A DCX file with a page's bytes to drop, for compact to rewrite.
    ASSERT_EQ(run("import in.png in.png -o c.dcx").status, 0);
    ASSERT_EQ(run("delete c.dcx --page 1").status, 0);
    const struct {
        const char* file;
        std::string args;
    } cases[] = {
        {"e.png", "export " + album + " --page 3 -o e.png"},
        {"i.pcx", "import in.png -o i.pcx"},
        {"c.dcx", "compact c.dcx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        if (std::string(c.file) != "c.dcx") std::ofstream(path(c.file)) << "old";
        ASSERT_EQ(::chmod(path(c.file).c_str(), 0600), 0);
        ASSERT_EQ(shell(std::string("setfacl -m u:nobody:r ") + c.file).status, 0);
        const bool attributes =
            shell(std::string("setfattr -n user.kept -v yes ") + c.file).status == 0;
        const std::string acl = shell(std::string("getfacl -c ") + c.file).out;
        const mode_t mode = modeOf(path(c.file));
        const Result r = run(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(slurp(path(c.file)), "old");
        EXPECT_EQ(shell(std::string("getfacl -c ") + c.file).out, acl);
        EXPECT_NE(acl.find("user:nobody:r--"), std::string::npos) << acl;
        EXPECT_EQ(modeOf(path(c.file)), mode);
        if (attributes) {
            EXPECT_EQ(shell(std::string("getfattr --only-values -n user.kept ") + c.file).out,
                      "yes");
        }
    }
    // A new file takes the mode the umask gives, as any new file does.
    ASSERT_EQ(shell("umask 027 && '" + std::string(QXPCX_TOOL) + "' export " + album +
                    " --page 2 -o new.png")
                  .status,
              0);
    EXPECT_EQ(modeOf(path("new.png")) & 07777, 0640u);
}

// A user who cannot give the new file the old one's group (not in it) gets
// her own group on it, with no more rights than others had: a group never
// gains rights it lacked, and the mode's other bits stay.
TEST_F(Outputs, AGroupThatCannotBeKeptGainsNoRights) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the file's owner as nobody";
    if (!tooltest::have("setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    if (shell("setpriv --reuid=65534 --regid=65534 --clear-groups '" + std::string(QXPCX_TOOL) +
              "' --version")
            .status != 0)
        GTEST_SKIP() << "nobody cannot run the built tool from here";
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("hers").c_str(), 0755), 0);
    ASSERT_EQ(::chown(path("hers").c_str(), 65534, 65534), 0);
    const struct {
        mode_t before, after;
    } cases[] = {{0664, 0644}, {0660, 0600}, {0640, 0600}, {0604, 0604}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.before));
        const std::string file = path("hers/p.png");
        std::ofstream(file) << "old";
        ASSERT_EQ(::chown(file.c_str(), 65534, 0), 0);  // her file, root's group
        ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
        const Result r =
            shell("setpriv --reuid=65534 --regid=65534 --clear-groups '" + std::string(QXPCX_TOOL) +
                  "' export " + album + " --page 2 -o hers/p.png");
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st;
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
        EXPECT_EQ(st.st_mode & 07777, c.after);
        EXPECT_NE(slurp(file), "old");
    }
}

// The owner of the folder an output is written in replaces its temporary
// file by a link to a file of root's as it is written: root's file keeps
// its bytes and its mode, and the export fails, saying so.
TEST_F(Outputs, ATemporaryFileSwappedForALinkLeavesItsTargetAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the folder's owner as nobody";
    if (!tooltest::have("setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);  // nobody may reach shared/, not list the rest
    std::ofstream(path("victim")) << "root's own";
    ASSERT_EQ(::chmod(path("victim").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(path("shared").c_str(), 0755), 0);
    ASSERT_EQ(::chown(path("shared").c_str(), 65534, 65534), 0);
    // A page that takes a while to code: 8192 x 2048 at 24 bits, to TIFF.
    std::string page(128, '\0');
    page[0] = 0x0A, page[1] = 5, page[2] = 1, page[3] = 8, page[65] = 3;
    page[8] = char(0xFF), page[9] = 0x1F, page[10] = char(0xFF), page[11] = 0x07;  // 8192 x 2048
    page[66] = 0, page[67] = 0x20;
    std::string plane;
    for (int x = 0; x < 8192; ++x) plane += char(0xC1) + std::string(1, char(x * 7 % 251));
    std::string row = plane + plane + plane;
    std::ofstream out(path("big.pcx"), std::ios::binary);
    out << page;
    for (int y = 0; y < 2048; ++y) out << row;
    out.close();

    bool swapped = false;
    for (int attempt = 0; attempt < 5 && !swapped; ++attempt) {
        std::remove(path("shared/swapped").c_str());
        // The folder's owner, watching for the temporary file.
        shell(
            "timeout 20 setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'cd shared && "
            "while :; do for f in out.tif.qxpcx-*; do if [ -f \"$f\" ] && [ ! -L \"$f\" ]; then "
            "mv \"$f\" moved && ln -s ../victim \"$f\" && touch swapped && exit 0; fi; done; "
            "done' >/dev/null 2>&1 & echo $! > watcher");
        const Result r = run("export big.pcx -o shared/out.tif --max-pixels 0 -j 1");
        shell("kill $(cat watcher) 2>/dev/null; sleep 0.2");
        swapped = ::access(path("shared/swapped").c_str(), F_OK) == 0;
        if (swapped) {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("moved or replaced"), std::string::npos) << r.err;
        }
    }
    ASSERT_TRUE(swapped) << "the watcher never caught the temporary file";
    EXPECT_EQ(slurp(path("victim")), "root's own");
    EXPECT_EQ(modeOf(path("victim")) & 07777, 0600u);
    struct stat st;
    ASSERT_EQ(::stat(path("victim").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

// Every write, fsync and rename of an export failed with EIO in turn, one
// run each (strace --inject), in every format: each fails the command, which
// says why and leaves nothing beside the name, and no file under it but
// after the rename (the folder's fsync).
TEST_F(Outputs, AFailedWriteLeavesNoFileAndSaysWhy) {
    if (!tooltest::have("strace") || shell("strace -qq -o /dev/null true").status != 0)
        GTEST_SKIP() << "strace cannot trace here";
    const std::string tool = std::string("'") + QXPCX_TOOL + "'";
    for (const char* ext : {"png", "ppm", "jpg", "tif", "pdf"}) {
        SCOPED_TRACE(ext);
        const std::string out = std::string("out.") + ext;
        const bool many = std::string(ext) == "tif" || std::string(ext) == "pdf";
        const std::string export_ =
            tool + " export " + album + (many ? "" : " --page 4") + " -o " + out + " -q -j 1";
        ASSERT_EQ(shell(export_).status, 0);
        std::remove(path(out).c_str());
        for (const char* call : {"write", "fsync", "renameat"}) {
#if defined(__SANITIZE_ADDRESS__)
            // AddressSanitizer's own writes (its probes of memory) fail too.
            if (std::string(call) == "write") continue;
#endif
            int injected = 0;
            for (int n = 1; n < 500; ++n) {
                std::remove(path(out).c_str());
                // LeakSanitizer cannot run under a tracer.
                const Result r =
                    shell("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o trace -e trace=" +
                          std::string(call) + " -e inject=" + call +
                          ":error=EIO:when=" + std::to_string(n) + " " + export_);
                const bool hit = slurp(path("trace")).find("INJECTED") != std::string::npos;
                std::remove(path("trace").c_str());
                if (!hit) break;
                ++injected;
                const std::string where = std::string(call) + " " + std::to_string(n) + ": ";
                // Each of these calls is the output's own: its failure is the command's.
                EXPECT_NE(r.status, 0) << where << "success";
                EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << where << r.err;
                // The folder's fsync comes after the rename: the file is there.
                const bool renamed = std::string(call) == "fsync" && n == 2;
                EXPECT_EQ(::access(path(out).c_str(), F_OK) == 0, renamed) << where;
                std::remove(path(out).c_str());
                EXPECT_EQ(shell("ls | grep -c qxpcx-").out, "0\n")
                    << where << "a temporary file was left";
            }
            EXPECT_GT(injected, 0) << call;
        }
    }
}

// An export of pages into a folder makes each as a file of no name (where
// the file system has them) and names it once it is synced, and syncs the
// folder once, after the last name, whatever the threads. When that sync
// fails, the export fails saying so, every page under its name; when the
// naming of a page fails, that page fails and the others go out; nothing
// is ever left beside them.
TEST_F(Outputs, PagesInAFolderAreNamedWholeAndSyncItOnce) {
    if (!tooltest::have("strace") || shell("strace -qq -o /dev/null true").status != 0)
        GTEST_SKIP() << "strace cannot trace here";
    const std::string export_ =
        std::string("'") + QXPCX_TOOL + "' export " + album + " --all -d out -q -j 3";
    ASSERT_EQ(shell("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o trace -e "
                    "trace=fsync,renameat,linkat " +
                    export_)
                  .status,
              0);
    const int pages = std::stoi(shell("ls out | wc -l").out);
    ASSERT_GT(pages, 2);
    std::istringstream lines(slurp(path("trace")));
    int fsyncs = 0, named = 0, fsyncsAfterLastName = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("renameat(") != std::string::npos ||
            line.find("linkat(") != std::string::npos) {
            ++named;
            fsyncsAfterLastName = 0;
        } else if (line.find("fsync(") != std::string::npos) {
            ++fsyncs;
            ++fsyncsAfterLastName;
        }
    }
    EXPECT_EQ(named, pages);
    EXPECT_EQ(fsyncs, pages + 1);
    EXPECT_EQ(fsyncsAfterLastName, 1);

    const auto injected = [&](const std::string& call, int when) {
        shell("rm -rf out");
        // strace counts each thread's calls: one thread.
        return shell("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -e trace=" + call +
                     " -e inject=" + call + ":error=EIO:when=" + std::to_string(when) + " " +
                     export_ + " -j 1");
    };
    Result r = injected("fsync", pages + 1);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("its folder cannot be synced: Input/output error"), std::string::npos)
        << r.err;
    EXPECT_EQ(std::stoi(shell("ls -A out | grep -c -v qxpcx-").out), pages);
    EXPECT_EQ(shell("ls -A out | grep -c qxpcx-").out, "0\n");

    const std::string call = shell("grep -q linkat trace && echo linkat || echo renameat").out;
    r = injected(call.substr(0, call.size() - 1), 2);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("-2.png: Input/output error"), std::string::npos) << r.err;
    EXPECT_EQ(std::stoi(shell("ls -A out | wc -l").out), pages - 1);
    EXPECT_EQ(shell("ls -A out | grep -c -- -2.png").out, "0\n");
}

// A page whose name something took while it was written is named from a
// name of its own beside it and renamed: a signal while that name stands
// removes it (one was left behind).
TEST_F(Outputs, ASignalWhileAPageTakesATakenNameLeavesNothing) {
    if (!tooltest::have("strace") || shell("strace -qq -o /dev/null true").status != 0)
        GTEST_SKIP() << "strace cannot trace here";
    // The name taken (EEXIST), then a SIGINT as the rename fails: the one
    // moment the page's own name stands.
    const Result r = shell(
        "ASAN_OPTIONS=detect_leaks=0 env --default-signal=INT strace -f -qq "
        "-o trace -e trace=linkat,renameat -e inject=linkat:error=EEXIST:when=1 "
        "-e inject=renameat:error=EIO:signal=INT:when=1 '" +
        std::string(QXPCX_TOOL) + "' export " + album + " --all -d out -q -j 1");
    if (slurp(path("trace")).find("linkat(") == std::string::npos)
        GTEST_SKIP() << "the file system names no file of no name";
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_EQ(shell("ls -A out | grep -c qxpcx-").out, "0\n") << shell("ls -A out").out;
}

// A folder on the way to an output that another user swaps for a link of
// hers after the links were looked at is not followed either: the folder
// is opened a name at a time, each link checked where it stands (the
// output went into the root-only folder the link named).
TEST_F(Outputs, AFolderSwappedForAnotherUsersLinkIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's link takes root";
    if (!tooltest::have("strace") || shell("strace -qq -o /dev/null true").status != 0)
        GTEST_SKIP() << "strace cannot trace here";
    ASSERT_EQ(shell("mkdir -m 1777 shared && mkdir -m 700 private && mkdir -m 777 shared/dir && "
                    "chown 65534:65534 shared/dir")
                  .status,
              0);
    const std::string export_ =
        "'" + std::string(QXPCX_TOOL) + "' export " + album + " --page 2 -o shared/dir/out.png -q";
    // The swap is made while the command waits, held by strace, at its look
    // through the folder for leftovers: after the links were looked at.
    ASSERT_EQ(shell("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o trace -e trace=openat " + export_)
                  .status,
              0);
    const Result at = shell(
        "grep -n '' trace | grep -m 1 'shared/dir/\", O_RDONLY|O_NONBLOCK' | "
        "cut -d: -f1");
    ASSERT_FALSE(at.out.empty()) << slurp(path("trace"));
    const std::string n = at.out.substr(0, at.out.size() - 1);
    ASSERT_EQ(::remove(path("shared/dir/out.png").c_str()), 0);
    const Result r = shell(
        "(ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -e trace=openat "
        "-e inject=openat:delay_exit=3000000:when=" +
        n + " " + export_ +
        "; echo status $? > status) & sleep 1; mv shared/dir shared/gone && "
        "ln -s \"$PWD/private\" shared/dir && chown -h 65534:65534 shared/dir; wait; "
        "cat status");
    EXPECT_EQ(r.out, "status 1\n") << r.err;
    EXPECT_NE(r.err.find("shared/dir: a symbolic link that another user made"), std::string::npos)
        << r.err;
    EXPECT_EQ(shell("ls -A private").out, "");
}

// compact -o FILE of FILE itself compacts it in place, as no -o does; and a
// terminal is no place for a picture or a PCX file: export, import, sheet
// and compact to one are refused as misuse, with nothing written.
TEST_F(Outputs, CompactOverItselfAndNoBytesToATerminal) {
    ASSERT_EQ(run("export " + album + " --page 2 -o p.png").status, 0);
    ASSERT_EQ(run("import p.png p.png p.png -o c.dcx").status, 0);
    ASSERT_EQ(run("delete c.dcx --page 2").status, 0);
    const size_t before = slurp(path("c.dcx")).size();
    const Result r = run("compact c.dcx -o c.dcx");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("bytes reclaimed"), std::string::npos) << r.out;
    EXPECT_LT(slurp(path("c.dcx")).size(), before);
    EXPECT_EQ(run("info c.dcx").status, 0);

    if (!tooltest::have("script")) GTEST_SKIP() << "script (util-linux) is not installed";
    const std::string tool = std::string("'") + QXPCX_TOOL + "'";
    for (const std::string& args :
         {"export " + album + " --page 2 -o -", "export " + album + " --page 2 -o /dev/stdout",
          std::string("import p.png -o -"), "sheet " + album + " -o -",
          std::string("compact c.dcx -o -")}) {
        SCOPED_TRACE(args);
        const Result t =
            shell("script -qec \"" + tool + " " + args + "; echo status \\$?\" /dev/null");
        EXPECT_NE(t.out.find("standard output is a terminal"), std::string::npos) << t.out;
        EXPECT_NE(t.out.find("status 2"), std::string::npos) << t.out;
        EXPECT_EQ(t.out.find("PNG"), std::string::npos) << "bytes reached the terminal";
    }
}

// In a sticky folder that all may write, a link that another user made at
// an output's name, or at a folder on its way, is not followed, by an
// output or an edit: each refuses, and what the link names stays as it was
// (export, import and add wrote through such links into a root-only file,
// through such a link to a FIFO or a device, and into a root-only folder
// through such a link to it). The user's own link there is followed.
TEST_F(Outputs, AnotherUsersLinkInASharedFolderIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's link takes root";
    ASSERT_EQ(::mkdir(path("shared").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(path("shared").c_str(), 01777), 0);
    ASSERT_EQ(::mkdir(path("private").c_str(), 0700), 0);
    const std::string victim = path("private/victim.dcx");
    { std::ofstream(victim, std::ios::binary) << slurp(album); }
    const std::string before = slurp(victim);
    // A root-only FIFO stands for a device: no reader, so an output written
    // through the link waits on it until the timeout.
    const std::string fifo = path("private/victim.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = path("private");
    const std::string tool = std::string("timeout 20 '") + QXPCX_TOOL + "'";
    const std::string sample = std::string(QXPCX_SAMPLES) + "/wheel-8bit.pcx";
    const struct {
        const char* link;
        std::string line;
        const std::string& to;
    } cases[] = {
        {"out.png", tool + " export " + album + " --page 2 -o shared/out.png", victim},
        {"album-1.png", tool + " export " + album + " --all -d shared", victim},
        {"in.pcx", tool + " import " + sample + " -o shared/in.pcx", victim},
        {"sheet.png", tool + " sheet " + album + " -o shared/sheet.png", victim},
        {"a.dcx", tool + " add " + sample + " shared/a.dcx", victim},
        {"a.dcx", tool + " delete shared/a.dcx --page 1", victim},
        {"a.dcx", tool + " compact shared/a.dcx", victim},
        {"out.png", tool + " export " + album + " --page 2 -o shared/out.png", fifo},
        {"in.pcx", tool + " import " + sample + " -o shared/in.pcx", fifo},
        {"dir", tool + " export " + album + " --page 2 -o shared/dir/out.png", folder},
        {"dir", tool + " export " + album + " --all -d shared/dir", folder},
        {"dir", tool + " import " + sample + " -o shared/dir/in.pcx", folder},
        {"dir", tool + " delete shared/dir/victim.dcx --page 1", folder},
        {"dir", tool + " add " + sample + " shared/dir/./victim.dcx", folder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line + " (to " + c.to + ")");
        const std::string link = path(std::string("shared/") + c.link);
        std::remove(link.c_str());
        ASSERT_EQ(::symlink(c.to.c_str(), link.c_str()), 0);
        ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
        const Result r = shell(c.line);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(std::string(c.link) + ": a symbolic link that another user made in a "
                                                   "shared folder"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(slurp(victim), before);
        EXPECT_EQ(shell("ls private").out, "victim.dcx\nvictim.fifo\n");
        EXPECT_EQ(modeOf(link) & S_IFMT, S_IFLNK);
    }
    // Nor is a file that another user made there replaced: the new file
    // kept its owner and mode, and a root-only page went out as hers to
    // read and write.
    const std::string theirs = path("shared/theirs.png");
    for (const std::string& line : {tool + " export " + album + " --page 2 -o shared/theirs.png",
                                    tool + " sheet " + album + " -o shared/theirs.png"}) {
        SCOPED_TRACE(line);
        { std::ofstream(theirs) << "hers"; }
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
        const Result r = shell(line);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("theirs.png: a file that another user made in a shared folder"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(slurp(theirs), "hers");
    }
    // Nor is her FIFO there written into (it blocked on her reader, then
    // gave her the page).
    const std::string hers = path("shared/hers.png");
    ASSERT_EQ(::mkfifo(hers.c_str(), 0622), 0);
    ASSERT_EQ(::chown(hers.c_str(), 65534, 65534), 0);
    const Result f = shell(tool + " export " + album + " --page 2 -o shared/hers.png");
    EXPECT_EQ(f.status, 1) << f.err;
    EXPECT_NE(f.err.find("hers.png: a FIFO or special file that another user made in a shared"),
              std::string::npos)
        << f.err;
    ASSERT_EQ(::chown(theirs.c_str(), 0, 0), 0);
    EXPECT_EQ(shell(tool + " export " + album + " --page 2 -o shared/theirs.png").status, 0);
    EXPECT_NE(slurp(theirs), "hers");

    const std::string mine = path("shared/mine.dcx");
    ASSERT_EQ(::symlink(victim.c_str(), mine.c_str()), 0);
    const Result own = shell(tool + " delete shared/mine.dcx --page 1");
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_NE(slurp(victim), before);
}

}  // namespace
