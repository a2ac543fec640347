// The library's edits in place: an edit cut short by a crash is rolled back
// by the next open, concurrent savers of one file keep every page, a busy
// file is refused when asked not to wait, and a replace or insert of a page
// the file lacks is refused without a byte written.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "embed/qxpcx_embed.hpp"
#include "tests/support/attribute_dir.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

class EmbedEdits : public ::testing::Test {
  protected:
    std::string dir;
    std::vector<uint8_t> pixels;
    qxpcx_image image{};
    void SetUp() override {
        // The journal is found through another name of the file by an
        // attribute of the file: the folder must keep them.
        std::string why;
        dir = fixtures::makeAttributeDir("qxpcx-embed-edits", why);
        ASSERT_FALSE(dir.empty()) << "no folder here keeps user extended attributes: " << why;
        // A 24 x 6 picture at 8 bits of a grey ramp.
        image.width = 24;
        image.height = 6;
        image.layout = QXPCX_LAYOUT_NATIVE;
        image.bits_per_pixel = 8;
        image.stride = 24;
        image.palette_count = 256;
        for (uint32_t i = 0; i < 256; ++i)
            image.palette[3 * i] = image.palette[3 * i + 1] = image.palette[3 * i + 2] = uint8_t(i);
        pixels.resize(24 * 6);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7);
        image.pixels = pixels.data();
    }
    void TearDown() override { fixtures::removeTempDir(dir); }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    // A DCX file of `pages` pages.
    std::string dcxOf(uint32_t pages) {
        const std::string name = path("pages.dcx");
        for (uint32_t p = 0; p < pages; ++p) qxpcx::save(name, image, 0, QXPCX_SAVE_APPEND);
        return name;
    }
};

using fixtures::exists;

std::vector<uint8_t> bytesOf(const std::string& name) {
    return fixtures::fileBytes(name);
}

uint32_t pagesOf(const std::string& name) {
    return qxpcx::File(name).pageCount();
}

// Runs `child` in a process of its own; its exit status.
template <typename F>
int inChild(F&& child) {
    const pid_t pid = ::fork();
    if (pid == 0) _exit(child());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A process that dies after the module has written the page, before the
// commit: the journal is left, and qxpcx_open puts the old bytes back, through
// the name the edit was made by or through a hard link. An append that writes
// only the directory, one that turns a PCX file into a DCX file (every byte
// moves), an insert, a replace and a delete.
TEST_F(EmbedEdits, ACrashAfterTheWritesIsRolledBackByTheNextOpen) {
    const struct {
        const char* name;
        bool pcx;
        uint32_t kind;
        int32_t page;
    } cases[] = {
        {"append", false, QXPCX_EDIT_APPEND, 0}, {"growth", true, QXPCX_EDIT_APPEND, 0},
        {"insert", false, QXPCX_EDIT_INSERT, 1}, {"replace", false, QXPCX_EDIT_REPLACE, 2},
        {"delete", false, QXPCX_EDIT_DELETE, 1},
    };
    const std::string link = path("link");
    for (const auto& c : cases) {
        for (const bool throughLink : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (throughLink ? ", opened through a hard link" : ""));
            const std::string file = path(c.pcx ? "one.pcx" : "pages.dcx");
            std::remove(file.c_str());
            std::remove(link.c_str());
            if (c.pcx)
                qxpcx::save(file, image);
            else
                dcxOf(3);
            const std::vector<uint8_t> before = bytesOf(file);
            ASSERT_EQ(
                inChild([&] {
                    qxpcx_edit* edit = nullptr;
                    if (qxpcx_edit_begin(file.c_str(), c.kind, c.page, 1, 0, &edit) != QXPCX_OK)
                        return 1;
                    const qxpcx_result r = c.kind == QXPCX_EDIT_DELETE
                                               ? qxpcx_edit_delete(edit, c.page)
                                               : qxpcx_edit_save(edit, &image, 0, c.page);
                    return r == QXPCX_OK ? 0 : 2;  // dies here, neither committed nor freed
                }),
                0);
            ASSERT_NE(bytesOf(file), before) << "the edit wrote nothing";
            ASSERT_TRUE(exists(file + "-journal"));
            if (throughLink) {
                ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
            }
            qxpcx::File reopened(throughLink ? link : file);
            EXPECT_EQ(bytesOf(file), before);
            EXPECT_FALSE(exists(file + "-journal"));
            EXPECT_EQ(reopened.pageCount(), c.pcx ? 1u : 3u);
        }
    }
}

