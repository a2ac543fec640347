// The rollback journal of in-place edits, through the built module and the
// stand-in kernel on real files. The crash tests run each edit in a child
// process that dies at its Nth write, sync, truncation or unlink (this
// program's own definitions of those calls count them, for the journal and
// for the kernel alike), for every N; recovery must then leave the file
// exactly as it was before the edit or exactly as the edit makes it, found
// through the name the edit was made by or through another (a hard link),
// and with the file system's extended attributes kept or refused.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "abi/qxpcx.h"
#include "embed/journal.h"
#include "platform/host/bitmap.h"
#include "platform/host/convert.h"
#include "tests/support/attribute_dir.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

using fixtures::Bytes;

// ---- Counted system calls -------------------------------------------------

namespace {

// Off until a child arms it: the call numbered `crashAt` (from 1) kills the
// process before it takes effect, or, with `tear`, after half of its bytes.
long calls = 0;
long crashAt = 0;
bool tear = false;
constexpr int kCrashed = 86;
// When set, the read of a journal numbered `journalReadFailsAt` (from 1,
// counting from when it was set) fails with EIO.
long journalReadFailsAt = 0;
long journalReads = 0;
// Whether `fd` is open on a journal.
bool isJournal(int fd) {
    char link[64], name[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, name, sizeof name - 1);
    return n > 8 && std::string(name, size_t(n)).find("-journal") != std::string::npos;
}
bool journalReadFails(int fd) {
    return journalReadFailsAt > 0 && isJournal(fd) && ++journalReads == journalReadFailsAt;
}
// When set, extended attributes are refused as a file system without them
// refuses them (ENOTSUP).
bool refuseAttributes = false;
// When set, unlinking this name fails with EACCES, as in a folder the process
// may not write.
const char* refusedUnlink = nullptr;

template <class F>
F real(const char* name) {
    static_assert(sizeof(F) == sizeof(void*), "a function pointer");
    void* p = dlsym(RTLD_NEXT, name);
    F f;
    std::memcpy(&f, &p, sizeof f);
    return f;
}

// True when this call is the one to crash at; with a torn write the caller
// writes `half` bytes first.
bool crashHere() {
    return crashAt > 0 && ++calls == crashAt;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buffer, size_t count) {
    static auto f = real<ssize_t (*)(int, const void*, size_t)>("write");
    if (crashHere()) {
        if (tear && count > 1) f(fd, buffer, count / 2);
        _exit(kCrashed);
    }
    return f(fd, buffer, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t at) {
    static auto f = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (crashHere()) {
        if (tear && count > 1) f(fd, buffer, count / 2, at);
        _exit(kCrashed);
    }
    return f(fd, buffer, count, at);
}

// The journal is built with 64-bit file offsets: its calls are these, in
// 64-bit builds as well.
#if defined(__GLIBC__)
ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t at) {
    static auto f = real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    if (crashHere()) {
        if (tear && count > 1) f(fd, buffer, count / 2, at);
        _exit(kCrashed);
    }
    return f(fd, buffer, count, at);
}

int ftruncate64(int fd, off64_t length) {
    static auto f = real<int (*)(int, off64_t)>("ftruncate64");
    if (crashHere()) _exit(kCrashed);
    return f(fd, length);
}
#endif

ssize_t pread(int fd, void* buffer, size_t count, off_t at) {
    static auto f = real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    if (journalReadFails(fd)) return errno = EIO, -1;
    return f(fd, buffer, count, at);
}

#if defined(__GLIBC__)
ssize_t pread64(int fd, void* buffer, size_t count, off64_t at) {
    static auto f = real<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    if (journalReadFails(fd)) return errno = EIO, -1;
    return f(fd, buffer, count, at);
}
#endif

int fsync(int fd) {
    static auto f = real<int (*)(int)>("fsync");
    if (crashHere()) _exit(kCrashed);
    return f(fd);
}

int ftruncate(int fd, off_t length) {
    static auto f = real<int (*)(int, off_t)>("ftruncate");
    if (crashHere()) _exit(kCrashed);
    return f(fd, length);
}

int unlink(const char* name) {
    static auto f = real<int (*)(const char*)>("unlink");
    if (crashHere()) _exit(kCrashed);
    if (refusedUnlink && std::strcmp(name, refusedUnlink) == 0) return errno = EACCES, -1;
    return f(name);
}

// An edit removes its journal and a file it made by their names in the
// folder it holds: the refused name is matched by its last part there.
int unlinkat(int folder, const char* name, int flags) {
    static auto f = real<int (*)(int, const char*, int)>("unlinkat");
    if (crashHere()) _exit(kCrashed);
    if (refusedUnlink && folder != AT_FDCWD && !std::strchr(name, '/')) {
        const char* slash = std::strrchr(refusedUnlink, '/');
        if (std::strcmp(name, slash ? slash + 1 : refusedUnlink) == 0) return errno = EACCES, -1;
    }
    return f(folder, name, flags);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    static auto f = real<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
    if (crashHere()) _exit(kCrashed);
    if (refuseAttributes) return errno = ENOTSUP, -1;
    return f(fd, name, value, size, flags);
}

int fremovexattr(int fd, const char* name) {
    static auto f = real<int (*)(int, const char*)>("fremovexattr");
    if (crashHere()) _exit(kCrashed);
    if (refuseAttributes) return errno = ENOTSUP, -1;
    return f(fd, name);
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
    static auto f = real<ssize_t (*)(int, const char*, void*, size_t)>("fgetxattr");
    if (refuseAttributes) return errno = ENOTSUP, -1;
    return f(fd, name, value, size);
}

ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
    static auto f = real<ssize_t (*)(const char*, const char*, void*, size_t)>("getxattr");
    if (refuseAttributes) return errno = ENOTSUP, -1;
    return f(path, name, value, size);
}

}  // extern "C"

