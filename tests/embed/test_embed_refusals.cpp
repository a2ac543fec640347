// Edits refused before they write leave their file alone, its times
// included, so that the handles open on it read on; a rollback writes back
// only what differs; the reason a call leaves is its own; a journal refused
// by the trust rules is said once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "embed/qxpcx_embed.h"
#include "tests/support/attribute_dir.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kSamples = QXPCX_SAMPLES;

class EmbedRefusals : public ::testing::Test {
  protected:
    std::string dir;
    std::vector<uint8_t> pixels = std::vector<uint8_t>(24 * 6, 0x5A);
    qxpcx_image image{};
    void SetUp() override {
        // The journal's attribute is set where the folder keeps them, which
        // moves the file's change time: the edits must not get that far.
        std::string why;
        dir = fixtures::makeAttributeDir("qxpcx-embed-refusals", why);
        ASSERT_FALSE(dir.empty()) << why;
        image.width = 24;
        image.height = 6;
        image.layout = QXPCX_LAYOUT_RGB8;
        image.stride = 24 * 3;
        pixels.resize(24 * 3 * 6, 0x5A);
        image.pixels = pixels.data();
    }
    void TearDown() override { fixtures::removeTempDir(dir); }
    std::string copy(const std::string& sample) const {
        const std::string name = dir + "/" + sample;
        const std::vector<uint8_t> bytes = fixtures::fileBytes(kSamples + "/" + sample);
        std::ofstream(name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return name;
    }
};

struct timespec modified(const std::string& name) {
    struct stat st {};
    ::stat(name.c_str(), &st);
    return st.st_mtim;
}
struct timespec changed(const std::string& name) {
    struct stat st {};
    ::stat(name.c_str(), &st);
    return st.st_ctim;
}
bool operator==(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A pause of a few ticks of the clock the file system stamps times by.
void pauseTicks() {
    const struct timespec pause { 0, 30 * 1000 * 1000 };
    ::nanosleep(&pause, nullptr);
}

// Sets the file's times back a day and waits a few clock ticks, so that any
// write, attribute or truncation after this moves them visibly.
void ageFile(const std::string& name) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 86400;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
    pauseTicks();
}

// Refusals decided from the file's directory and the picture, through the
// one-call edits and an edit's handle: each answers the module's or the
// library's result, writes nothing (no byte, no time, no journal), and a
// handle open on the file before still reads it.
TEST_F(EmbedRefusals, ARefusedEditLeavesTheFileAndItsHandles) {
    const std::string pcx = copy("wheel-8bit.pcx"), dcx = copy("album.dcx");  // 1 and 4 pages
    auto handleEdit = [&](const std::string& file, uint32_t kind, int32_t page,
                          const qxpcx_image* picture) {
        qxpcx_edit* edit = nullptr;
        qxpcx_result r = qxpcx_edit_begin(file.c_str(), kind, page, 1, 0, &edit);
        if (r != QXPCX_OK) return r;
        r = kind == QXPCX_EDIT_DELETE ? qxpcx_edit_delete(edit, page)
                                      : qxpcx_edit_save(edit, picture, 0, page);
        qxpcx_edit_free(edit);
        return r;
    };
    qxpcx_image noPixels = image;
    noPixels.pixels = nullptr;
    const struct {
        const char* what;
        const std::string& file;
        std::function<qxpcx_result()> edit;
        qxpcx_result result;
    } cases[] = {
        {"delete from a PCX file", pcx, [&] { return qxpcx_delete_page(pcx.c_str(), 1); },
         QXPCX_NOT_MULTIPAGE},
        {"delete of a page past the last", dcx, [&] { return qxpcx_delete_page(dcx.c_str(), 5); },
         QXPCX_BAD_PAGE},
        {"delete of page 0", dcx, [&] { return qxpcx_delete_page(dcx.c_str(), 0); },
         QXPCX_BAD_PAGE},
        {"replace of a page past the last", dcx,
         [&] { return qxpcx_save(dcx.c_str(), &image, 0, QXPCX_SAVE_REPLACE, 5); },
         QXPCX_E_NO_SUCH_PAGE},
        {"insert past the end", dcx,
         [&] { return qxpcx_save(dcx.c_str(), &image, 0, QXPCX_SAVE_INSERT, 6); },
         QXPCX_E_NO_SUCH_PAGE},
        {"insert into a PCX file at page 3", pcx,
         [&] { return qxpcx_save(pcx.c_str(), &image, 0, QXPCX_SAVE_INSERT, 3); },
         QXPCX_E_NO_SUCH_PAGE},
        {"append at a depth the format lacks", dcx,
         [&] { return qxpcx_save(dcx.c_str(), &image, 2, QXPCX_SAVE_APPEND, 0); },
         QXPCX_BAD_BITS_PER_PIXEL},
        {"append of a picture without pixels", pcx,
         [&] { return qxpcx_save(pcx.c_str(), &noPixels, 0, QXPCX_SAVE_APPEND, 0); },
         QXPCX_E_ARGUMENT},
        {"an edit's delete from a PCX file", pcx,
         [&] { return handleEdit(pcx, QXPCX_EDIT_DELETE, 1, nullptr); }, QXPCX_NOT_MULTIPAGE},
        {"an edit's delete past the last", dcx,
         [&] { return handleEdit(dcx, QXPCX_EDIT_DELETE, 9, nullptr); }, QXPCX_BAD_PAGE},
        {"an edit's replace past the last", dcx,
         [&] { return handleEdit(dcx, QXPCX_EDIT_REPLACE, 9, &image); }, QXPCX_E_NO_SUCH_PAGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ageFile(c.file);
        const std::vector<uint8_t> before = fixtures::fileBytes(c.file);
        const struct timespec mtime = modified(c.file), ctime = changed(c.file);
        qxpcx_file* held = nullptr;
        ASSERT_EQ(qxpcx_open(c.file.c_str(), &held), QXPCX_OK);
        EXPECT_EQ(c.edit(), c.result);
        EXPECT_EQ(fixtures::fileBytes(c.file), before);
        EXPECT_TRUE(modified(c.file) == mtime);
        EXPECT_TRUE(changed(c.file) == ctime);
        EXPECT_FALSE(fixtures::exists(c.file + "-journal"));
        qxpcx_page_info info;
        EXPECT_EQ(qxpcx_describe(held, 1, &info), QXPCX_OK) << "the handle open before";
        qxpcx_close(held);
    }
}

// An edit of several saves whose second save the module refuses is rolled
// back whole; the bytes the first save wrote are put back and the file cut
// to its length, but a rollback of an edit that changed nothing writes
// nothing: the file keeps its modification time.
TEST_F(EmbedRefusals, ARollbackWritesOnlyWhatDiffers) {
    const std::string dcx = copy("album.dcx");
    const std::vector<uint8_t> before = fixtures::fileBytes(dcx);
    for (const bool firstSaved : {true, false}) {
        SCOPED_TRACE(firstSaved ? "after a save" : "with nothing saved");
        ageFile(dcx);
        const struct timespec mtime = modified(dcx);
        qxpcx_edit* edit = nullptr;
        ASSERT_EQ(qxpcx_edit_begin(dcx.c_str(), QXPCX_EDIT_APPEND, 0, 2, 0, &edit), QXPCX_OK);
        if (firstSaved) {
            ASSERT_EQ(qxpcx_edit_save(edit, &image, 0, 0), QXPCX_OK);
        }
        // The module refuses the depth, and the edit is undone.
        EXPECT_EQ(qxpcx_edit_save(edit, &image, 2, 0), QXPCX_BAD_BITS_PER_PIXEL);
        EXPECT_EQ(qxpcx_edit_commit(edit), QXPCX_E_UNDONE);
        qxpcx_edit_free(edit);
        EXPECT_EQ(fixtures::fileBytes(dcx), before);
        EXPECT_EQ(modified(dcx) == mtime, !firstSaved);
    }
}

// An edit of several deletes stands or falls whole: a delete refused
// before it writes still undoes the deletes made before it.
TEST_F(EmbedRefusals, ARefusedDeleteUndoesTheEditOfSeveral) {
    const std::string dcx = copy("album.dcx");
    const std::vector<uint8_t> before = fixtures::fileBytes(dcx);
    qxpcx_edit* edit = nullptr;
    ASSERT_EQ(qxpcx_edit_begin(dcx.c_str(), QXPCX_EDIT_DELETE, 1, 0, 0, &edit), QXPCX_OK);
    EXPECT_EQ(qxpcx_edit_delete(edit, 1), QXPCX_OK);
    EXPECT_EQ(qxpcx_edit_delete(edit, 9), QXPCX_BAD_PAGE);
    EXPECT_EQ(qxpcx_edit_delete(edit, 1), QXPCX_E_UNDONE);
    EXPECT_EQ(qxpcx_edit_commit(edit), QXPCX_E_UNDONE);
    qxpcx_edit_free(edit);
    EXPECT_EQ(fixtures::fileBytes(dcx), before);
    EXPECT_FALSE(fixtures::exists(dcx + "-journal"));
}

// The words of the thread's last failure are the last call's own: a call
// that fails without words of its own, or succeeds, leaves none of an
// earlier failure (a damaged load's, here) behind.
TEST_F(EmbedRefusals, TheReasonIsTheLastCallsOwn) {
    std::vector<uint8_t> cut = fixtures::fileBytes(kSamples + "/wheel-8bit.pcx");
    cut.resize(cut.size() / 2);
    const std::string damaged = dir + "/cut.pcx", dcx = copy("album.dcx");
    std::ofstream(damaged, std::ios::binary)
        .write(reinterpret_cast<const char*>(cut.data()), std::streamsize(cut.size()));
    qxpcx_file* f = nullptr;
    ASSERT_EQ(qxpcx_open(damaged.c_str(), &f), QXPCX_OK);
    qxpcx_file* other = nullptr;
    ASSERT_EQ(qxpcx_open(dcx.c_str(), &other), QXPCX_OK);
    auto damagedLoad = [&] {
        qxpcx_image* page = nullptr;
        ASSERT_EQ(qxpcx_load_image(f, 1, QXPCX_LAYOUT_RGB8, &page), QXPCX_E_DAMAGED);
        ASSERT_NE(std::string(qxpcx_edit_reason()).find("page 1: the data ends in row"),
                  std::string::npos)
            << qxpcx_edit_reason();
    };
    qxpcx_page_info info;
    uint32_t stride = 0;
    uint64_t size = 0;
    const struct {
        const char* what;
        std::function<qxpcx_result()> call;
        qxpcx_result result;
        const char* words;  // what the reason holds after it; "" for none
    } calls[] = {
        {"a replace past the last page",
         [&] { return qxpcx_save(dcx.c_str(), &image, 0, QXPCX_SAVE_REPLACE, 9); },
         QXPCX_E_NO_SUCH_PAGE, ""},
        {"a delete from a PCX file", [&] { return qxpcx_delete_page(damaged.c_str(), 1); },
         QXPCX_NOT_MULTIPAGE, ""},
        {"an edit's save of no picture", [&] { return qxpcx_edit_save(nullptr, &image, 0, 0); },
         QXPCX_E_ARGUMENT, ""},
        {"a describe of a page past the last", [&] { return qxpcx_describe(other, 9, &info); },
         QXPCX_E_NO_SUCH_PAGE, ""},
        {"an open of a missing file",
         [&] {
             qxpcx_file* none = nullptr;
             return qxpcx_open((dir + "/missing.pcx").c_str(), &none);
         },
         QXPCX_E_NO_FILE, ""},
        {"a describe that succeeds", [&] { return qxpcx_describe(other, 2, &info); }, QXPCX_OK, ""},
        {"a load size that succeeds",
         [&] { return qxpcx_load_size(other, 1, QXPCX_LAYOUT_RGB8, &stride, &size); }, QXPCX_OK,
         ""},
        {"a sniff",
         [&] { return qxpcx_sniff(dcx.c_str()) == QXPCX_KIND_DCX ? QXPCX_OK : QXPCX_E_INTERNAL; },
         QXPCX_OK, ""},
        {"an edit that begins in a folder that is missing",
         [&] {
             qxpcx_edit* e = nullptr;
             return qxpcx_edit_begin((dir + "/no/such.dcx").c_str(), QXPCX_EDIT_APPEND, 0, 1, 0,
                                     &e);
         },
         QXPCX_E_NO_FILE, "No such file or directory"},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.what);
        damagedLoad();
        EXPECT_EQ(c.call(), c.result);
        const std::string reason = qxpcx_edit_reason();
        if (*c.words) {
            EXPECT_NE(reason.find(c.words), std::string::npos) << reason;
            EXPECT_EQ(reason.find("page 1: the data ends"), std::string::npos) << reason;
        } else {
            EXPECT_EQ(reason, "");
        }
    }
    qxpcx_close(other);
    qxpcx_close(f);
}

// A thing at the journal's name that is not to be trusted (here a file
// others may write) is said on standard error once, however many calls
// look at it, and again once it is another thing.
TEST_F(EmbedRefusals, ADistrustedJournalIsSaidOnce) {
    const std::string dcx = copy("album.dcx"), journal = dcx + "-journal";
    auto plant = [&] {
        ::unlink(journal.c_str());
        std::ofstream(journal) << "not a journal";
        ASSERT_EQ(::chmod(journal.c_str(), 0666), 0);
    };
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    const std::string said = journal + ": a file others may write (mode 0666) is at the journal's";
    plant();
    std::vector<std::string> told;
    auto tell = [](void* user, const char* notice) {
        static_cast<std::vector<std::string>*>(user)->push_back(notice);
    };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qxpcx_recover(dcx.c_str(), tell, &told), QXPCX_OK);
    EXPECT_EQ(qxpcx_recover(dcx.c_str(), tell, &told), QXPCX_OK);
    for (int i = 0; i < 3; ++i) {
        qxpcx_file* f = nullptr;
        ASSERT_EQ(qxpcx_open(dcx.c_str(), &f), QXPCX_OK);
        qxpcx_page_info info;
        EXPECT_EQ(qxpcx_describe(f, 1, &info), QXPCX_OK);
        qxpcx_close(f);
    }
    EXPECT_EQ(count(::testing::internal::GetCapturedStderr(), said), 0u);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(count(told[0], said), 1u);
    // Another thing in its place is said again, here on standard error.
    pauseTicks();
    plant();
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i) {
        qxpcx_file* f = nullptr;
        ASSERT_EQ(qxpcx_open(dcx.c_str(), &f), QXPCX_OK);
        qxpcx_close(f);
    }
    EXPECT_EQ(count(::testing::internal::GetCapturedStderr(), said), 1u);
    EXPECT_EQ(fixtures::fileBytes(journal), std::vector<uint8_t>({'n', 'o', 't', ' ', 'a', ' ', 'j',
                                                                  'o', 'u', 'r', 'n', 'a', 'l'}));
}

}  // namespace