// After a crash in an edit through one name, a save through a hard link
// rolls that edit back first and keeps its own page: the next open through
// the first name finds nothing left to undo.
TEST_F(EmbedEdits, ASaveThroughAHardLinkAfterACrashKeepsItsPage) {
    const std::string file = dcxOf(3), link = path("link.dcx");
    ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
    const std::vector<uint8_t> before = bytesOf(file);
    ASSERT_EQ(inChild([&] {
                  qxpcx_edit* edit = nullptr;
                  if (qxpcx_edit_begin(file.c_str(), QXPCX_EDIT_DELETE, 1, 0, 0, &edit) != QXPCX_OK)
                      return 1;
                  return qxpcx_edit_delete(edit, 1) == QXPCX_OK ? 0 : 2;  // dies uncommitted
              }),
              0);
    ASSERT_NE(bytesOf(file), before);
    ASSERT_EQ(qxpcx_save(link.c_str(), &image, 0, QXPCX_SAVE_APPEND, 0), QXPCX_OK);
    EXPECT_EQ(pagesOf(file), 4u) << "the link's page, or the first page, is lost";
    EXPECT_FALSE(exists(file + "-journal"));
    EXPECT_FALSE(exists(link + "-journal"));
}

// A failure inside an edit of several pages undoes the pages saved before it.
TEST_F(EmbedEdits, AnEditOfSeveralPagesStandsOrFallsWhole) {
    const std::string file = dcxOf(2);
    const std::vector<uint8_t> before = bytesOf(file);
    qxpcx_edit* edit = nullptr;
    ASSERT_EQ(qxpcx_edit_begin(file.c_str(), QXPCX_EDIT_APPEND, 0, 2, 0, &edit), QXPCX_OK);
    EXPECT_EQ(qxpcx_edit_save(edit, &image, 0, 0), QXPCX_OK);
    qxpcx_image bad = image;
    bad.stride = 3;  // shorter than a row
    EXPECT_EQ(qxpcx_edit_save(edit, &bad, 0, 0), QXPCX_E_BUFFER);
    EXPECT_EQ(qxpcx_edit_save(edit, &image, 0, 0), QXPCX_E_ARGUMENT) << "past the journaled saves";
    qxpcx_edit_free(edit);
    EXPECT_EQ(bytesOf(file), before);
    EXPECT_FALSE(exists(file + "-journal"));
}

// Two processes appending to one file at once: the lock makes them take
// turns, and every page of both is there.
TEST_F(EmbedEdits, ConcurrentSavesKeepEveryPage) {
    const std::string file = dcxOf(1);
    constexpr int kEach = 15;
    std::vector<pid_t> savers;
    for (int s = 0; s < 2; ++s) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (int i = 0; i < kEach; ++i)
                if (qxpcx_save(file.c_str(), &image, 0, QXPCX_SAVE_APPEND, 0) != QXPCX_OK) _exit(1);
            _exit(0);
        }
        savers.push_back(pid);
    }
    for (pid_t pid : savers) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(pagesOf(file), 1u + 2 * kEach);
}