namespace {

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A PCX page of `width` x `height` at 8 bits, its bytes a pattern of `seed`.
Bytes page(int width, int height, int seed) {
    const int stride = (width + 1) & ~1;
    fixtures::Header h;
    h.size(width, height).depth(8, 1).stride(stride);
    Bytes raw;
    for (int i = 0; i < stride * height; ++i) raw.push_back(uint8_t((i * 7 + seed * 13) % 251));
    return fixtures::concat({h.bytes(), fixtures::rle(raw), fixtures::trailer([seed](int i) {
                                 return uint32_t(i * 65793 + seed);
                             })});
}

// A 24-bit picture to save, filled from `seed`.
void picture(host::HostBitmap& b, int width, int height, int seed) {
    ASSERT_TRUE(b.allocate(width, height, 24));
    for (int y = 0; y < height; ++y) {
        uint8_t* row = host::storedRow(b.record(), y);
        for (int x = 0; x < width * 3; ++x) row[x] = uint8_t(x * 5 + y * 3 + seed);
    }
}

struct Edit {
    const char* name;
    qxembed::EditKind kind;
    int32_t page;    // the page to insert, replace or delete
    uint32_t saves;  // pages added (0 for a delete)
};

// The module's calls of one edit, on `file`.
int32_t runModule(const std::string& file, const Edit& e) {
    if (e.kind == qxembed::EditKind::Delete) {
        FilterDeleteRequest request{};
        request.FileName = file.c_str();
        request.PageNumber = e.page;
        return fltDeletePage(&request);
    }
    for (uint32_t s = 0; s < e.saves; ++s) {
        host::HostBitmap bitmap;
        picture(bitmap, 37 + int(s), 9, int(s));
        FilterSaveRequest request{};
        request.FileName = file.c_str();
        request.Bitmap = bitmap.handle();
        request.BitsPerPixel = 24;
        if (e.kind == qxembed::EditKind::Append) request.SaveFlags = SAVEFLAG_APPEND_PAGE;
        if (e.kind == qxembed::EditKind::Insert) request.PageFlags = PAGEFLAG_INSERT;
        if (e.kind == qxembed::EditKind::Replace) request.PageFlags = PAGEFLAG_REPLACE;
        request.PageNumber = e.page + int32_t(s);
        host::hostSetSaveCallbacks(request);
        const int32_t r = fltSave(&request);
        if (r != RESULT_SUCCESS) return r;
    }
    return RESULT_SUCCESS;
}

// A journaled edit: 0 on success, 1 when the module failed and the edit was
// rolled back, 2 when the journal failed.
int journaled(const std::string& file, const Edit& e) {
    try {
        qxembed::JournaledEdit edit(file, e.kind, uint32_t(e.page), e.saves, true, nullptr);
        if (runModule(edit.target(), e) != RESULT_SUCCESS) {
            edit.rollback();
            return 1;
        }
        edit.commit();
        return 0;
    } catch (const qxembed::JournalError&) {
        return 2;
    }
}

constexpr char kAttribute[] = "user.qxpcx.journal";

// The journal that the file's attribute names; empty when it has none.
std::string attributeOf(const std::string& file) {
    char value[4096];
    const ssize_t n = ::getxattr(file.c_str(), kAttribute, value, sizeof value);
    return n > 0 ? std::string(value, size_t(n)) : std::string();
}

class Journal : public ::testing::Test {
  public:
    std::string dir;
    void SetUp() override {
        std::string why;
        dir = fixtures::makeAttributeDir("qxpcx-journal", why);
        ASSERT_FALSE(dir.empty())
            << "no folder here keeps user extended attributes, which the journal's tests "
               "through other names need: "
            << why;
    }
    void TearDown() override {
        refuseAttributes = false;
        refusedUnlink = nullptr;
        fixtures::removeTempDir(dir);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
};

// An edit of `file` that dies (as under SIGKILL) after the module's writes,
// before the commit: the file is half edited and the journal left.
void killedEdit(const std::string& file, const Edit& e) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            qxembed::JournaledEdit edit(file, e.kind, uint32_t(e.page), e.saves, true, nullptr);
            _exit(runModule(edit.target(), e) == RESULT_SUCCESS ? kCrashed : 1);
        } catch (...) {
            _exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), kCrashed);
}

// The edits of the crash sweep, each on the file it names.
struct Case {
    Edit edit;
    Bytes before;  // empty with `absent`
    bool absent;
};

std::vector<Case> crashCases() {
    const Bytes a = page(21, 5, 1), b = page(30, 4, 2), c = page(9, 7, 3);
    const Bytes big = page(200, 30, 4);  // the moved region reaches past the directory block
    const Bytes full = fixtures::dcx({a, b, c});
    const Bytes shortHeader = fixtures::dcx({a, big}, 20);
    return {
        {{"append", qxembed::EditKind::Append, 0, 1}, full, false},
        {{"insert", qxembed::EditKind::Insert, 1, 1}, full, false},
        {{"replace", qxembed::EditKind::Replace, 2, 1}, full, false},
        {{"delete", qxembed::EditKind::Delete, 2, 0}, full, false},
        {{"delete-last", qxembed::EditKind::Delete, -1, 0}, full, false},
        // A plain PCX file becomes page 1 of a DCX file: the growth.
        {{"growth-pcx", qxembed::EditKind::Append, 0, 1}, a, false},
        // A 20-byte header grows on the second of three saves.
        {{"growth-late", qxembed::EditKind::Append, 0, 3}, shortHeader, false},
        {{"growth-insert", qxembed::EditKind::Insert, 1, 1}, fixtures::dcx({a, big, c}, 20), false},
        {{"new-file", qxembed::EditKind::Append, 0, 2}, {}, true},
    };
}

// How the sweep finds what a crash left.
enum class Finder {
    Refused,  // the file system refuses attributes: by the edit's name alone
    ByName,   // attributes kept, recovery through the edit's name
    HardLink  // attributes kept, recovery through a hard link in another
              // folder, then an append through it; recovery through the
              // edit's name after that must keep the link's page
};

struct Sweep {
    int points = 0, rolledBack = 0;
};

