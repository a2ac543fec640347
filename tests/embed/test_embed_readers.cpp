// Readers beside edits: every reading call sees the file before or after an
// edit, never half done; the process that holds an edit reads its file
// without waiting for itself; an editor asked not to wait is refused while a
// call reads; a reader waits for a running edit but not for a dead one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "embed/qxpcx_embed.hpp"
#include "tests/support/temp_dir.h"

namespace {

// A child that takes longer than this is taken to wait for itself.
constexpr unsigned kDeadlockSeconds = 30;

class EmbedReaders : public ::testing::Test {
  protected:
    std::string dir;
    std::vector<uint8_t> pixels;
    qxpcx_image image{};
    void SetUp() override {
        dir = fixtures::makeTempDir("qxpcx-embed-readers");
        ASSERT_FALSE(dir.empty());
        // A 24-bit picture of noise, so that each page's data take a while to
        // write after its directory entry.
        image.width = 320;
        image.height = 240;
        image.layout = QXPCX_LAYOUT_RGB8;
        image.bits_per_pixel = 24;
        image.stride = 3 * 320;
        pixels.resize(size_t(image.stride) * 240);
        uint32_t x = 12345;
        for (uint8_t& p : pixels) {
            x = x * 1103515245u + 12345u;
            p = uint8_t(x >> 24);
        }
        image.pixels = pixels.data();
    }
    void TearDown() override { fixtures::removeTempDir(dir); }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string dcxOf(uint32_t pages) {
        const std::string name = path("pages.dcx");
        for (uint32_t p = 0; p < pages; ++p)
            EXPECT_EQ(qxpcx_save(name.c_str(), &image, 0, QXPCX_SAVE_APPEND, 0), QXPCX_OK);
        return name;
    }
};

using fixtures::exists;

std::vector<uint8_t> bytesOf(const std::string& name) {
    return fixtures::fileBytes(name);
}

// Forks `child`, whose return value is its exit status; killed by an alarm
// when it waits for itself.
template <typename F>
pid_t spawn(F&& child) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(kDeadlockSeconds);
        _exit(child());
    }
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether the process is still running after `ms` milliseconds.
bool stillRunning(pid_t pid, int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fd), 0); }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    bool send(char c) const { return ::write(fd[1], &c, 1) == 1; }
    char receive() const {
        char c = 0;
        return ::read(fd[0], &c, 1) == 1 ? c : 0;
    }
};

// One process appends pages while this one reads the file in a loop through
// every kind of call: each sees whole pages of the file as it was opened, or
// fails as changed, and page counts only grow.
TEST_F(EmbedReaders, ReadsBesideAppendsSeeAWholeFile) {
    const std::string file = dcxOf(1);
    constexpr uint32_t kAppends = 30;
    const pid_t writer = spawn([&] {
        for (uint32_t i = 0; i < kAppends; ++i)
            if (qxpcx_save(file.c_str(), &image, 0, QXPCX_SAVE_APPEND, 0) != QXPCX_OK) return 1;
        return 0;
    });
    ASSERT_GT(writer, 0);
    uint32_t last = 1, reads = 0, whole = 0, refused = 0;
    std::vector<std::string> faults;
    std::vector<uint8_t> buffer(pixels.size());
    int status = 0;
    while (::waitpid(writer, &status, WNOHANG) == 0 && faults.size() < 5) {
        ++reads;
        if (char* report = qxpcx_check(file.c_str())) {
            if (std::string(report).rfind("{\"whole\": true", 0) != 0) faults.push_back(report);
            std::free(report);
        }
        qxpcx_file* f = nullptr;
        if (qxpcx_open(file.c_str(), &f) != QXPCX_OK) {
            faults.push_back("open failed");
            continue;
        }
        const uint32_t count = qxpcx_page_count(f);
        if (count < last)
            faults.push_back("the count went from " + std::to_string(last) + " to " +
                             std::to_string(count));
        last = count;
        qxpcx_page_info info{};
        uint64_t start = 0, end = 0;
        int32_t complete = 0;
        // Once one call finds the file changed, every later one does.
        bool changed = false;
        const auto fine = [&](qxpcx_result r) {
            if (r == QXPCX_E_CHANGED) {
                changed = true;
                ++refused;
            } else if (changed) {
                faults.push_back("a call after one refused as changed read the file");
            }
            return r == QXPCX_OK;
        };
        const std::string name = "page " + std::to_string(count);
        if (fine(qxpcx_describe(f, count, &info)) && info.width != 320)
            faults.push_back(name + " cannot be described");
        if (fine(qxpcx_data_extent(f, count, &start, &end, &complete)) && !complete)
            faults.push_back(name + "'s data end early");
        qxpcx_image loaded{};
        if (fine(qxpcx_load(f, count, QXPCX_LAYOUT_RGB8, buffer.data(), buffer.size(), 0,
                            &loaded)) &&
            buffer != pixels)
            faults.push_back(name + " does not load whole");
        if (!changed) ++whole;
        qxpcx_close(f);
    }
    if (faults.size() >= 5) ::waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const std::string& fault : faults)
        ADD_FAILURE() << "after " << reads << " reads: " << fault;
    EXPECT_GT(whole, 0u) << refused << " calls refused";
    EXPECT_EQ(qxpcx::File(file).pageCount(), 1 + kAppends);
}