// An edit running in another process: a second editor asked not to wait is
// refused at once, with the journal's words, and the file is untouched.
TEST_F(EmbedEdits, ABusyFileIsRefusedWithoutWaiting) {
    const std::string file = dcxOf(2);
    const std::vector<uint8_t> before = bytesOf(file);
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        qxpcx_edit* edit = nullptr;
        const char ok =
            qxpcx_edit_begin(file.c_str(), QXPCX_EDIT_DELETE, 1, 0, 0, &edit) == QXPCX_OK ? 'y'
                                                                                          : 'n';
        if (::write(ready[1], &ok, 1) != 1) _exit(1);
        char c;
        if (::read(release[0], &c, 1) != 1) _exit(1);
        qxpcx_edit_free(edit);
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    qxpcx_edit* edit = nullptr;
    EXPECT_EQ(qxpcx_edit_begin(file.c_str(), QXPCX_EDIT_APPEND, 0, 1, QXPCX_EDIT_NO_WAIT, &edit),
              QXPCX_E_BUSY);
    EXPECT_EQ(edit, nullptr);
    EXPECT_NE(std::string(qxpcx_edit_reason()).find("another process is reading or editing it"),
              std::string::npos)
        << qxpcx_edit_reason();
    EXPECT_EQ(::write(release[1], "x", 1), 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    EXPECT_EQ(bytesOf(file), before);
}

// A save that fails once the module has begun undoes the whole edit: the
// saves before it go, and the later saves and the commit fail.
TEST_F(EmbedEdits, AFailedSaveUndoesTheEditAndItsCommitFails) {
    const std::string file = dcxOf(2);
    const std::vector<uint8_t> before = bytesOf(file);
    qxpcx_edit* edit = nullptr;
    ASSERT_EQ(qxpcx_edit_begin(file.c_str(), QXPCX_EDIT_APPEND, 0, 3, 0, &edit), QXPCX_OK);
    EXPECT_EQ(qxpcx_edit_save(edit, &image, 0, 0), QXPCX_OK);
    EXPECT_EQ(qxpcx_edit_save(edit, &image, 2, 0), QXPCX_BAD_BITS_PER_PIXEL);
    EXPECT_EQ(bytesOf(file), before) << "rolled back at the failure";
    EXPECT_EQ(qxpcx_edit_save(edit, &image, 0, 0), QXPCX_E_UNDONE);
    EXPECT_EQ(qxpcx_edit_commit(edit), QXPCX_E_UNDONE);
    qxpcx_edit_free(edit);
    EXPECT_EQ(bytesOf(file), before);
    EXPECT_FALSE(exists(file + "-journal"));
}

// A program with a SIGINT handler of its own raises SIGINT between the two
// saves of an edit of a 4-page file. The library handles no signal unless
// asked: the edit goes on and keeps 6 pages. Asked (qxpcx_edit_guard_signals)
// over the program's handler, it undoes the edit: the second save and the
// commit fail and the file keeps its 4 pages. Asked over the default, the
// process ends by the signal with the edit rolled back.
volatile sig_atomic_t interrupted = 0;
void onInterrupt(int) {
    interrupted = 1;
}

TEST_F(EmbedEdits, ASignalBetweenSavesKeepsTheEditOrUndoesItWhole) {
    enum Guard { kNone, kOverTheProgram, kOverTheDefault };
    const struct {
        const char* what;
        Guard guard;
        qxpcx_result second, commit;
        uint32_t pages;
    } cases[] = {
        {"no guard", kNone, QXPCX_OK, QXPCX_OK, 6},
        {"guard over the program's handler", kOverTheProgram, QXPCX_E_UNDONE, QXPCX_E_UNDONE, 4},
        {"guard over the default", kOverTheDefault, 0, 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(path("pages.dcx").c_str());
        const std::string file = dcxOf(4);
        const std::vector<uint8_t> before = bytesOf(file);
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (c.guard != kOverTheDefault) ::signal(SIGINT, onInterrupt);
            if (c.guard != kNone && qxpcx_edit_guard_signals() != QXPCX_OK) _exit(2);
            qxpcx_edit* edit = nullptr;
            if (qxpcx_edit_begin(file.c_str(), QXPCX_EDIT_APPEND, 0, 2, 0, &edit) != QXPCX_OK ||
                qxpcx_edit_save(edit, &image, 0, 0) != QXPCX_OK)
                _exit(3);
            ::raise(SIGINT);
            const qxpcx_result results[2] = {qxpcx_edit_save(edit, &image, 0, 0),
                                             qxpcx_edit_commit(edit)};
            qxpcx_edit_free(edit);
            if (::write(report[1], results, sizeof results) != sizeof results) _exit(4);
            _exit(interrupted ? 0 : 5);
        }
        ::close(report[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        qxpcx_result results[2] = {0, 0};
        const ssize_t got = ::read(report[0], results, sizeof results);
        ::close(report[0]);
        if (c.guard == kOverTheDefault) {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
            EXPECT_EQ(got, 0);
        } else {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            ASSERT_EQ(got, ssize_t(sizeof results));
            EXPECT_EQ(results[0], c.second);
            EXPECT_EQ(results[1], c.commit);
        }
        EXPECT_EQ(pagesOf(file), c.pages);
        if (c.pages == 4) {
            EXPECT_EQ(bytesOf(file), before);
        }
        EXPECT_FALSE(exists(file + "-journal"));
    }
}

// Threads edit files at once: eight appending to eight files all succeed,
// and four appending to one file take turns and keep every page.
TEST_F(EmbedEdits, EditsFromThreadsRunAtOnceOrTakeTurnsByFile) {
    constexpr int kThreads = 8, kEach = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const std::string file = path("thread" + std::to_string(t) + ".dcx");
            for (int i = 0; i < kEach; ++i)
                if (qxpcx_save(file.c_str(), &image, 0, QXPCX_SAVE_APPEND, 0) != QXPCX_OK)
                    ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(pagesOf(path("thread" + std::to_string(t) + ".dcx")), uint32_t(kEach));

    const std::string shared = path("shared.dcx");
    threads.clear();
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i)
                if (qxpcx_save(shared.c_str(), &image, 0, QXPCX_SAVE_APPEND, 0) != QXPCX_OK)
                    ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(pagesOf(shared), 40u);
    EXPECT_FALSE(exists(shared + "-journal"));

    // A thread's second edit of a file it is editing would wait for itself.
    qxpcx_edit* first = nullptr;
    ASSERT_EQ(qxpcx_edit_begin(shared.c_str(), QXPCX_EDIT_APPEND, 0, 1, 0, &first), QXPCX_OK);
    EXPECT_EQ(qxpcx_save(shared.c_str(), &image, 0, QXPCX_SAVE_APPEND, 0), QXPCX_E_BUSY);
    EXPECT_NE(std::string(qxpcx_edit_reason()).find("this thread's own edit"), std::string::npos)
        << qxpcx_edit_reason();
    qxpcx_edit_free(first);
}

// A directory that is damaged is not edited, by any of the library's edits,
// journaled or not: the module would write over page 1. One with no 0 word
// to end its list (the header 4 bytes short, page 1's first bytes read as a
// 5th page past the end), and one whose terminator has a bit flipped (a 5th
// page at offset 1, inside the directory).
TEST_F(EmbedEdits, ADamagedDirectoryIsNotEdited) {
    const std::vector<uint8_t> whole = bytesOf(dcxOf(4));
    auto word = [](const std::vector<uint8_t>& b, size_t i) {
        return uint32_t(b[4 * i]) | uint32_t(b[4 * i + 1]) << 8 | uint32_t(b[4 * i + 2]) << 16 |
               uint32_t(b[4 * i + 3]) << 24;
    };
    const uint32_t first = word(whole, 1);
    auto shortHeader = [&](uint32_t header) {
        std::vector<uint8_t> out(whole.begin(), whole.begin() + header);
        std::fill(out.begin() + 4, out.end(), 0);
        for (size_t p = 1; p <= 4 && 4 * p + 4 <= header; ++p)
            for (int k = 0; k < 4; ++k)
                out[4 * p + size_t(k)] = uint8_t((word(whole, p) - first + header) >> (8 * k));
        out.insert(out.end(), whole.begin() + first, whole.end());
        return out;
    };
    std::vector<uint8_t> flipped = shortHeader(24);
    flipped[20] ^= 1;
    const std::string file = path("damaged.dcx");
    for (const auto& bytes : {shortHeader(20), flipped}) {
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        }
        EXPECT_EQ(qxpcx_check_directory(file.c_str()), QXPCX_E_BAD_DIRECTORY);
        EXPECT_NE(std::string(qxpcx_edit_reason()).find("page 5: its offset"), std::string::npos)
            << qxpcx_edit_reason();
        const qxpcx_result results[] = {
            qxpcx_delete_page(file.c_str(), QXPCX_LAST_PAGE),
            qxpcx_delete_page_flags(file.c_str(), 5, QXPCX_NO_JOURNAL),
            qxpcx_save(file.c_str(), &image, 0, QXPCX_SAVE_APPEND, 0),
            qxpcx_save(file.c_str(), &image, 0, QXPCX_SAVE_INSERT | QXPCX_NO_JOURNAL, 1),
            qxpcx_save(file.c_str(), &image, 0, QXPCX_SAVE_REPLACE, 1),
        };
        for (qxpcx_result r : results) EXPECT_EQ(r, QXPCX_E_BAD_DIRECTORY);
        EXPECT_NE(std::string(qxpcx_edit_reason()).find("the DCX directory is damaged"),
                  std::string::npos)
            << qxpcx_edit_reason();
        qxpcx_edit* edit = nullptr;
        EXPECT_EQ(qxpcx_edit_begin(file.c_str(), QXPCX_EDIT_DELETE, 5, 0, 0, &edit),
                  QXPCX_E_BAD_DIRECTORY);
        EXPECT_EQ(edit, nullptr);
        qxpcx_edit_free(edit);
        EXPECT_EQ(bytesOf(file), bytes);
        EXPECT_FALSE(exists(file + "-journal"));
    }
    EXPECT_EQ(qxpcx_check_directory(dcxOf(1).c_str()), QXPCX_OK);
}

// A file another process holds as an edit does: with a wait limit, the
// reading and editing calls give up (QXPCX_E_BUSY, saying who holds it)
// rather than wait for as long as the holder likes.
TEST_F(EmbedEdits, WaitsForAHeldFileAreBounded) {
    const std::string file = dcxOf(2);
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        qxpcx_hold* hold = nullptr;
        const char ok =
            qxpcx_hold_begin(file.c_str(), QXPCX_HOLD_EXCLUSIVE, &hold) == QXPCX_OK ? 'y' : 'n';
        char c;
        if (::write(ready[1], &ok, 1) != 1 || ::read(release[0], &c, 1) != 1) _exit(1);
        qxpcx_hold_end(hold);
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    for (int32_t limit : {0, 200}) {
        SCOPED_TRACE(limit);
        qxpcx_set_wait(limit);
        qxpcx_file* f = nullptr;
        EXPECT_EQ(qxpcx_open(file.c_str(), &f), QXPCX_E_BUSY);
        EXPECT_NE(std::string(qxpcx_edit_reason()).find("another process"), std::string::npos)
            << qxpcx_edit_reason();
        qxpcx_close(f);
        EXPECT_EQ(qxpcx_save(file.c_str(), &image, 0, QXPCX_SAVE_APPEND, 0), QXPCX_E_BUSY);
    }
    qxpcx_set_wait(-1);
    EXPECT_EQ(::write(release[1], "x", 1), 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    EXPECT_EQ(pagesOf(file), 2u);
}

// The names in the test's folder.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

// A new file takes the name whole or not at all: a save that runs out of
// room (a file size limit, as a full disk) leaves the old file as it was,
// where it was cut short in place; a reader that holds the old file reads
// it whole; the new file keeps the old one's mode; no temporary file stays.
TEST_F(EmbedEdits, ANewFileTakesTheNameWholeOrNotAtAll) {
    const std::string file = dcxOf(3);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    const std::vector<uint8_t> before = bytesOf(file);
    qxpcx_image big = image;
    std::vector<uint8_t> noise(300 * 300 * 3);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t(i * 2654435761u >> 13);
    big.width = big.height = 300;
    big.layout = QXPCX_LAYOUT_RGB8;
    big.bits_per_pixel = 24;
    big.stride = 900;
    big.palette_count = 0;
    big.pixels = noise.data();
    const int status = inChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        return qxpcx_save(file.c_str(), &big, 0, QXPCX_SAVE_NEW, 0) == QXPCX_OK ? 0 : 1;
    });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(bytesOf(file), before);
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"pages.dcx"});

    const int held = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(qxpcx_save(file.c_str(), &big, 0, QXPCX_SAVE_NEW, 0), QXPCX_OK);
    std::vector<uint8_t> seen(before.size() + 1);
    EXPECT_EQ(::pread(held, seen.data(), seen.size(), 0), ssize_t(before.size()));
    seen.resize(before.size());
    EXPECT_EQ(seen, before);
    ::close(held);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(pagesOf(file), 1u);
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"pages.dcx"});
}