// Every crash point of every case, found as `finder` says.
void sweep(Journal& t, Finder finder, Sweep& result) {
    refuseAttributes = finder == Finder::Refused;
    const std::string otherFolder = t.path("other");
    ASSERT_EQ(::mkdir(otherFolder.c_str(), 0755), 0);
    const Edit appendOne{"append", qxembed::EditKind::Append, 0, 1};
    // What an append through the link makes of a file.
    auto plusOne = [&](const Bytes& bytes) {
        const std::string scratch = t.path("scratch.dcx");
        writeFile(scratch, bytes);
        EXPECT_EQ(journaled(scratch, appendOne), 0);
        Bytes made = readFile(scratch);
        std::remove(scratch.c_str());
        return made;
    };
    for (const Case& c : crashCases()) {
        SCOPED_TRACE(c.edit.name);
        const std::string file = t.path(std::string(c.edit.name) + ".dcx");
        const std::string link = otherFolder + "/" + c.edit.name + "-link.dcx";
        const std::string journal = qxembed::journalName(file);
        auto reset = [&] {
            for (const std::string& name : {file, journal, link, qxembed::journalName(link)})
                std::remove(name.c_str());
            if (!c.absent) writeFile(file, c.before);
        };
        reset();
        ASSERT_EQ(journaled(file, c.edit), 0);
        const Bytes after = readFile(file);
        ASSERT_NE(after, c.before);
        ASSERT_FALSE(exists(journal));
        EXPECT_EQ(attributeOf(file), "") << "the commit leaves no attribute";
        Bytes beforePlus, afterPlus;
        if (finder == Finder::HardLink && !c.absent) {
            beforePlus = plusOne(c.before);
            afterPlus = plusOne(after);
        }

        for (int torn = 0; torn < 2; ++torn) {
            for (long n = 1;; ++n) {
                reset();
                const pid_t child = fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    tear = torn != 0;
                    crashAt = n;
                    _exit(journaled(file, c.edit));
                }
                int status = 0;
                ASSERT_EQ(waitpid(child, &status, 0), child);
                ASSERT_TRUE(WIFEXITED(status));
                if (WEXITSTATUS(status) == 0) break;  // past the edit's last call
                ASSERT_EQ(WEXITSTATUS(status), kCrashed) << "crash point " << n;
                ++result.points;
                if (exists(journal)) ++result.rolledBack;
                const std::string trace =
                    "crash point " + std::to_string(n) + (torn ? " (torn write)" : "");
                const bool linked =
                    finder == Finder::HardLink && ::link(file.c_str(), link.c_str()) == 0;
                const std::string through = linked ? link : file;
                qxembed::recoverFile(through, nullptr);
                if (c.absent && !exists(file)) continue;
                const Bytes now = readFile(file);
                EXPECT_TRUE(now == c.before || now == after)
                    << trace << ": " << now.size() << " bytes, before " << c.before.size()
                    << ", after " << after.size();
                if (!linked) {
                    EXPECT_FALSE(exists(journal)) << trace;
                    continue;
                }
                if (c.absent) continue;
                // The link's own edit; then the edit's name finds nothing left
                // to undo, and the link's page stays.
                EXPECT_EQ(journaled(link, appendOne), 0) << trace;
                qxembed::recoverFile(file, nullptr);
                const Bytes last = readFile(file);
                EXPECT_TRUE(now == c.before ? last == beforePlus : last == afterPlus)
                    << trace << ": " << last.size() << " bytes, the link's page lost";
                EXPECT_EQ(readFile(link), last) << trace;
                EXPECT_FALSE(exists(journal)) << trace;
                EXPECT_FALSE(exists(qxembed::journalName(link))) << trace;
                EXPECT_EQ(attributeOf(file), "") << trace;
            }
        }
    }
}

TEST_F(Journal, EveryCrashPointLeavesTheOldOrTheNewFile) {
    const struct {
        const char* name;
        Finder finder;
    } finders[] = {
        {"attributes refused", Finder::Refused},
        {"by name", Finder::ByName},
        {"through a hard link", Finder::HardLink},
    };
    for (const auto& f : finders) {
        SCOPED_TRACE(f.name);
        Sweep result;
        sweep(*this, f.finder, result);
        fixtures::removeTempDir(path("other"));
        // Every case crosses several writes and syncs, and most points leave
        // a journal to roll back.
        EXPECT_GT(result.points, 100);
        EXPECT_GT(result.rolledBack, result.points / 2);
        RecordProperty(std::string("crash_points ") + f.name, result.points);
        std::printf("%s: crash points %d, journals rolled back %d\n", f.name, result.points,
                    result.rolledBack);
    }
}