// The process that holds an edit reads its file, through every call and
// under another name, without waiting for its own lock, and sees the edit
// as far as it has gone; so do reads inside a qxpcx_save of another file.
TEST_F(EmbedReaders, TheEditorReadsItsOwnFileWithoutWaiting) {
    const std::string file = dcxOf(2);
    ASSERT_EQ(::link(file.c_str(), path("other-name.dcx").c_str()), 0);
    const pid_t child = spawn([&] {
        qxpcx_edit* edit = nullptr;
        if (qxpcx_edit_begin(file.c_str(), QXPCX_EDIT_APPEND, 0, 2, 0, &edit) != QXPCX_OK) return 1;
        if (qxpcx_edit_save(edit, &image, 0, 0) != QXPCX_OK) return 2;
        for (const std::string& name : {file, path("other-name.dcx")}) {
            qxpcx_file* f = nullptr;
            if (qxpcx_open(name.c_str(), &f) != QXPCX_OK) return 3;
            const bool three = qxpcx_page_count(f) == 3;
            qxpcx_image* page = nullptr;
            const bool loaded = qxpcx_load_image(f, 3, QXPCX_LAYOUT_RGB8, &page) == QXPCX_OK;
            qxpcx_image_free(page);
            qxpcx_page_info info{};
            const bool described = qxpcx_describe(f, 3, &info) == QXPCX_OK;
            qxpcx_close(f);
            if (!three || !loaded || !described) return 4;
            char* report = qxpcx_check(name.c_str());
            const bool whole = report && std::string(report).rfind("{\"whole\": true", 0) == 0;
            std::free(report);
            if (!whole || qxpcx_sniff(name.c_str()) != QXPCX_KIND_DCX) return 5;
        }
        if (qxpcx_edit_save(edit, &image, 0, 0) != QXPCX_OK) return 6;
        if (qxpcx_edit_commit(edit) != QXPCX_OK) return 7;
        qxpcx_edit_free(edit);
        return qxpcx::File(file).pageCount() == 4 ? 0 : 8;
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(waitFor(child), 0) << "14: it waited for itself";
    EXPECT_FALSE(exists(file + "-journal"));
}

// A call that is reading (rows handed to a callback that waits) holds off
// edits: one asked not to wait is refused at once with QXPCX_E_BUSY, one
// that waits goes on once the call returns. The same with a hold.
TEST_F(EmbedReaders, AReadingCallHoldsOffEditors) {
    const std::string file = dcxOf(2);
    for (const bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "a hold" : "qxpcx_load_rows");
        Pipe reading, release;
        const pid_t reader = spawn([&] {
            if (hold) {
                qxpcx_hold* h = nullptr;
                if (qxpcx_hold_begin(file.c_str(), 0, &h) != QXPCX_OK) return 1;
                reading.send('r');
                release.receive();
                qxpcx_hold_end(h);
                return 0;
            }
            qxpcx_file* f = nullptr;
            if (qxpcx_open(file.c_str(), &f) != QXPCX_OK) return 1;
            struct Context {
                const Pipe *reading, *release;
            } context{&reading, &release};
            const qxpcx_result r = qxpcx_load_rows(
                f, 1,
                [](void* user, uint32_t index, const uint8_t*, uint32_t) {
                    auto* c = static_cast<Context*>(user);
                    if (index == 0) {
                        c->reading->send('r');
                        c->release->receive();
                    }
                    return 0;
                },
                &context, nullptr);
            qxpcx_close(f);
            return r == QXPCX_OK ? 0 : 2;
        });
        ASSERT_GT(reader, 0);
        ASSERT_EQ(reading.receive(), 'r');
        qxpcx_edit* edit = nullptr;
        EXPECT_EQ(
            qxpcx_edit_begin(file.c_str(), QXPCX_EDIT_APPEND, 0, 1, QXPCX_EDIT_NO_WAIT, &edit),
            QXPCX_E_BUSY);
        EXPECT_EQ(edit, nullptr);
        // Readers do not wait for each other.
        EXPECT_EQ(qxpcx::File(file).pageCount(), 2u);
        const pid_t editor = spawn([&] {
            return qxpcx_save(file.c_str(), &image, 0, QXPCX_SAVE_APPEND, 0) == QXPCX_OK ? 0 : 1;
        });
        ASSERT_GT(editor, 0);
        EXPECT_TRUE(stillRunning(editor, 200)) << "the editor did not wait for the reader";
        EXPECT_EQ(qxpcx::File(file).pageCount(), 2u);
        release.send('x');
        EXPECT_EQ(waitFor(reader), 0);
        EXPECT_EQ(waitFor(editor), 0);
        EXPECT_EQ(qxpcx::File(file).pageCount(), 3u);
        ASSERT_EQ(qxpcx_delete_page(file.c_str(), QXPCX_LAST_PAGE), QXPCX_OK);
    }
}

// A reader waits for a running edit, and not for one whose process dies
// (kill -9) with the lock: it rolls the dead edit back and reads the file as
// it was.
TEST_F(EmbedReaders, AReaderWaitsForAnEditButNotForADeadOne) {
    const std::string file = dcxOf(2);
    const std::vector<uint8_t> before = bytesOf(file);
    Pipe edited, answer;
    const pid_t editor = spawn([&] {
        qxpcx_edit* edit = nullptr;
        if (qxpcx_edit_begin(file.c_str(), QXPCX_EDIT_APPEND, 0, 1, 0, &edit) != QXPCX_OK) return 1;
        if (qxpcx_edit_save(edit, &image, 0, 0) != QXPCX_OK) return 2;
        edited.send('e');
        ::pause();  // killed here, the page written, nothing committed
        return 3;
    });
    ASSERT_GT(editor, 0);
    ASSERT_EQ(edited.receive(), 'e');
    ASSERT_NE(bytesOf(file), before);
    const pid_t reader = spawn([&] {
        qxpcx_file* f = nullptr;
        const qxpcx_result r = qxpcx_open(file.c_str(), &f);
        answer.send(r == QXPCX_OK ? char('0' + qxpcx_page_count(f)) : '?');
        qxpcx_close(f);
        return 0;
    });
    ASSERT_GT(reader, 0);
    EXPECT_TRUE(stillRunning(reader, 200)) << "the reader did not wait for the edit";
    ::kill(editor, SIGKILL);
    EXPECT_EQ(waitFor(editor), 128 + SIGKILL);
    EXPECT_EQ(answer.receive(), '2');
    EXPECT_EQ(waitFor(reader), 0);
    EXPECT_EQ(bytesOf(file), before);
    EXPECT_FALSE(exists(file + "-journal"));
}

// An exclusive hold keeps other processes' readers waiting while its own
// process reads on; an edit begun over this process's shared hold, or from
// inside a call that reads the file, is refused rather than left waiting for
// itself.
TEST_F(EmbedReaders, HoldsExclusiveAndShared) {
    const std::string file = dcxOf(2);
    qxpcx_hold* hold = nullptr;
    ASSERT_EQ(qxpcx_hold_begin(file.c_str(), QXPCX_HOLD_EXCLUSIVE, &hold), QXPCX_OK);
    EXPECT_EQ(qxpcx::File(file).pageCount(), 2u);
    const pid_t reader = spawn([&] { return qxpcx::File(file).pageCount() == 2 ? 0 : 1; });
    ASSERT_GT(reader, 0);
    EXPECT_TRUE(stillRunning(reader, 200)) << "the reader did not wait for the hold";
    const pid_t busy = spawn([&] {
        qxpcx_hold* h = nullptr;
        return qxpcx_hold_begin(file.c_str(), QXPCX_HOLD_NO_WAIT, &h) == QXPCX_E_BUSY ? 0 : 1;
    });
    EXPECT_EQ(waitFor(busy), 0);
    qxpcx_hold_end(hold);
    EXPECT_EQ(waitFor(reader), 0);

    ASSERT_EQ(qxpcx_hold_begin(file.c_str(), 0, &hold), QXPCX_OK);
    qxpcx_edit* edit = nullptr;
    EXPECT_EQ(qxpcx_edit_begin(file.c_str(), QXPCX_EDIT_APPEND, 0, 1, 0, &edit), QXPCX_E_BUSY);
    EXPECT_NE(std::string(qxpcx_edit_reason()).find("this thread is reading it"), std::string::npos)
        << qxpcx_edit_reason();
    qxpcx_hold_end(hold);
    // So is a save from inside a call that reads the file.
    const pid_t inside = spawn([&] {
        struct Context {
            const std::string* file;
            const qxpcx_image* image;
            qxpcx_result saved;
        } context{&file, &image, QXPCX_OK};
        qxpcx_file* f = nullptr;
        if (qxpcx_open(file.c_str(), &f) != QXPCX_OK) return 1;
        const qxpcx_result r = qxpcx_load_rows(
            f, 1,
            [](void* user, uint32_t index, const uint8_t*, uint32_t) {
                auto* c = static_cast<Context*>(user);
                if (index == 0)
                    c->saved = qxpcx_save(c->file->c_str(), c->image, 0, QXPCX_SAVE_APPEND, 0);
                return 0;
            },
            &context, nullptr);
        qxpcx_close(f);
        return r == QXPCX_OK && context.saved == QXPCX_E_BUSY ? 0 : 2;
    });
    EXPECT_EQ(waitFor(inside), 0) << "14: it waited for itself";
    EXPECT_EQ(qxpcx_save(file.c_str(), &image, 0, QXPCX_SAVE_APPEND, 0), QXPCX_OK);
    EXPECT_EQ(qxpcx_hold_begin(path("missing.dcx").c_str(), 0, &hold), QXPCX_E_NO_FILE);
    EXPECT_EQ(hold, nullptr);
}

// A shared hold refuses only the edits of the thread that holds it: an edit
// from another thread of the process waits for the hold to end, as one from
// another process does (a Python thread saving while another loads the file
// got QXPCX_E_BUSY, "another edit of the file is running").
TEST_F(EmbedReaders, AnEditFromAnotherThreadWaitsForAHold) {
    const std::string file = dcxOf(1);
    const pid_t child = spawn([&] {
        qxpcx_hold* hold = nullptr;
        if (qxpcx_hold_begin(file.c_str(), 0, &hold) != QXPCX_OK) return 1;
        std::atomic<int> saved{1};
        std::thread editor(
            [&] { saved = qxpcx_save(file.c_str(), &image, 0, QXPCX_SAVE_APPEND, 0); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const bool waited = saved == 1 && qxpcx::File(file).pageCount() == 1;
        qxpcx_hold_end(hold);
        editor.join();
        if (!waited) return 2;
        return saved == QXPCX_OK && qxpcx::File(file).pageCount() == 2 ? 0 : 3;
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(waitFor(child), 0) << "2: the edit did not wait; 3: it failed; 14: it never ended";
}

}  // namespace