// In a shared sticky folder, a file that another user made is not saved
// into, new or in place, nor her FIFO there written: a root-only picture
// went out hers to read (a new file kept her as owner and her mode 0666).
// A delete from her file adds nothing of the caller's, and goes ahead.
TEST_F(EmbedEdits, AnotherUsersFileInASharedFolderIsNotSavedInto) {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's file takes root";
    const std::string shared = path("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string hers = shared + "/hers.dcx";
    ASSERT_EQ(::rename(dcxOf(2).c_str(), hers.c_str()), 0);
    ASSERT_EQ(::chown(hers.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(hers.c_str(), 0666), 0);
    const std::vector<uint8_t> before = bytesOf(hers);
    for (uint32_t mode :
         {QXPCX_SAVE_NEW, QXPCX_SAVE_APPEND, QXPCX_SAVE_INSERT, QXPCX_SAVE_REPLACE}) {
        SCOPED_TRACE(mode);
        EXPECT_NE(qxpcx_save(hers.c_str(), &image, 0, mode, 1), QXPCX_OK);
        EXPECT_NE(std::string(qxpcx_edit_reason()).find("another user made in a shared folder"),
                  std::string::npos)
            << qxpcx_edit_reason();
        EXPECT_EQ(bytesOf(hers), before);
    }
    qxpcx_edit* e = nullptr;
    EXPECT_NE(qxpcx_edit_begin(hers.c_str(), QXPCX_EDIT_APPEND, 0, 1, 0, &e), QXPCX_OK);
    qxpcx_edit_free(e);
    const std::string fifo = shared + "/hers.pcx";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0622), 0);
    ASSERT_EQ(::chown(fifo.c_str(), 65534, 65534), 0);
    EXPECT_NE(qxpcx_save(fifo.c_str(), &image, 0, QXPCX_SAVE_NEW, 0), QXPCX_OK);
    std::vector<std::string> names = namesIn(shared);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"hers.dcx", "hers.pcx"}));
    EXPECT_EQ(qxpcx_delete_page(hers.c_str(), 1), QXPCX_OK) << qxpcx_edit_reason();
    EXPECT_EQ(pagesOf(hers), 1u);
}