TEST_F(Journal, RangesAreTheDirectoryOrTheWholeFileWhenItGrows) {
    const Bytes a = page(21, 5, 1), b = page(200, 30, 2);
    const Bytes full = fixtures::dcx({a, b});
    const Bytes shortHeader = fixtures::dcx({a, b}, 20);  // room for exactly one more entry
    ASSERT_GT(shortHeader.size(), 4100u);
    using K = qxembed::EditKind;
    struct Row {
        const char* what;
        Bytes file;
        K kind;
        uint32_t page, saves;
        uint64_t length;  // of the one range from 0; 0 for none
    } rows[] = {
        {"append, full block", full, K::Append, 0, 5, 4100},
        {"delete", shortHeader, K::Delete, 1, 0, 4100},
        {"append that fits", shortHeader, K::Append, 0, 1, 4100},
        {"second append grows", shortHeader, K::Append, 0, 2, shortHeader.size()},
        {"replace never adds an entry", shortHeader, K::Replace, 1, 9, 4100},
        // The first save appends page 3, which the second then replaces.
        {"replace past the last page appends, then replaces", shortHeader, K::Replace, 3, 2, 4100},
        {"replace past the last page of a full area appends", fixtures::dcx({a, b}, 16), K::Replace,
         3, 1, fixtures::dcx({a, b}, 16).size()},
        {"insert before page 0 is before page 1", shortHeader, K::Insert, 0, 2, shortHeader.size()},
        {"a full directory takes no entry", fixtures::dcx(std::vector<Bytes>(1023, a)), K::Append,
         0, 3, 4100},
        {"plain file", a, K::Append, 0, 1, a.size()},
        {"short plain file, delete", Bytes(10, 1), K::Delete, 1, 0, 10},
        {"empty file", {}, K::Append, 0, 1, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::vector<uint8_t> head(r.file.begin(),
                                        r.file.begin() + std::min<size_t>(r.file.size(), 4100));
        const auto ranges = qxembed::editRanges(head, r.file.size(), r.kind, r.page, r.saves);
        if (r.length == 0) {
            EXPECT_TRUE(ranges.empty());
            continue;
        }
        ASSERT_EQ(ranges.size(), 1u);
        EXPECT_EQ(ranges[0].offset, 0u);
        EXPECT_EQ(ranges[0].length, r.length);
    }
}

TEST_F(Journal, AFailedSaveIsRolledBackAndAnAppendJournalsOnlyTheDirectory) {
    const Bytes before = fixtures::dcx({page(21, 5, 1), page(30, 4, 2)});
    const std::string file = path("a.dcx");
    writeFile(file, before);
    {
        qxembed::JournaledEdit edit(file, qxembed::EditKind::Append, 0, 1, true, nullptr);
        EXPECT_EQ(edit.journalBytes(), 4100u);
        EXPECT_TRUE(exists(qxembed::journalName(file)));
        ASSERT_EQ(runModule(edit.target(), {"", qxembed::EditKind::Append, 0, 1}), RESULT_SUCCESS);
        EXPECT_NE(readFile(file), before);
        // Leaving without a commit is a failure.
    }
    EXPECT_EQ(readFile(file), before);
    EXPECT_FALSE(exists(qxembed::journalName(file)));
}

TEST_F(Journal, TheFileKeepsItsIdentityThroughLinks) {
    const Bytes before = fixtures::dcx({page(21, 5, 1), page(30, 4, 2)});
    const std::string file = path("real.dcx"), link = path("link.dcx"), hard = path("hard.dcx");
    writeFile(file, before);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_EQ(::link(file.c_str(), hard.c_str()), 0);
    ASSERT_EQ(::symlink("real.dcx", link.c_str()), 0);
    struct stat was;
    ASSERT_EQ(::stat(file.c_str(), &was), 0);

    ASSERT_EQ(journaled(link, {"", qxembed::EditKind::Append, 0, 1}), 0);
    ASSERT_EQ(journaled(hard, {"", qxembed::EditKind::Delete, 1, 0}), 0);
    struct stat now, linkStat;
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    ASSERT_EQ(::lstat(link.c_str(), &linkStat), 0);
    EXPECT_TRUE(S_ISLNK(linkStat.st_mode));
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_EQ(now.st_mode, was.st_mode);
    EXPECT_EQ(now.st_uid, was.st_uid);
    EXPECT_EQ(now.st_gid, was.st_gid);
    EXPECT_EQ(now.st_nlink, 2u);
    EXPECT_GT(now.st_size, was.st_size);
    EXPECT_EQ(readFile(hard), readFile(file));
    EXPECT_FALSE(exists(qxembed::journalName(file)));
    EXPECT_FALSE(exists(qxembed::journalName(link)));
}

TEST_F(Journal, OneEditorAtATimeAndReadersDoNotWait) {
    const Bytes before = fixtures::dcx({page(21, 5, 1), page(30, 4, 2)});
    const std::string file = path("a.dcx");
    writeFile(file, before);
    // The first editor, in another process, holds the file until told.
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        qxembed::JournaledEdit first(file, qxembed::EditKind::Append, 0, 1, true, nullptr);
        char c = 1;
        if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) _exit(1);
        first.commit();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    try {
        qxembed::JournaledEdit second(file, qxembed::EditKind::Append, 0, 1, false, nullptr);
        ADD_FAILURE() << "a second editor got the file";
    } catch (const qxembed::JournalError& e) {
        EXPECT_EQ(e.error, EWOULDBLOCK) << e.what();
    }
    // A reader's recovery leaves the running edit's journal alone.
    qxembed::recoverFile(file, nullptr);
    EXPECT_TRUE(exists(qxembed::journalName(file)));
    ASSERT_EQ(::write(go[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(exists(qxembed::journalName(file)));
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

TEST_F(Journal, ConcurrentEditorsKeepEveryPage) {
    const std::string file = path("a.dcx");
    writeFile(file, fixtures::dcx({page(21, 5, 1)}));
    constexpr int kWriters = 4, kPages = 5;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int failures = 0;
            for (int p = 0; p < kPages; ++p)
                failures += journaled(file, {"", qxembed::EditKind::Append, 0, 1}) != 0;
            _exit(failures);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    const Bytes after = readFile(file);
    uint32_t count = 0;
    while (count < 1023 && fixtures::get32(after, 4 * (count + 1)) != 0) ++count;
    EXPECT_EQ(count, 1u + kWriters * kPages);
}

TEST_F(Journal, ASignalRollsTheEditBack) {
    const Bytes before = fixtures::dcx({page(21, 5, 1), page(30, 4, 2)});
    const std::string file = path("a.dcx");
    for (int sig : {SIGINT, SIGTERM}) {
        writeFile(file, before);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            qxembed::installSignalGuard();
            qxembed::JournaledEdit edit(file, qxembed::EditKind::Append, 0, 1, true, nullptr);
            runModule(edit.target(), {"", qxembed::EditKind::Append, 0, 1});
            ::raise(sig);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(readFile(file), before);
        EXPECT_FALSE(exists(qxembed::journalName(file)));
    }
}

TEST_F(Journal, AJournalOfAnotherFileOrCutShortIsRemovedUntouched) {
    const Bytes before = fixtures::dcx({page(21, 5, 1), page(30, 4, 2)});
    const std::string file = path("a.dcx"), journal = qxembed::journalName(file);
    writeFile(file, before);
    for (const Bytes& junk : {Bytes{}, Bytes(40, 'Q'), Bytes(5000, 0)}) {
        writeFile(journal, junk);
        std::vector<std::string> notices;
        qxembed::recoverFile(file, [&](const std::string& m) { notices.push_back(m); });
        EXPECT_EQ(readFile(file), before);
        EXPECT_FALSE(exists(journal));
        EXPECT_EQ(notices.size(), 1u);
    }
    // A complete journal left by an edit that died, of a file that was then
    // replaced by another (made before the old one went: another inode).
    {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            qxembed::JournaledEdit edit(file, qxembed::EditKind::Delete, 1, 0, true, nullptr);
            _exit(0);  // no rollback: the journal stays
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    ASSERT_TRUE(exists(journal));
    writeFile(path("new.dcx"), before);
    ASSERT_EQ(std::rename(path("new.dcx").c_str(), file.c_str()), 0);
    std::vector<std::string> notices;
    qxembed::recoverFile(file, [&](const std::string& m) { notices.push_back(m); });
    EXPECT_EQ(readFile(file), before);
    EXPECT_FALSE(exists(journal));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("another file"), std::string::npos) << notices[0];
}

// A journal of full length whose saved bytes fail their checksum (a write of
// it that never reached the disk whole) is no journal: nothing of it is put
// back, and the file stays as the edit left it. The same journal unchanged
// puts the old file back, so the edit did leave one to roll back.
TEST_F(Journal, AJournalWhoseRecordsFailTheirChecksumIsNotApplied) {
    const Bytes before = fixtures::dcx({page(21, 5, 1), page(30, 4, 2)});
    const std::string file = path("a.dcx"), journal = qxembed::journalName(file);
    for (const bool flip : {false, true}) {
        SCOPED_TRACE(flip ? "one byte of its records flipped" : "as written");
        writeFile(file, before);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            qxembed::JournaledEdit edit(file, qxembed::EditKind::Delete, 1, 0, true, nullptr);
            // The edit's write: page 1's entry gone from the directory.
            Bytes edited = readFile(file);
            std::copy(edited.begin() + 8, edited.begin() + 16, edited.begin() + 4);
            writeFile(file, edited);
            _exit(0);  // killed before its commit: the journal stays
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(exists(journal));
        const Bytes edited = readFile(file);
        ASSERT_NE(edited, before);
        if (flip) {
            Bytes bytes = readFile(journal);
            bytes.back() ^= 0xFF;  // the directory's last byte, as saved
            writeFile(journal, bytes);
        }
        qxembed::recoverFile(file, nullptr);
        EXPECT_EQ(readFile(file), flip ? edited : before);
        EXPECT_FALSE(exists(journal));
    }
}

// A command through another name of the file (a hard link, here in another
// folder) finds the journal of an edit made through the first: it rolls the
// edit back before anything reads or edits the file, and an edit through the
// link keeps its page when the first name is used next.
TEST_F(Journal, AnEditKilledThroughOneNameIsFoundThroughAnother) {
    const Bytes before = fixtures::dcx({page(21, 5, 1), page(30, 4, 2), page(9, 7, 3)});
    const std::string file = path("a.dcx"), journal = qxembed::journalName(file);
    ASSERT_EQ(::mkdir(path("elsewhere").c_str(), 0755), 0);
    const std::string link = path("elsewhere/b.dcx");
    const Edit append{"", qxembed::EditKind::Append, 0, 1};
    for (const bool edit : {false, true}) {
        SCOPED_TRACE(edit ? "an edit through the link" : "a reader through the link");
        writeFile(file, before);
        std::remove(link.c_str());
        ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
        killedEdit(file, append);
        ASSERT_NE(readFile(link), before);
        ASSERT_TRUE(exists(journal));
        EXPECT_EQ(attributeOf(link), journal) << "the absolute name of the journal";
        if (!edit) {
            std::vector<std::string> notices;
            qxembed::recoverFile(link, [&](const std::string& m) { notices.push_back(m); });
            EXPECT_EQ(readFile(link), before);
            EXPECT_FALSE(exists(journal));
            EXPECT_EQ(attributeOf(link), "");
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_NE(notices[0].find("made through " + file), std::string::npos) << notices[0];
            continue;
        }
        ASSERT_EQ(journaled(link, append), 0);
        qxembed::recoverFile(file, nullptr);
        const Bytes now = readFile(file);
        uint32_t count = 0;
        while (count < 1023 && fixtures::get32(now, 4 * (count + 1)) != 0) ++count;
        EXPECT_EQ(count, 4u) << "the link's page is lost";
        EXPECT_EQ(Bytes(now.begin() + 4100, now.begin() + long(before.size())),
                  Bytes(before.begin() + 4100, before.end()))
            << "the old pages moved";
    }
}

// A crash at any point of the rollback through a hard link (killed before
// each of its writes, syncs, truncations, unlinks and attribute calls)
// leaves what the next command, through either name, rolls back in full.
TEST_F(Journal, ACrashWhileRollingBackThroughALinkIsRolledBackByTheNext) {
    const Bytes a = page(21, 5, 1);
    const struct {
        const char* name;
        Bytes before;
        Edit edit;
    } cases[] = {
        {"append", fixtures::dcx({a, page(30, 4, 2)}), {"", qxembed::EditKind::Append, 0, 1}},
        {"growth", a, {"", qxembed::EditKind::Append, 0, 1}},
    };
    const std::string file = path("a.dcx"), link = path("b.dcx");
    int points = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (long n = 1;; ++n) {
            std::remove(link.c_str());
            writeFile(file, c.before);
            ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
            killedEdit(file, c.edit);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                crashAt = n;
                try {
                    qxembed::recoverFile(link, nullptr);
                } catch (...) {
                    _exit(1);
                }
                _exit(0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            const std::string trace = "crash point " + std::to_string(n);
            if (WEXITSTATUS(status) == 0) {
                EXPECT_EQ(readFile(file), c.before) << "past the last call";
                break;
            }
            ASSERT_EQ(WEXITSTATUS(status), kCrashed) << trace;
            ++points;
            qxembed::recoverFile(n % 2 ? link : file, nullptr);
            EXPECT_EQ(readFile(file), c.before) << trace;
            EXPECT_FALSE(exists(qxembed::journalName(file))) << trace;
            EXPECT_EQ(journaled(link, c.edit), 0) << trace;
            EXPECT_EQ(attributeOf(file), "") << trace;
        }
    }
    EXPECT_GT(points, 5);
    std::printf("crash points of the rollback through a link %d\n", points);
}

// A journal that cannot be removed after its edit or its rollback would undo
// whatever is done to the file next, when it is found again: the commit then
// undoes the edit and fails, a rollback through a link fails before anything
// reads or edits the file, and the attribute stays, so that every name still
// finds the journal.
TEST_F(Journal, AJournalThatCannotBeRemovedKeepsItsAttribute) {
    const Bytes before = fixtures::dcx({page(21, 5, 1), page(30, 4, 2)});
    const std::string file = path("a.dcx"), journal = qxembed::journalName(file);
    const std::string link = path("b.dcx");
    const Edit append{"", qxembed::EditKind::Append, 0, 1};
    auto pages = [&] {
        const Bytes b = readFile(file);
        uint32_t n = 0;
        while (n < 1023 && fixtures::get32(b, 4 * (n + 1)) != 0) ++n;
        return n;
    };
    for (const bool atCommit : {true, false}) {
        SCOPED_TRACE(atCommit ? "at the commit" : "at a rollback through the link");
        writeFile(file, before);
        std::remove(link.c_str());
        ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
        if (atCommit) {
            refusedUnlink = journal.c_str();
            EXPECT_EQ(journaled(file, append), 2);
        } else {
            killedEdit(file, append);
            refusedUnlink = journal.c_str();
            EXPECT_THROW(qxembed::recoverFile(link, nullptr), qxembed::JournalError);
            EXPECT_EQ(journaled(link, append), 2);
        }
        EXPECT_EQ(readFile(file), before);
        EXPECT_TRUE(exists(journal));
        EXPECT_EQ(attributeOf(link), journal);
        refusedUnlink = nullptr;
        ASSERT_EQ(journaled(link, append), 0);
        qxembed::recoverFile(file, nullptr);
        EXPECT_EQ(pages(), 3u);
        EXPECT_FALSE(exists(journal));
        EXPECT_EQ(attributeOf(link), "");
    }
}

// An attribute whose journal is not this file's: the copy of a half-edited
// file made with its attributes (cp -a) names the original's journal, whose
// header names the original's inode; a journal deleted by hand leaves an
// attribute that names nothing. Neither stops a reader, even one that may
// not write the file, and neither touches the other file's journal; the next
// edit drops the attribute. A reader that may not write the file and finds
// a journal of its own to roll back fails as before.
// The journal the file's attribute names is followed under the rules of one
// at its name: a FIFO (which held every reader for good), a symbolic link
// to a complete journal of the file, and such a journal that others may
// write are each left as they are, said, and neither waited for nor rolled
// back; a reader goes on at once.
TEST_F(Journal, AnAttributesJournalIsTrustedOnlyAsOneAtItsName) {
    const Bytes before = fixtures::dcx({page(21, 5, 1), page(30, 4, 2)});
    const std::string file = path("a.dcx"), journal = qxembed::journalName(file);
    const std::string planted = path("elsewhere-journal");
    const Edit append{"", qxembed::EditKind::Append, 0, 1};
    const struct {
        const char* what;
        int kind;  // 0 a FIFO, 1 a link to the real journal moved, 2 it moved and made writable
    } plants[] = {{"a FIFO", 0}, {"a symbolic link", 1}, {"a journal others may write", 2}};
    for (const auto& p : plants) {
        SCOPED_TRACE(p.what);
        ::unlink(planted.c_str());
        writeFile(file, before);
        killedEdit(file, append);
        const Bytes half = readFile(file);
        ASSERT_TRUE(exists(journal));
        if (p.kind == 0) {
            ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0);
        }
        if (p.kind == 1) {
            ASSERT_EQ(::rename(journal.c_str(), (planted + ".real").c_str()), 0);
            ASSERT_EQ(::symlink((planted + ".real").c_str(), planted.c_str()), 0);
        }
        if (p.kind == 2) {
            ASSERT_EQ(::rename(journal.c_str(), planted.c_str()), 0);
            ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
        }
        ASSERT_EQ(::setxattr(file.c_str(), kAttribute, planted.data(), planted.size(), 0), 0);
        std::vector<std::string> said;
        const Bytes plantedBytes = p.kind == 0 ? Bytes() : readFile(planted);
        qxembed::recoverFile(file, [&](const std::string& n) { said.push_back(n); });
        bool named = false;
        for (const std::string& n : said)
            named = named || n.find(planted + ": ") != std::string::npos;
        EXPECT_TRUE(named) << (said.empty() ? "nothing said" : said[0]);
        EXPECT_TRUE(exists(planted));
        if (p.kind != 0) {
            EXPECT_EQ(readFile(planted), plantedBytes);
        }
        // The real journal, where it stayed at its name, is the file's own.
        EXPECT_EQ(readFile(file), p.kind == 0 ? before : half);
        ::unlink(planted.c_str());
        ::unlink((planted + ".real").c_str());
        ::removexattr(file.c_str(), kAttribute);
        ::unlink(journal.c_str());
    }
}

TEST_F(Journal, AnAttributeOfAnotherFileOrOfAJournalGoneIsDropped) {
    const Bytes before = fixtures::dcx({page(21, 5, 1), page(30, 4, 2)});
    const std::string file = path("a.dcx"), journal = qxembed::journalName(file);
    const std::string copy = path("copy.dcx");
    const Edit append{"", qxembed::EditKind::Append, 0, 1};
    writeFile(file, before);
    killedEdit(file, append);
    const Bytes half = readFile(file);
    ASSERT_NE(half, before);
    ASSERT_EQ(std::system(("cp -a '" + file + "' '" + copy + "'").c_str()), 0);
    ASSERT_EQ(readFile(copy), half);
    ASSERT_EQ(attributeOf(copy), journal) << "cp -a copies the attribute";
    ASSERT_EQ(::chmod(copy.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);

    // Readers that may not write, in a process of their own (as root: as
    // nobody).
    auto asReader = [](const std::string& name) {
        const pid_t child = fork();
        if (child == 0) {
            if (geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
            try {
                qxembed::recoverFile(name, nullptr);
                _exit(0);
            } catch (const qxembed::JournalError& e) {
                _exit(e.error == EACCES ? 1 : 2);
            }
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(asReader(copy), 0) << "the copy's attribute names the original's journal";
    EXPECT_EQ(asReader(file), 1) << "its own journal, which it may not roll back";
    EXPECT_EQ(readFile(copy), half);
    EXPECT_TRUE(exists(journal));
    ASSERT_EQ(::chmod(copy.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

    // An edit of the copy leaves the original's journal for the original.
    EXPECT_EQ(journaled(copy, append), 0);
    EXPECT_EQ(attributeOf(copy), "");
    EXPECT_TRUE(exists(journal));
    EXPECT_EQ(readFile(file), half);
    qxembed::recoverFile(file, nullptr);
    EXPECT_EQ(readFile(file), before);

    // A journal deleted by hand: what is left is as it is (nothing says
    // what it was), and the attribute goes with the next edit.
    killedEdit(file, append);
    ASSERT_EQ(std::remove(journal.c_str()), 0);
    ASSERT_NE(attributeOf(file), "");
    EXPECT_EQ(asReader(file), 0);
    EXPECT_FALSE(qxembed::hasLeftoverJournal(file));
    EXPECT_EQ(journaled(file, append), 0);
    EXPECT_EQ(attributeOf(file), "");
}

// A journal cut short by a crash while it was written, found through a hard
// link: the file is untouched, the journal removed (its own name still
// stands for this file). The same journal seen from a file that its name
// no longer stands for is left to that name.
TEST_F(Journal, AJournalCutShortIsRemovedThroughALinkWhenItsNameIsThisFile) {
    const Bytes before = fixtures::dcx({page(21, 5, 1), page(30, 4, 2)});
    const std::string file = path("a.dcx"), journal = qxembed::journalName(file);
    const std::string link = path("b.dcx");
    writeFile(file, before);
    ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
    // The crash comes at the journal's first write (its first record), after
    // the attribute is set and synced.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        crashAt = 3;
        _exit(journaled(file, {"", qxembed::EditKind::Append, 0, 1}));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), kCrashed);
    ASSERT_TRUE(exists(journal));
    ASSERT_EQ(attributeOf(link), journal);
    // The link as a file of its own now: the journal's name is another's.
    const std::string moved = path("c.dcx");
    ASSERT_EQ(std::rename(file.c_str(), moved.c_str()), 0);
    writeFile(file, before);
    EXPECT_EQ(journaled(link, {"", qxembed::EditKind::Delete, 1, 0}), 0);
    EXPECT_TRUE(exists(journal)) << "another file's journal, by its name";
    EXPECT_EQ(attributeOf(link), "");
    // Back under its name, a command through the link removes it.
    ASSERT_EQ(std::rename(moved.c_str(), file.c_str()), 0);
    killedEdit(file, {"", qxembed::EditKind::Append, 0, 1});
    ASSERT_EQ(::truncate(journal.c_str(), 40), 0);  // as if cut short
    std::vector<std::string> notices;
    qxembed::recoverFile(link, [&](const std::string& m) { notices.push_back(m); });
    EXPECT_TRUE(notices.empty()) << "a reader has nothing to roll back";
    EXPECT_EQ(journaled(link, {"", qxembed::EditKind::Delete, 1, 0}), 0);
    EXPECT_FALSE(exists(journal));
}

// A complete journal whose name no longer stands for its file (the name was
// removed, or the file renamed and another put there) is kept by inode, not
// deleted, by the next command on that name; the file's other name then finds
// it and rolls the edit back. With every name of the file gone, it stays.
TEST_F(Journal, AJournalWhoseNameIsNoLongerItsFileIsKeptForItsOtherNames) {
    const Bytes before = fixtures::dcx({page(21, 5, 1), page(30, 4, 2)});
    const Edit append{"", qxembed::EditKind::Append, 0, 1};
    enum class Then { Removed, Replaced, AllGone };
    for (const Then then : {Then::Removed, Then::Replaced, Then::AllGone}) {
        for (const bool byEdit : {false, true}) {
            SCOPED_TRACE(std::string(then == Then::Removed    ? "name removed"
                                     : then == Then::Replaced ? "file renamed, name reused"
                                                              : "every name removed") +
                         (byEdit ? ", then an edit" : ", then a reader"));
            const std::string file = path("a.dcx"), journal = qxembed::journalName(file);
            const std::string other = path("b.dcx");
            std::remove(other.c_str());
            writeFile(file, before);
            struct stat st;
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            const std::string kept = dir + "/.qxpcx-journal-" + std::to_string(st.st_dev) + "-" +
                                     std::to_string(st.st_ino);
            if (then != Then::Replaced) {
                ASSERT_EQ(::link(file.c_str(), other.c_str()), 0);
            }
            killedEdit(file, append);
            ASSERT_TRUE(exists(journal));
            ASSERT_NE(readFile(file), before);
            if (then == Then::Replaced) {
                ASSERT_EQ(std::rename(file.c_str(), other.c_str()), 0);
                writeFile(file, before);
            } else {
                ASSERT_EQ(std::remove(file.c_str()), 0);
                if (then == Then::AllGone) {
                    ASSERT_EQ(std::remove(other.c_str()), 0);
                }
            }
            std::vector<std::string> notices;
            auto tell = [&](const std::string& m) { notices.push_back(m); };
            if (then == Then::Removed && byEdit) {
                // An edit that creates the file anew.
                EXPECT_EQ(journaled(file, append), 0);
                ASSERT_EQ(std::remove(file.c_str()), 0);
            } else {
                if (then == Then::Removed) {
                    // A folder where the journal cannot be moved: it stays,
                    // and the command fails.
                    refusedUnlink = journal.c_str();
                    EXPECT_THROW(qxembed::recoverFile(file, tell), qxembed::JournalError);
                    refusedUnlink = nullptr;
                    EXPECT_TRUE(exists(journal));
                    EXPECT_FALSE(exists(kept));
                    // As a crash between its two steps leaves it: both names.
                    ASSERT_EQ(::link(journal.c_str(), kept.c_str()), 0);
                }
                qxembed::recoverFile(file, tell);
            }
            EXPECT_FALSE(exists(journal));
            ASSERT_TRUE(exists(kept)) << "the journal is kept by inode";
            if (!(then == Then::Removed && byEdit)) {
                ASSERT_EQ(notices.size(), 1u);
                EXPECT_NE(notices[0].find(kept), std::string::npos) << notices[0];
            }
            if (then == Then::AllGone) {
                qxembed::recoverFile(file, nullptr);
                EXPECT_TRUE(exists(kept)) << "nothing tells that no name is left";
                ASSERT_EQ(std::remove(kept.c_str()), 0);
                continue;
            }
            EXPECT_TRUE(qxembed::hasLeftoverJournal(other));
            notices.clear();
            if (byEdit) {
                // The edit rolls the old one back first; its own rollback
                // then leaves the file as that one left it.
                qxembed::JournaledEdit edit(other, qxembed::EditKind::Append, 0, 1, true, tell);
                edit.rollback();
            } else {
                qxembed::recoverFile(other, tell);
            }
            EXPECT_EQ(readFile(other), before);
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_NE(notices[0].find("rolled back"), std::string::npos) << notices[0];
            EXPECT_FALSE(exists(kept));
            EXPECT_EQ(attributeOf(other), "");
            EXPECT_FALSE(qxembed::hasLeftoverJournal(other));
            std::remove(file.c_str());
        }
    }
}

// Where the file system refuses user attributes, the edit goes on without
// one and the journal is found by its name, as before: on a real file system
// that refuses them (ramfs, which mounting needs root for) and by the refusal
// of this program's attribute calls.
// A read of the journal that fails during recovery, at each read in turn:
// the journal is kept and the recovery fails with the system's reason (it
// was taken for one cut short, and deleted, leaving the file mixed); the
// next recovery puts the old file back. The file is never left mixed with
// its journal gone.
TEST_F(Journal, ARecoveryThatCannotReadItsJournalKeepsIt) {
    const Bytes before = fixtures::dcx({page(21, 5, 1), page(30, 4, 2)});
    const std::string file = path("a.dcx"), journal = qxembed::journalName(file);
    const Edit append{"", qxembed::EditKind::Append, 0, 1};
    for (long n = 1;; ++n) {
        SCOPED_TRACE("read " + std::to_string(n));
        writeFile(file, before);
        killedEdit(file, append);
        journalReads = 0;
        journalReadFailsAt = n;
        bool failed = false;
        try {
            qxembed::recoverFile(file, nullptr);
        } catch (const qxembed::JournalError& e) {
            failed = true;
            EXPECT_EQ(e.error, EIO) << e.what();
        }
        journalReadFailsAt = 0;
        if (journalReads < n) {
            EXPECT_FALSE(failed);
            EXPECT_EQ(readFile(file), before);
            EXPECT_GT(n, 2) << "the journal is read";
            break;
        }
        if (failed) {
            EXPECT_TRUE(exists(journal));
        }
        if (!exists(journal)) {
            EXPECT_EQ(readFile(file), before);
        }
        qxembed::recoverFile(file, nullptr);
        EXPECT_EQ(readFile(file), before);
        EXPECT_FALSE(exists(journal));
    }
}

TEST_F(Journal, WhereAttributesAreRefusedTheJournalIsFoundByName) {
    std::string folder = path("ramfs");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const bool mounted = ::mount("ramfs", folder.c_str(), "ramfs", 0, nullptr) == 0;
    const std::string why = std::strerror(errno);
    const Bytes before = fixtures::dcx({page(21, 5, 1), page(30, 4, 2)});
    const Edit append{"", qxembed::EditKind::Append, 0, 1};
    for (const bool real : {true, false}) {
        SCOPED_TRACE(real ? "ramfs" : "refused calls");
        if (real && !mounted) {
            std::printf(
                "ramfs cannot be mounted here (%s): the refusal is tested by the "
                "refused calls alone\n",
                why.c_str());
            continue;
        }
        refuseAttributes = !real;
        const std::string file = (real ? folder : dir) + "/a.dcx";
        std::string refused;
        if (real) {
            EXPECT_FALSE(fixtures::keepsAttributes(folder, refused)) << "ramfs keeps attributes";
        }
        writeFile(file, before);
        killedEdit(file, append);
        EXPECT_EQ(attributeOf(file), "");
        ASSERT_TRUE(exists(qxembed::journalName(file)));
        qxembed::recoverFile(file, nullptr);
        EXPECT_EQ(readFile(file), before);
        // A file of two names would be found through one of them only: an
        // edit of it is refused before anything is written.
        const std::string other = file + ".link";
        ASSERT_EQ(::link(file.c_str(), other.c_str()), 0);
        try {
            qxembed::JournaledEdit edit(file, append.kind, 0, 1, true, nullptr);
            ADD_FAILURE() << "a file of two names was edited";
        } catch (const qxembed::JournalError& e) {
            EXPECT_EQ(e.error, EMLINK);
            EXPECT_NE(std::string(e.what()).find("2 names (hard links)"), std::string::npos)
                << e.what();
        }
        EXPECT_EQ(readFile(file), before);
        EXPECT_FALSE(exists(qxembed::journalName(file)));
        ASSERT_EQ(::unlink(other.c_str()), 0);
        EXPECT_EQ(journaled(file, append), 0);
        EXPECT_NE(readFile(file), before);
        EXPECT_FALSE(exists(qxembed::journalName(file)));
    }
    refuseAttributes = false;
    if (mounted) ::umount(folder.c_str());
}

}  // namespace