// The module appends a page whose number lies past the last, and takes a
// number below 1 as page 1; the library refuses such a replace or insert
// (QXPCX_LAST_PAGE included: it names no page here), and writes nothing.
TEST_F(EmbedEdits, ReplaceOrInsertPastTheEndIsRefused) {
    const std::string file = dcxOf(3);
    const struct {
        uint32_t mode;
        int32_t page;
        qxpcx_result result;
        uint32_t pages;  // afterwards
    } cases[] = {
        {QXPCX_SAVE_REPLACE, 4, QXPCX_E_NO_SUCH_PAGE, 3},
        {QXPCX_SAVE_REPLACE, 1000, QXPCX_E_NO_SUCH_PAGE, 3},
        {QXPCX_SAVE_INSERT, 5, QXPCX_E_NO_SUCH_PAGE, 3},
        {QXPCX_SAVE_REPLACE, 0, QXPCX_E_NO_SUCH_PAGE, 3},
        {QXPCX_SAVE_REPLACE, QXPCX_LAST_PAGE, QXPCX_E_NO_SUCH_PAGE, 3},
        {QXPCX_SAVE_INSERT, 0, QXPCX_E_NO_SUCH_PAGE, 3},
        {QXPCX_SAVE_INSERT, -5, QXPCX_E_NO_SUCH_PAGE, 3},
        {QXPCX_SAVE_REPLACE, 3, QXPCX_OK, 3},
        {QXPCX_SAVE_INSERT, 4, QXPCX_OK, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " page " + std::to_string(c.page));
        const std::vector<uint8_t> before = bytesOf(file);
        EXPECT_EQ(qxpcx_save(file.c_str(), &image, 0, c.mode, c.page), c.result);
        if (c.result != QXPCX_OK) {
            EXPECT_EQ(bytesOf(file), before);
        }
        EXPECT_EQ(pagesOf(file), c.pages);
    }
    // A replace into a missing file has no page to replace, and leaves no file.
    const std::string missing = path("missing.dcx");
    EXPECT_EQ(qxpcx_save(missing.c_str(), &image, 0, QXPCX_SAVE_REPLACE, 1), QXPCX_E_NO_SUCH_PAGE);
    EXPECT_FALSE(exists(missing));
    EXPECT_FALSE(exists(missing + "-journal"));
    // Nothing to delete from, or no folder to save into.
    EXPECT_EQ(qxpcx_delete_page(missing.c_str(), 1), QXPCX_E_NO_FILE);
    EXPECT_EQ(qxpcx_save(path("no/such.dcx").c_str(), &image, 0, QXPCX_SAVE_APPEND, 0),
              QXPCX_E_NO_FILE);
    EXPECT_NE(std::string(qxpcx_edit_reason()), "");
}

// The module refuses every delete from a full directory (1023 pages); the
// library removes the entry itself, journaled or not. Deleting the first, a
// middle and the last page each leaves 1022 pages that load as the others,
// in order, and a file of the same length whose only change is the
// directory's list moved down a word (word 1023 now 0): the deleted page's
// bytes stay, unlisted, as a delete by the module leaves them.
TEST_F(EmbedEdits, ADeleteFromAFullDirectory) {
    using fixtures::Bytes;
    std::vector<Bytes> pages;  // 1 x 1 at 24 bits, page i the colour i >> 8, i & 255, 0x5A
    for (uint32_t i = 0; i < 1023; ++i) {
        Bytes page = fixtures::Header().size(1, 1).depth(8, 3).stride(2).bytes();
        for (const uint8_t v : {uint8_t(i >> 8), uint8_t(i), uint8_t(0x5A)}) {
            const Bytes row = fixtures::rle({v, 0});
            page.insert(page.end(), row.begin(), row.end());
        }
        pages.push_back(page);
    }
    const Bytes full = fixtures::dcx(pages);
    const std::string file = path("full.dcx");
    const auto write = [&] {
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(full.data()), std::streamsize(full.size()));
    };
    const auto colourOf = [](const qxpcx::File& f, uint32_t page) {
        const qxpcx::Image image = f.load(page, QXPCX_LAYOUT_RGB8);
        const uint8_t* c = image->pixels;
        return uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2];
    };
    write();
    ASSERT_EQ(pagesOf(file), 1023u);
    ASSERT_EQ(colourOf(qxpcx::File(file), 700), 0x02BB5Au);  // index 699
    const struct {
        int32_t page;
        uint32_t gone;  // the page removed
        bool journal;
    } cases[] = {{1, 1, true},
                 {512, 512, true},
                 {QXPCX_LAST_PAGE, 1023, true},
                 {1023, 1023, false},
                 {1, 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("page " + std::to_string(c.page) + (c.journal ? "" : ", no journal"));
        write();
        ASSERT_EQ(c.journal ? qxpcx_delete_page(file.c_str(), c.page)
                            : qxpcx_delete_page_flags(file.c_str(), c.page, QXPCX_NO_JOURNAL),
                  QXPCX_OK)
            << qxpcx_edit_reason();
        Bytes want = full;
        for (uint32_t w = c.gone; w < 1023; ++w)
            fixtures::put32(want, 4 * w, fixtures::get32(full, 4 * (w + 1)));
        fixtures::put32(want, 4 * 1023, 0);
        EXPECT_TRUE(bytesOf(file) == want);
        EXPECT_FALSE(exists(file + "-journal"));
        const qxpcx::File f(file);
        ASSERT_EQ(f.pageCount(), 1022u);
        for (uint32_t p = 1; p <= 1022; ++p) {
            const uint32_t i = p < c.gone ? p - 1 : p;  // the page's index in the full file
            ASSERT_EQ(colourOf(f, p), (i >> 8) << 16 | (i & 255) << 8 | 0x5A) << "page " << p;
        }
    }
    // A page the full directory does not list is refused, and nothing written.
    write();
    for (const int32_t page : {0, 1024, -2}) {
        EXPECT_EQ(qxpcx_delete_page(file.c_str(), page), QXPCX_BAD_PAGE) << page;
        EXPECT_TRUE(bytesOf(file) == full) << page;
    }
}

}  // namespace
