// journal.cpp - the rollback journal of in-place page edits (journal.h).

// Files beyond 2 GiB in 32-bit builds too.
#define _FILE_OFFSET_BITS 64
#include "embed/journal.h"

#include "embed/directory_check.h"
#include "embed/folder_walk.h"
#include "embed/links.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
// The journal's name is kept on the file's inode as an extended attribute
// where the system has them (Linux); elsewhere it is found by name alone.
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#include <sys/xattr.h>
#define QXPCX_JOURNAL_ATTRIBUTE 1
#endif

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "dcx/directory.h"
#include "dcx/edit.h"

namespace qxembed {

namespace {

constexpr uint32_t kDirectoryBlock = qx::DCX_DIRECTORY_SIZE;

// The journal's header; every field little-endian, assembled byte by byte.
constexpr char kJournalMagic[8] = {'Q', 'X', 'P', 'C', 'X', 'J', 'N', 'L'};
constexpr uint32_t kJournalVersion = 1;
constexpr uint32_t kFlagCreated = 1;  // the edit created the file: rollback removes it
enum HeaderField : size_t {
    kVersionAt = 8,       // u32
    kFlagsAt = 12,        // u32
    kLengthAt = 16,       // u64, the file's length before the edit
    kDeviceAt = 24,       // u64, st_dev of the file
    kInodeAt = 32,        // u64, st_ino of the file
    kRangeCountAt = 40,   // u64
    kRecordsSizeAt = 48,  // u64, the bytes of the records after the header
    kRecordsSumAt = 56,   // u64, their checksum
    kHeaderSumAt = 64,    // u64, the checksum of the 64 bytes before it
    kHeaderSize = 72
};
// Each record: u64 offset, u64 length, then the old bytes.
constexpr size_t kRecordHead = 16;
constexpr size_t kCopyChunk = 1 << 16;
// A rollback's buffer: a chunk of the journal, and the file's bytes there.
constexpr size_t kRestoreBuffer = 2 * kCopyChunk;

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t le64(const uint8_t* p) {
    return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32;
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// FNV-1a, 64 bits: enough to tell a journal cut short from a complete one.
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;
uint64_t fnv(uint64_t sum, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) sum = (sum ^ p[i]) * 0x100000001b3ull;
    return sum;
}

// ---- Raw I/O that a signal handler may call ---------------------------------

// False when the file ends first (errno 0) or a read fails (errno).
bool preadAll(int fd, void* buffer, size_t count, uint64_t at) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        const ssize_t n = ::pread(fd, p, count, off_t(at));
        if (n < 0 && errno == EINTR) continue;
        // Short at the end of the file (errno 0), or failed (errno says why).
        if (n == 0) errno = 0;
        if (n <= 0) return false;
        p += n;
        count -= size_t(n);
        at += uint64_t(n);
    }
    return true;
}

bool pwriteAll(int fd, const void* buffer, size_t count, uint64_t at) {
    auto* p = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
        const ssize_t n = ::pwrite(fd, p, count, off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        p += n;
        count -= size_t(n);
        at += uint64_t(n);
    }
    return true;
}

bool syncFile(int fd) {
    while (::fsync(fd) != 0)
        if (errno != EINTR) return false;
    return true;
}

enum class Restored { Done, Incomplete, OtherFile, Failed };

// Whether a journal's header is whole: written last, it makes the journal
// valid.
bool headerWhole(const uint8_t* header) {
    return std::memcmp(header, kJournalMagic, sizeof kJournalMagic) == 0 &&
           le32(header + kVersionAt) == kJournalVersion &&
           le64(header + kHeaderSumAt) == fnv(kFnvBasis, header, kHeaderSumAt);
}

// Whether the journal with this header is of `file` (the same inode).
bool headerIsOf(const uint8_t* header, const struct stat& file) {
    return uint64_t(file.st_dev) == le64(header + kDeviceAt) &&
           uint64_t(file.st_ino) == le64(header + kInodeAt);
}

// Whether the records of the journal open as `journal`, whose header is
// whole, are all there as the header's checksum says; errno is left set
// when a read failed.
bool recordsWhole(int journal, const uint8_t* header, uint8_t* buffer) {
    const uint64_t recordsSize = le64(header + kRecordsSizeAt);
    uint64_t sum = kFnvBasis;
    for (uint64_t at = 0; at < recordsSize;) {
        const size_t n = size_t(recordsSize - at < kCopyChunk ? recordsSize - at : kCopyChunk);
        if (!preadAll(journal, buffer, n, kHeaderSize + at)) return false;
        sum = fnv(sum, buffer, n);
        at += n;
    }
    return sum == le64(header + kRecordsSumAt);
}

// Puts the old bytes that journal `journal` holds back into `file`, cuts the
// file to its old length and syncs it. Only the bytes that differ are
// written, and the file is cut only when its length differs, so that the
// rollback of an edit that changed nothing leaves the file's times alone.
// With `verify`, first checks that the journal is complete and belongs to
// `file`. `created` tells whether the edit had created the file. Uses only
// calls that a signal handler may make, with `buffer` of kRestoreBuffer
// bytes.
Restored restore(int file, int journal, bool verify, uint8_t* buffer, bool& created) {
    // A journal that cannot be read is not one cut short: it stays.
    uint8_t header[kHeaderSize];
    if (!preadAll(journal, header, kHeaderSize, 0))
        return errno ? Restored::Failed : Restored::Incomplete;
    if (!headerWhole(header)) return Restored::Incomplete;
    const uint64_t length = le64(header + kLengthAt);
    const uint64_t ranges = le64(header + kRangeCountAt);
    const uint64_t recordsSize = le64(header + kRecordsSizeAt);
    created = (le32(header + kFlagsAt) & kFlagCreated) != 0;

    if (verify) {
        struct stat st;
        if (::fstat(file, &st) != 0) return Restored::Failed;
        if (!headerIsOf(header, st)) return Restored::OtherFile;
        errno = 0;
        if (!recordsWhole(journal, header, buffer))
            return errno ? Restored::Failed : Restored::Incomplete;
    }

    uint64_t at = kHeaderSize;
    const uint64_t end = kHeaderSize + recordsSize;
    for (uint64_t r = 0; r < ranges; ++r) {
        uint8_t head[kRecordHead];
        if (end - at < kRecordHead || !preadAll(journal, head, kRecordHead, at))
            return Restored::Failed;
        at += kRecordHead;
        uint64_t offset = le64(head);
        uint64_t left = le64(head + 8);
        if (left > end - at || offset > length || left > length - offset) return Restored::Failed;
        while (left > 0) {
            const size_t n = size_t(left < kCopyChunk ? left : kCopyChunk);
            if (!preadAll(journal, buffer, n, at)) return Restored::Failed;
            // The file's bytes there: a read that fails or ends early is
            // written over all the same.
            uint8_t* now = buffer + kCopyChunk;
            const bool same = preadAll(file, now, n, offset) && std::memcmp(now, buffer, n) == 0;
            if (!same && !pwriteAll(file, buffer, n, offset)) return Restored::Failed;
            at += n;
            offset += n;
            left -= n;
        }
    }
    struct stat now;
    if (::fstat(file, &now) != 0) return Restored::Failed;
    if (uint64_t(now.st_size) != length && ::ftruncate(file, off_t(length)) != 0)
        return Restored::Failed;
    if (!syncFile(file)) return Restored::Failed;
    return Restored::Done;
}

// ---- The journal's name on the file's inode ---------------------------------

// A journal is named after the file's name, but a hard link gives the file
// other names, and so other journal names. The inode carries the journal's
// absolute name in an attribute while the edit runs, so that whatever name
// the file is opened by, its journal is found. The journal's header names
// the inode, so an attribute that a copy took over (cp -a) or that outlived
// its journal is recognised as stale.

// What a file's attribute said.
enum class Attribute { Absent, Present, Failed };

#ifdef QXPCX_JOURNAL_ATTRIBUTE
constexpr char kAttribute[] = "user.qxpcx.journal";

bool attributesRefused(int error) {
    return error == ENOTSUP || error == EOPNOTSUPP;
}
#endif

// The journal that the attribute of the file open as `fd` names (or of the
// file `path` when fd is -1). Absent too where the file system refuses
// attributes; Failed, with errno, when it cannot be read otherwise.
Attribute readAttribute(int fd, const std::string& path, std::string& journal) {
#ifdef QXPCX_JOURNAL_ATTRIBUTE
    auto get = [&](void* value, size_t size) {
        return fd >= 0 ? ::fgetxattr(fd, kAttribute, value, size)
                       : ::getxattr(path.c_str(), kAttribute, value, size);
    };
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = get(nullptr, 0);
        if (size < 0) break;
        std::vector<char> value(size_t(size) + 1);
        const ssize_t n = get(value.data(), value.size());
        if (n < 0 && errno == ERANGE) continue;  // it grew meanwhile
        if (n < 0) break;
        journal.assign(value.data(), size_t(n));
        return journal.empty() ? Attribute::Absent : Attribute::Present;
    }
    return errno == ENODATA || attributesRefused(errno) ? Attribute::Absent : Attribute::Failed;
#else
    (void)fd;
    (void)path;
    (void)journal;
    return Attribute::Absent;
#endif
}

// Names `journal` in the attribute of the file open as `fd`: 1 when set, 0
// when the file system refuses attributes, -1 with errno on failure.
int setAttribute(int fd, const std::string& journal) {
#ifdef QXPCX_JOURNAL_ATTRIBUTE
    if (::fsetxattr(fd, kAttribute, journal.data(), journal.size(), 0) == 0) return 1;
    return attributesRefused(errno) ? 0 : -1;
#else
    (void)fd;
    (void)journal;
    return 0;
#endif
}

// Removes the attribute; one system call, which a signal handler may make.
// One left behind is harmless: it names a journal that is gone or is not
// of this file.
void removeAttribute(int fd) {
#ifdef QXPCX_JOURNAL_ATTRIBUTE
    const int saved = errno;
    ::fremovexattr(fd, kAttribute);
    errno = saved;
#else
    (void)fd;
#endif
}

// ---- Whether a journal can be trusted -----------------------------------------
//
// Anyone who may write in the folder may put something at a journal's name,
// and anyone who may write the file may name a journal in its attribute.
// What is there is taken for a journal only when it is one that an edit of
// the file could have made: a regular file, not a symbolic link, owned by
// the file's owner, by root or by the user of this process (who may write
// the file, or it could not roll it back), and writable by no one else. The
// checks are made on the descriptor, opened without following a link and
// without waiting for a FIFO's writer. Anything else is left as it is.

// What the thing at a name is, in words, for a refusal.
std::string kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

// Why the journal whose status is `j` is not one an edit of the file whose
// status is `file` (null: of a file no longer there) could have made; empty
// when it is.
std::string distrust(const struct stat& j, const struct stat* file) {
    if (!S_ISREG(j.st_mode)) return kindOf(j.st_mode);
    if (j.st_uid != 0 && j.st_uid != ::geteuid() && (!file || j.st_uid != file->st_uid))
        return "a file of user " + std::to_string(j.st_uid) + ", who owns neither the file nor " +
               "this process";
    if (j.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(j.st_mode & 07777));
        return std::string("a file others may write (mode ") + mode + ")";
    }
    return {};
}

// Opens the journal at `journal` of the file whose status is `file` (null:
// no longer there) with `access` (O_RDWR or O_RDONLY), for trusted use
// only. Returns no descriptor with errno ENOENT when nothing is at the name,
// with `refused` saying what is there when it is not to be trusted, or with
// errno for another failure.
Fd openJournal(const std::string& journal, const struct stat* file, int access,
               std::string& refused) {
    refused.clear();
    Fd fd(::open(journal.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat j;
    if (!fd) {
        const int e = errno;
        // A symbolic link, a folder opened for writing, a socket.
        if ((e == ELOOP || e == EISDIR || e == ENXIO || e == EWOULDBLOCK) &&
            ::lstat(journal.c_str(), &j) == 0)
            refused = kindOf(j.st_mode);
        errno = e;
        return Fd();
    }
    if (::fstat(fd.get(), &j) != 0) return Fd();
    refused = distrust(j, file);
    if (!refused.empty()) return Fd();
    return fd;
}

// Whether the thing at a journal's name was said to be refused before in
// this process, and is still the same (its device, inode and change time):
// every reading call of a file looks at its journal's name, and a command
// or a program makes many of them.
bool toldBefore(const std::string& journal, const std::string& refused) {
    struct stat st {};
    ::lstat(journal.c_str(), &st);
    const std::string key = journal + '\n' + refused + '\n' + std::to_string(st.st_dev) + ' ' +
                            std::to_string(st.st_ino) + ' ' + std::to_string(st.st_ctim.tv_sec) +
                            ' ' + std::to_string(st.st_ctim.tv_nsec);
    static std::mutex mutex;
    static auto* told = new std::set<std::string>;  // kept to the end, for threads still telling
    const std::lock_guard<std::mutex> guard(mutex);
    return !told->insert(key).second;
}

// Says that the thing at a journal's name was left alone, and why: once for
// as long as it stays there unchanged.
void tellRefused(const RecoveryNotice& notice, const std::string& journal,
                 const std::string& refused) {
    if (notice && !toldBefore(journal, refused))
        notice(journal + ": " + refused + " is at the journal's name; it is not taken for a " +
               "journal, and is left as it is");
}

std::string fileOfJournal(const std::string& journal);

// What a journal found through the attribute is to the file `file`.
enum class Leftover { None, CutShort, OtherFile, Own };

// Reads only the journal's header, taking no lock. A journal there that this
// process may not read, or that cannot be read, may be the file's own: the
// recovery that follows says why it cannot roll it back.
Leftover peekJournal(const std::string& journal, const struct stat& file) {
    std::string refused;
    const Fd fd = openJournal(journal, &file, O_RDONLY, refused);
    struct stat there;
    if (!fd) {
        if (errno != EACCES || !refused.empty() || ::lstat(journal.c_str(), &there) != 0)
            return Leftover::None;
        // Only its owner reads it. It is another file's when the name it is
        // named after stands for another file (a copy took the attribute).
        const std::string original = fileOfJournal(journal);
        struct stat o;
        if (!original.empty() && ::stat(original.c_str(), &o) == 0 &&
            (o.st_dev != file.st_dev || o.st_ino != file.st_ino))
            return Leftover::OtherFile;
        return Leftover::Own;
    }
    uint8_t header[kHeaderSize];
    if (!preadAll(fd.get(), header, kHeaderSize, 0))
        return errno ? Leftover::Own : Leftover::CutShort;
    if (!headerWhole(header)) return Leftover::CutShort;
    return headerIsOf(header, file) ? Leftover::Own : Leftover::OtherFile;
}

// ---- Signals and claims -------------------------------------------------------

constexpr int kGuarded[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kGuardedCount = sizeof kGuarded / sizeof kGuarded[0];

sigset_t guardedSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kGuarded) sigaddset(&set, sig);
    return set;
}

// Keeps the guarded signals off this thread while it finishes an edit, so
// that a handler does not end the process half way through a commit.
class SignalsHeld {
  public:
    SignalsHeld() {
        const sigset_t set = guardedSet();
        ::pthread_sigmask(SIG_BLOCK, &set, &before_);
    }
    ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

  private:
    sigset_t before_;
};

std::string reason(int error) {
    return std::strerror(error);
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

#ifdef QXPCX_JOURNAL_ATTRIBUTE
// The journal's name for the attribute: absolute, so that a command run
// from any folder finds it. Empty when the folder cannot be resolved.
std::string absoluteJournal(const std::string& target, int folderFd) {
    // The folder the edit holds, not whatever its name stands for now.
    const std::string held = "/proc/self/fd/" + std::to_string(folderFd);
    char* folder = ::realpath(held.c_str(), nullptr);
    if (!folder) return {};
    std::string path = folder;
    std::free(folder);
    if (path.empty() || path.back() != '/') path += '/';
    const size_t slash = target.find_last_of('/');
    return path + journalName(slash == std::string::npos ? target : target.substr(slash + 1));
}
#endif

// Whether two names are of one file.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat x, y;
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
}

bool sameFile(int fd, const std::string& name) {
    struct stat x, y;
    return ::fstat(fd, &x) == 0 && ::stat(name.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
}

// The name of the file whose journal `journal` is named after.
std::string fileOfJournal(const std::string& journal) {
    const std::string suffix = journalName("");
    if (journal.size() <= suffix.size() ||
        journal.compare(journal.size() - suffix.size(), suffix.size(), suffix) != 0)
        return {};
    return journal.substr(0, journal.size() - suffix.size());
}

// The claims of this process's edits, by device and inode. Never freed:
// a thread may still let a claim go as the process exits.
struct Claims {
    std::mutex mutex;
    std::condition_variable freed;
    struct Claim {
        uint64_t device, inode;
        std::thread::id thread;  // the thread whose edit holds it
    };
    std::vector<Claim> held;
};
Claims& claims();

// The edits a signal's handler undoes: a fixed table that the handler reads
// without a lock. A handler counts itself in a slot while it looks at it,
// and an edit that leaves its slot waits until no handler is there.
constexpr size_t kGuardSlots = 64;
std::atomic<JournaledEdit*> guardedEdits[kGuardSlots];
std::atomic<int> slotReaders[kGuardSlots];
// What handled each guarded signal before the guard was installed.
struct sigaction previousActions[kGuardedCount];

// A child made by fork() has no claims and no edits of its parent's: their
// descriptors' locks are the parent's. The claims are kept still across it.
[[maybe_unused]] void beforeFork() {
    claims().mutex.lock();
}
[[maybe_unused]] void afterForkInParent() {
    claims().mutex.unlock();
}
[[maybe_unused]] void afterForkInChild() {
    claims().held.clear();
    for (auto& slot : guardedEdits) slot.store(nullptr);
    claims().mutex.unlock();
}

Claims& claims() {
    static Claims* table = [] {
        auto* made = new Claims;
#ifndef __EMSCRIPTEN__  // the WebAssembly build has no fork()
        ::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
#endif
        return made;
    }();
    return *table;
}

// Opens `target` (in the folder of the descriptor `folder`, or AT_FDCWD)
// for reading and writing, claims it in this process and
// locks it, making sure the lock is on the file that the name stands for
// once it is held: an editor that created the file and failed removes it
// while others wait for its lock. Creates the file when `create` is set and
// it is missing. Returns no descriptor and sets errno on failure;
// EWOULDBLOCK when `wait` is false and another editor holds it.
Fd openLocked(int folder, const std::string& target, bool wait, bool create, bool& created,
              FileClaim& claim) {
    for (;;) {
        created = false;
        Fd fd(::openat(folder, target.c_str(), O_RDWR | O_CLOEXEC));
        if (!fd && errno == ENOENT && create) {
            fd.reset(::openat(folder, target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (!fd && errno == EEXIST) continue;
            created = fd.valid();
        }
        if (!fd) return Fd();
        struct stat held, named;
        if (::fstat(fd.get(), &held) != 0) return Fd();
        switch (claim.take(uint64_t(held.st_dev), uint64_t(held.st_ino), wait)) {
            case FileClaim::Taken::Yes:
                break;
            case FileClaim::Taken::Busy:
                errno = EWOULDBLOCK;
                return Fd();
            case FileClaim::Taken::ByThisThread:
                errno = EDEADLK;
                return Fd();
        }
        if (lockWaiting(fd.get(), LOCK_EX, wait) != 0) {
            const int e = errno;
            claim.release();
            errno = e;
            return Fd();
        }
        const bool present = ::fstatat(folder, target.c_str(), &named, 0) == 0;
        if (present && held.st_dev == named.st_dev && held.st_ino == named.st_ino) return fd;
        claim.release();
        if (!present && !create) {
            errno = ENOENT;
            return Fd();
        }
    }
}

void syncFolder(const std::string& path) {
    const Fd fd(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) syncFile(fd.get());
}

// ---- Journals kept by inode ---------------------------------------------------
//
// A complete journal at a name that no longer stands for its file (the file
// was removed or renamed, and another may stand there now) still belongs to
// the file's other names, whose attribute names it. It is never deleted but
// moved aside, in the same folder, to a name made of the file's device and
// inode; a lookup that finds the journal the attribute names gone, or of
// another file, then tries that name too.

// The journal name, in the folder of `beside`, of the file `device`/`inode`.
std::string inodeJournal(const std::string& beside, uint64_t device, uint64_t inode) {
    return folderOf(beside) + "/.qxpcx-journal-" + std::to_string(device) + "-" +
           std::to_string(inode);
}

// The name a journal kept by inode was made under, without its folder, is
// kept on it as an attribute: only a file whose own attribute names that
// journal takes it for its own, not another file that got the same inode
// number after every name of the first was removed.
#ifdef QXPCX_JOURNAL_ATTRIBUTE
std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr char kKeptAttribute[] = "user.qxpcx.kept";
#endif

void markKept(int jfd, const std::string& journal) {
#ifdef QXPCX_JOURNAL_ATTRIBUTE
    const std::string base = baseName(journal);
    ::fsetxattr(jfd, kKeptAttribute, base.data(), base.size(), 0);
#else
    (void)jfd;
    (void)journal;
#endif
}

// Whether the journal kept as `kept` was made under the name `named` has.
bool keptAs(const std::string& kept, const std::string& named) {
#ifdef QXPCX_JOURNAL_ATTRIBUTE
    char value[PATH_MAX];
    const ssize_t n = ::getxattr(kept.c_str(), kKeptAttribute, value, sizeof value);
    return n > 0 && std::string(value, size_t(n)) == baseName(named);
#else
    (void)kept;
    (void)named;
    return false;
#endif
}

// Whether the journal open as `jfd` is complete; `header` gets its header.
// Throws JournalError when it cannot be read: it may be, and it stays.
bool journalComplete(int jfd, const std::string& journal, uint8_t (&header)[kHeaderSize]) {
    errno = 0;
    bool complete = preadAll(jfd, header, kHeaderSize, 0) && headerWhole(header);
    if (complete) {
        std::vector<uint8_t> buffer(kCopyChunk);
        complete = recordsWhole(jfd, header, buffer.data());
    }
    if (!complete && errno != 0)
        throw JournalError(journal + ": the journal of an interrupted edit cannot be read (it " +
                               "stays): " + reason(errno),
                           errno);
    return complete;
}

// Moves the complete journal `journal`, open as `jfd` with this header, aside to the name of
// the inode its header records, and syncs the folder. Returns that name.
// Throws JournalError when it cannot be moved (the journal stays).
std::string setAside(int jfd, const std::string& journal, const uint8_t* header) {
    const std::string aside =
        inodeJournal(journal, le64(header + kDeviceAt), le64(header + kInodeAt));
    markKept(jfd, journal);
    auto fail = [&](int e) {
        throw JournalError(journal + ": the journal of an interrupted edit of another file " +
                               "cannot be kept as " + aside + ": " + reason(e),
                           e);
    };
    // A link, not a rename: one already there is never replaced. A crash
    // after the link leaves this journal under both names.
    const bool linked = ::link(journal.c_str(), aside.c_str()) == 0;
    if (!linked) {
        const int e = errno;
        if (e != EEXIST || !sameFile(jfd, aside)) fail(e);
    }
    if (::unlink(journal.c_str()) != 0) {
        const int e = errno;
        if (linked) ::unlink(aside.c_str());
        fail(e);
    }
    syncFolder(journal);
    return aside;
}

// Rolls back the journal beside `target`, whose file is open as `file` and
// locked. A journal of that name that is cut short or of another file is
// removed. Returns false when there is no journal or another process holds
// it.
bool rollBackByName(int file, int folder, const std::string& target, const std::string& journal,
                    const RecoveryNotice& notice) {
    struct stat fileStat;
    if (::fstat(file, &fileStat) != 0) throw JournalError(target + ": " + reason(errno), errno);
    std::string refused;
    const Fd jfd = openJournal(journal, &fileStat, O_RDWR, refused);
    if (!refused.empty()) {
        tellRefused(notice, journal, refused);
        return false;
    }
    if (!jfd) {
        if (errno == ENOENT) return false;
        throw JournalError(
            journal + ": the journal of an interrupted edit cannot be opened: " + reason(errno),
            errno);
    }
    if (::flock(jfd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    std::vector<uint8_t> buffer(kRestoreBuffer);
    bool created = false;
    const Restored r = restore(file, jfd.get(), true, buffer.data(), created);
    if (r == Restored::Failed) {
        const int e = errno;
        throw JournalError(target + ": an interrupted edit cannot be rolled back: " + reason(e), e);
    }
    if (r == Restored::OtherFile) {
        uint8_t header[kHeaderSize];
        if (journalComplete(jfd.get(), journal, header)) {
            const std::string aside = setAside(jfd.get(), journal, header);
            if (notice)
                notice(target + ": the journal of an interrupted edit of another file that had " +
                       "this name is kept as " + aside);
            return true;
        }
    }
    if (r == Restored::Done && created) ::unlink(target.c_str());
    // A journal that stays after its rollback would undo whatever is done to
    // the file next, the next time it is found: nothing more happens.
    if (::unlink(journal.c_str()) != 0 && errno != ENOENT && r == Restored::Done) {
        const int e = errno;
        throw JournalError(
            journal + ": rolled back, but the journal cannot be removed: " + reason(e), e);
    }
    if (folder >= 0) syncFile(folder);
    if (notice) {
        switch (r) {
            case Restored::Done:
                notice(target +
                       ": rolled back an interrupted edit; the file is as it was before it" +
                       (created ? " (it did not exist, and is removed)" : ""));
                break;
            case Restored::Incomplete:
                notice(target + ": removed the incomplete journal of an interrupted edit, which " +
                       "had not yet changed the file");
                break;
            default:
                notice(target + ": removed a journal that belongs to another file of that name");
                break;
        }
    }
    return true;
}

// Opens and locks the journal `journal` of an interrupted edit of `target`:
// none when there is none, or when another file's edit holds it (writing it;
// this file's lock is ours); an error for any other failure. Reading it is
// enough, but some file systems (NFS) lock only what is open for writing.
Fd openHeldJournal(const std::string& journal, int file, const std::string& target,
                   const RecoveryNotice& notice) {
    struct stat fileStat;
    if (::fstat(file, &fileStat) != 0) throw JournalError(target + ": " + reason(errno), errno);
    std::string refused;
    Fd jfd = openJournal(journal, &fileStat, O_RDWR, refused);
    if (!jfd && refused.empty() && (errno == EACCES || errno == EROFS))
        jfd = openJournal(journal, &fileStat, O_RDONLY, refused);
    if (!refused.empty()) {
        tellRefused(notice, journal, refused);
        return Fd();
    }
    if (!jfd) {
        if (errno == ENOENT || errno == ENOTDIR) return Fd();
        throw JournalError(journal + ": the journal of an interrupted edit of " + target +
                               " cannot be opened: " + reason(errno),
                           errno);
    }
    if (::flock(jfd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        if (e == EWOULDBLOCK) return Fd();
        throw JournalError(journal + ": the journal of an interrupted edit of " + target +
                               " cannot be locked: " + reason(e),
                           e);
    }
    return jfd;
}

// Rolls back the journal `journal` that the attribute of the file open as
// `file` (and locked) names: one made through another of the file's names.
// It is rolled back only when it is complete and of this very file, and
// removed then, or when it is cut short and its own name still stands for
// this file. Otherwise it is left to its file: one held by another process,
// of another file (the attribute came with a copy), or cut short by an edit
// of a file this one is no longer sure to be. One that is gone (the edit
// committed and died before it removed the attribute, or the journal was
// deleted by hand) leaves nothing to do.
void rollBackNamed(int file, const std::string& target, const std::string& journal,
                   const RecoveryNotice& notice) {
    const Fd jfd = openHeldJournal(journal, file, target, notice);
    if (!jfd) return;
    std::vector<uint8_t> buffer(kRestoreBuffer);
    bool created = false;
    const Restored r = restore(file, jfd.get(), true, buffer.data(), created);
    if (r == Restored::Failed) {
        const int e = errno;
        throw JournalError(target + ": an interrupted edit cannot be rolled back: " + reason(e), e);
    }
    const std::string original = fileOfJournal(journal);
    const bool ours = r == Restored::Done ||
                      (r == Restored::Incomplete && !original.empty() && sameFile(file, original));
    if (!ours) return;
    // The edit created the file: every name it has here goes.
    if (r == Restored::Done && created) {
        if (!original.empty() && sameFile(file, original)) ::unlink(original.c_str());
        if (sameFile(file, target)) ::unlink(target.c_str());
    }
    if (sameFile(jfd.get(), journal) && ::unlink(journal.c_str()) != 0 && errno != ENOENT &&
        r == Restored::Done) {
        const int e = errno;
        throw JournalError(
            journal + ": rolled back, but the journal cannot be removed: " + reason(e), e);
    }
    syncFolder(journal);
    if (notice) {
        if (r == Restored::Done)
            notice(target + ": rolled back an interrupted edit made through " +
                   (original.empty() ? journal : original) + "; the file is as it was before it" +
                   (created ? " (it did not exist, and is removed)" : ""));
        else
            notice(target + ": removed the incomplete journal " + journal +
                   " of an interrupted edit, which had not yet changed the file");
    }
}

// Rolls back the journal kept by inode for the file open as `file` (and
// locked) in the folder of `named`, the journal its attribute names. Only a
// complete journal of this very file is rolled back and removed; anything
// else there is left alone.
void rollBackKept(int file, const std::string& target, const std::string& named,
                  const RecoveryNotice& notice) {
    struct stat st;
    if (::fstat(file, &st) != 0) return;
    const std::string aside = inodeJournal(named, uint64_t(st.st_dev), uint64_t(st.st_ino));
    if (!keptAs(aside, named)) return;
    const Fd jfd = openHeldJournal(aside, file, target, notice);
    if (!jfd) return;
    std::vector<uint8_t> buffer(kRestoreBuffer);
    bool created = false;
    const Restored r = restore(file, jfd.get(), true, buffer.data(), created);
    if (r != Restored::Done) {
        const int e = errno;
        if (r == Restored::Failed)
            throw JournalError(target + ": an interrupted edit cannot be rolled back: " + reason(e),
                               e);
        return;
    }
    if (created && sameFile(file, target)) ::unlink(target.c_str());
    if (::unlink(aside.c_str()) != 0 && errno != ENOENT) {
        const int e = errno;
        throw JournalError(aside + ": rolled back, but the journal cannot be removed: " + reason(e),
                           e);
    }
    syncFolder(aside);
    if (notice)
        notice(target + ": rolled back an interrupted edit kept as " + aside +
               "; the file is as it was before it" +
               (created ? " (it did not exist, and is removed)" : ""));
}

// Rolls back whatever an interrupted edit of the file open as `file` (and
// locked) left: the journal its attribute names, then the one beside
// `target` by name. The attribute goes with them.
void rollBackLeftovers(int file, int folder, const std::string& target, const std::string& journal,
                       const RecoveryNotice& notice) {
    std::string named;
    const Attribute a = readAttribute(file, {}, named);
    if (a == Attribute::Failed)
        throw JournalError(
            target + ": the name of its journal cannot be read from it: " + reason(errno), errno);
    // When the journal the attribute names is gone or another file's, it may
    // have been kept by inode since its name was taken from this file.
    struct stat st;
    const bool keptMayBe = a == Attribute::Present &&
                           (::fstat(file, &st) != 0 || peekJournal(named, st) != Leftover::Own);
    if (a == Attribute::Present && !sameFile(named, journal))
        rollBackNamed(file, target, named, notice);
    rollBackByName(file, folder, target, journal, notice);
    if (keptMayBe) rollBackKept(file, target, named, notice);
    if (a == Attribute::Present) removeAttribute(file);
}

// Whether the attribute of `target` names a complete journal of it: a
// reader's cheap look, without a lock, before it rolls anything back.
bool namedLeftover(const std::string& target) {
    std::string named;
    struct stat st;
    if (readAttribute(-1, target, named) != Attribute::Present || ::stat(target.c_str(), &st) != 0)
        return false;
    if (peekJournal(named, st) == Leftover::Own) return true;
    const std::string kept = inodeJournal(named, uint64_t(st.st_dev), uint64_t(st.st_ino));
    return keptAs(kept, named) && peekJournal(kept, st) == Leftover::Own;
}

// Whether something at the journal's name beside `target` looks, by its
// name's status, like a journal of the file to roll back (a refusal says
// otherwise); the journal's own descriptor is checked again when it is used.
bool journalBeside(const std::string& target, const std::string& journal, std::string& refused) {
    refused.clear();
    struct stat j, file;
    if (::lstat(journal.c_str(), &j) != 0) return false;
    const bool present = ::stat(target.c_str(), &file) == 0;
    refused = distrust(j, present ? &file : nullptr);
    return refused.empty();
}

}  // namespace

JournalError::JournalError(const std::string& what, int e) : std::runtime_error(what), error(e) {}

namespace {
std::atomic<int32_t> waitMilliseconds{-1};
}  // namespace

void setWaitLimit(int32_t milliseconds) {
    waitMilliseconds.store(milliseconds < 0 ? -1 : milliseconds);
}

int32_t waitLimit() {
    return waitMilliseconds.load();
}

int lockWaiting(int fd, int op, bool wait) {
    const int32_t limit = wait ? waitLimit() : 0;
    int r;
    if (limit < 0) {
        do {
            r = ::flock(fd, op);
        } while (r != 0 && errno == EINTR);
        return r;
    }
    // flock has no timeout: tried without blocking, a little longer apart
    // each time, until the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
    for (int pause = 1;; pause = pause < 50 ? pause * 2 : 50) {
        r = ::flock(fd, op | LOCK_NB);
        if (r == 0 || (errno != EWOULDBLOCK && errno != EINTR)) return r;
        if (std::chrono::steady_clock::now() >= deadline) {
            errno = EWOULDBLOCK;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
}

FileClaim::FileClaim(FileClaim&& other) noexcept
    : held_(std::exchange(other.held_, false)), device_(other.device_), inode_(other.inode_) {}

FileClaim& FileClaim::operator=(FileClaim&& other) noexcept {
    if (this != &other) {
        release();
        held_ = std::exchange(other.held_, false);
        device_ = other.device_;
        inode_ = other.inode_;
    }
    return *this;
}

FileClaim::Taken FileClaim::take(uint64_t device, uint64_t inode, bool wait) {
    release();
    Claims& table = claims();
    std::unique_lock<std::mutex> guard(table.mutex);
    auto holder = [&]() -> const Claims::Claim* {
        for (const Claims::Claim& c : table.held)
            if (c.device == device && c.inode == inode) return &c;
        return nullptr;
    };
    if (const Claims::Claim* c = holder()) {
        // An edit of this thread's own would wait for itself forever.
        if (c->thread == std::this_thread::get_id()) return Taken::ByThisThread;
        if (!wait) return Taken::Busy;
        const int32_t limit = waitLimit();
        if (limit < 0)
            table.freed.wait(guard, [&] { return holder() == nullptr; });
        else if (!table.freed.wait_for(guard, std::chrono::milliseconds(limit),
                                       [&] { return holder() == nullptr; }))
            return Taken::Busy;
    }
    table.held.push_back({device, inode, std::this_thread::get_id()});
    held_ = true;
    device_ = device;
    inode_ = inode;
    return Taken::Yes;
}

void FileClaim::release() noexcept {
    if (!held_) return;
    held_ = false;
    Claims& table = claims();
    {
        std::lock_guard<std::mutex> guard(table.mutex);
        for (auto at = table.held.begin(); at != table.held.end(); ++at)
            if (at->device == device_ && at->inode == inode_) {
                table.held.erase(at);
                break;
            }
    }
    table.freed.notify_all();
}

std::vector<ByteRange> editRanges(const std::vector<uint8_t>& head, uint64_t size, EditKind kind,
                                  int32_t pageNumber, uint32_t saves) {
    // The directory as the module reads it: a short file's bytes, then zeros.
    uint8_t block[qx::DCX_DIRECTORY_SIZE] = {};
    if (!head.empty()) std::memcpy(block, head.data(), std::min<size_t>(head.size(), sizeof block));
    const qx::DcxDirectory dir(block);
    // The module's offsets are of 32 bits: a larger file is as long as it
    // reaches.
    const uint32_t size32 = size > UINT32_MAX ? UINT32_MAX : uint32_t(size);
    const qx::DcxReach reach =
        kind == EditKind::Delete
            ? qx::dcxRemovalReach(size32)
            : qx::dcxEntriesReach(dir, size32, pageNumber, kind == EditKind::Replace,
                                  kind == EditKind::Insert, saves);
    switch (reach) {
        case qx::DcxReach::Nothing:
            return {};
        case qx::DcxReach::Directory:
            return {{0, size < kDirectoryBlock ? size : kDirectoryBlock}};
        case qx::DcxReach::WholeFile:
            break;
    }
    return {{0, size}};
}

std::string journalName(const std::string& target) {
    return target + "-journal";
}

std::string resolveTarget(const std::string& name) {
    // A folder on the way that is such a link is refused as the name is.
    const std::string refused = untrustedLinkOnTheWay(name);
    if (!refused.empty()) throw JournalError(refusedLinkWords(refused), EACCES);
    std::string path = name;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        if (!linkMayBeFollowed(path, st)) throw JournalError(refusedLinkWords(path), EACCES);
        std::vector<char> link(size_t(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n <= 0 || size_t(n) >= link.size()) return path;
        const std::string to(link.data(), size_t(n));
        path = to[0] == '/' || path.find('/') == std::string::npos
                   ? to
                   : path.substr(0, path.find_last_of('/') + 1) + to;
    }
    return path;
}

bool hasLeftoverJournal(const std::string& name) {
    const std::string target = resolveTarget(name);
    std::string refused;
    return journalBeside(target, journalName(target), refused) || namedLeftover(target);
}

void recoverFile(const std::string& name, const RecoveryNotice& notice) {
    const std::string target = resolveTarget(name);
    const std::string journal = journalName(target);
    std::string refused;
    const bool byName = journalBeside(target, journal, refused);
    if (!refused.empty()) tellRefused(notice, journal, refused);
    // A reader that may not write the file is not stopped by an attribute
    // that names nothing to roll back; one that names what is not to be
    // trusted is said.
    if (!byName && !namedLeftover(target)) {
        std::string named, why;
        struct stat st;
        if (readAttribute(-1, target, named) == Attribute::Present &&
            ::stat(target.c_str(), &st) == 0) {
            const Fd fd = openJournal(named, &st, O_RDONLY, why);
            if (!why.empty()) tellRefused(notice, named, why);
        }
        return;
    }
    bool created = false;
    FileClaim claim;
    const Fd file = openLocked(AT_FDCWD, target, /*wait=*/false, /*create=*/false, created, claim);
    if (!file) {
        // An edit is running: it owns the journal.
        if (errno == EWOULDBLOCK || errno == EDEADLK) return;
        if (errno == ENOENT) {
            if (!byName) return;
            // No file has this name now. A journal cut short had not changed
            // its file; a complete one is kept for the file's other names.
            std::string refused;
            const Fd jfd = openJournal(journal, nullptr, O_RDWR, refused);
            if (!refused.empty()) tellRefused(notice, journal, refused);
            if (!jfd || ::flock(jfd.get(), LOCK_EX | LOCK_NB) != 0) return;
            uint8_t header[kHeaderSize];
            if (journalComplete(jfd.get(), journal, header)) {
                const std::string aside = setAside(jfd.get(), journal, header);
                if (notice)
                    notice(target + ": the journal of an interrupted edit of a file that is no " +
                           "longer at this name is kept as " + aside);
                return;
            }
            ::unlink(journal.c_str());
            syncFolder(journal);
            if (notice) notice(target + ": removed the journal of a file that is no longer there");
            return;
        }
        throw JournalError(target + ": an interrupted edit cannot be rolled back: " + reason(errno),
                           errno);
    }
    const Fd folder(::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    rollBackLeftovers(file.get(), folder.get(), target, journal, notice);
}

// ---- Signals ------------------------------------------------------------------

void installSignalGuard() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (size_t i = 0; i < kGuardedCount; ++i) {
            struct sigaction action {};
            action.sa_sigaction = JournaledEdit::onSignal;
            action.sa_flags = SA_SIGINFO;
            // One guarded signal at a time runs the handler.
            action.sa_mask = guardedSet();
            sigaction(kGuarded[i], &action, &previousActions[i]);
            // A signal the caller ignores stays ignored (nohup).
            if (!(previousActions[i].sa_flags & SA_SIGINFO) &&
                previousActions[i].sa_handler == SIG_IGN)
                sigaction(kGuarded[i], &previousActions[i], nullptr);
        }
    });
}

void JournaledEdit::onSignal(int sig, siginfo_t* info, void* context) {
    const int saved = errno;
    size_t which = 0;
    while (which + 1 < kGuardedCount && kGuarded[which] != sig) ++which;
    const struct sigaction& before = previousActions[which];
    const bool function = (before.sa_flags & SA_SIGINFO) != 0 ||
                          (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN);
    // Where the process ends by the signal, its edits are rolled back now;
    // where the host's function handles it, each edit's own thread rolls it
    // back, as the module may be writing the file at this moment.
    for (size_t i = 0; i < kGuardSlots; ++i) {
        slotReaders[i].fetch_add(1);
        if (JournaledEdit* edit = guardedEdits[i].load()) edit->signalled(!function);
        slotReaders[i].fetch_sub(1);
    }
    errno = saved;
    if (!function) {
        sigaction(sig, &before, nullptr);
        ::raise(sig);
        return;
    }
    if (before.sa_flags & SA_SIGINFO)
        before.sa_sigaction(sig, info, context);
    else
        before.sa_handler(sig);
}

void JournaledEdit::signalled(bool fatal) noexcept {
    int s = state_.load();
    if (!fatal) {
        while ((s == kIdle || s == kEditing || s == kJournaling) &&
               !state_.compare_exchange_weak(s, kUndoAsked)) {
        }
        return;
    }
    while ((s == kIdle || s == kEditing || s == kJournaling || s == kUndoAsked) &&
           !state_.compare_exchange_weak(s, kBusy)) {
    }
    if (s == kEditing || (s == kUndoAsked && journaled_.load())) {
        restoreNow();
    } else if (s == kIdle || s == kJournaling || s == kUndoAsked) {
        // The file is untouched; the journal is not made or not complete.
        if (journalMade_.load()) ::unlinkat(folder_.get(), journalBase_.c_str(), 0);
        if (attributed_.load()) removeAttribute(file_.get());
        if (created_) ::unlinkat(folder_.get(), targetBase_.c_str(), 0);
    } else {
        return;
    }
    if (folder_) ::fsync(folder_.get());
}

bool JournaledEdit::restoreNow() noexcept {
    bool created = false;
    if (restore(file_.get(), journalFile_.get(), false, signalBuffer_.data(), created) !=
        Restored::Done)
        return false;
    if (created) ::unlinkat(folder_.get(), targetBase_.c_str(), 0);
    // A journal that stays keeps its attribute: any name finds it.
    const bool removed = ::unlinkat(folder_.get(), journalBase_.c_str(), 0) == 0 || errno == ENOENT;
    if (removed && attributed_.load()) removeAttribute(file_.get());
    return true;
}

void JournaledEdit::finish() {
    state_.store(kDone);
    if (slot_ >= 0) {
        guardedEdits[slot_].store(nullptr);
        // A handler that found this edit in its slot is done with it first.
        while (slotReaders[slot_].load() != 0) std::this_thread::yield();
        slot_ = -1;
    }
    journalFile_.reset();
    file_.reset();
    folder_.reset();
    claim_.release();
}

// ---- The edit -----------------------------------------------------------------

JournaledEdit::JournaledEdit(const std::string& name, EditKind kind, int32_t pageNumber,
                             uint32_t saves, bool wait, const RecoveryNotice& notice,
                             bool journalNow)
    : target_(resolveTarget(name)), journal_(journalName(target_)), signalBuffer_(kRestoreBuffer) {
    auto fail = [](const std::string& what, int e) { throw JournalError(what + reason(e), e); };
    // The folder is opened a name at a time, and the file and its journal
    // in it by their own names only: a folder on the way swapped for a link
    // after the links were looked at is not followed (root's edit went into
    // the file of the same name in the folder the link named).
    {
        std::string refused;
        folder_.reset(openFolderByNames(folderOf(target_), refused));
        if (!refused.empty()) throw JournalError(refusedLinkWords(refused), EACCES);
    }
    if (!folder_) fail(folderOf(target_) + ": ", errno);
    {
        const size_t slash = target_.find_last_of('/');
        targetBase_ = slash == std::string::npos ? target_ : target_.substr(slash + 1);
        if (targetBase_.empty()) targetBase_ = ".";
        journalBase_ = journalName(targetBase_);
    }
#ifdef QXPCX_JOURNAL_ATTRIBUTE
    const std::string absolute = absoluteJournal(target_, folder_.get());
    if (absolute.empty()) fail(folderOf(target_) + ": ", errno);
#else
    const std::string absolute;
#endif
    file_ = openLocked(folder_.get(), targetBase_, wait, /*create=*/kind != EditKind::Delete,
                       created_, claim_);
    if (!file_) {
        if (errno == EWOULDBLOCK)
            fail(target_ +
                     ": another process is reading or editing it (qxpcx waits for it as long as "
                     "--wait says, or not at all with --no-wait): ",
                 errno);
        if (errno == EDEADLK) fail(target_ + ": this thread's own edit of it is running: ", EBUSY);
        fail(target_ + ": ", errno);
    }
    rollBackLeftovers(file_.get(), folder_.get(), target_, journal_, notice);

    struct stat st;
    if (::fstat(file_.get(), &st) != 0) fail(target_ + ": ", errno);
    // An edit in place rewrites a file's own bytes: a device, a FIFO or a
    // socket at the name is left alone, and no journal is made beside it.
    if (!S_ISREG(st.st_mode))
        throw JournalError(target_ + ": not a regular file, and it is not edited", EINVAL);
    // A save into a file that another user made in a shared sticky folder
    // would give her what it saves: an append, insert or replace there is
    // the create of a new file that found her file at its name (the kernel's
    // protected_regular, whatever the setting). A delete adds nothing.
    if (kind != EditKind::Delete && !created_ && !fileMayBeReplaced(target_, st))
        throw JournalError(target_ +
                               ": a file that another user made in a shared folder (sticky, "
                               "writable by all) is not saved into",
                           EACCES);
    const uint64_t size = uint64_t(st.st_size);
    std::vector<uint8_t> head(size < kDirectoryBlock ? size_t(size) : kDirectoryBlock);
    if (!head.empty() && !preadAll(file_.get(), head.data(), head.size(), 0))
        fail(target_ + ": cannot be read: ", errno ? errno : EIO);
    // The module writes the directory it reads: one that is damaged would
    // have its terminator or its entries written over page data.
    const std::string damage = directoryDamage(head, size);
    if (!damage.empty())
        throw DamagedDirectory(target_ + ": the DCX directory is damaged, and the file is not " +
                               "edited: " + damage);
    ranges_ = editRanges(head, size, kind, pageNumber, saves);
    size_ = size;
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
    // The module and the checks reach the file through the descriptor the
    // edit holds, whatever its name stands for by then.
    through_ = "/proc/self/fd/" + std::to_string(file_.get());
    struct stat reached;
    if (::stat(through_.c_str(), &reached) != 0 || reached.st_dev != st.st_dev ||
        reached.st_ino != st.st_ino)
        through_ = target_;
#else
    through_ = target_;
#endif
    absolute_ = absolute;

    // From here a signal removes the file if this edit made it, and the
    // journal once there is one; once the journal is synced, it rolls the
    // edit back.
    for (size_t i = 0; i < kGuardSlots && slot_ < 0; ++i) {
        JournaledEdit* none = nullptr;
        if (guardedEdits[i].compare_exchange_strong(none, this)) slot_ = int(i);
    }
    if (journalNow) writeJournal();
}

void JournaledEdit::writeJournal() {
    if (journaled_.load()) return;
    int idle = kIdle;
    if (!state_.compare_exchange_strong(idle, kJournaling)) {
        // Undone by a signal before it wrote anything, or ended.
        if (idle == kUndoAsked) rollback();
        throw JournalError(target_ + ": the edit is undone before it began: " + reason(ECANCELED),
                           ECANCELED);
    }
    const std::string& absolute = absolute_;
    const std::vector<ByteRange>& ranges = ranges_;
    const uint64_t size = size_;
    auto abandon = [this](const std::string& what, int e) {
        const SignalsHeld held;
        int s = state_.load();
        while ((s == kJournaling || s == kUndoAsked) && !state_.compare_exchange_weak(s, kBusy)) {
        }
        if (s == kJournaling || s == kUndoAsked) {
            if (journalMade_.load()) ::unlinkat(folder_.get(), journalBase_.c_str(), 0);
            if (attributed_.load()) removeAttribute(file_.get());
            if (created_) ::unlinkat(folder_.get(), targetBase_.c_str(), 0);
        }
        finish();
        throw JournalError(what + reason(e), e);
    };
    // The file's owner and names, as the lock has kept them since the edit began.
    struct stat st;
    if (::fstat(file_.get(), &st) != 0) abandon(target_ + ": ", errno);

    // The journal is a new file of its own: never one that was at its name
    // (another user's, a link to another file, a FIFO), which is left as it
    // is. Only its owner may read or write it, and that is the file's owner,
    // who alone (with root) is trusted to have made it.
    {
        const SignalsHeld held;  // made and known as made at once
        journalFile_.reset(::openat(folder_.get(), journalBase_.c_str(),
                                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                    S_IRUSR | S_IWUSR));
        journalMade_.store(journalFile_.valid());
    }
    if (!journalFile_) {
        const int e = errno;
        struct stat there;
        if (e == EEXIST &&
            ::fstatat(folder_.get(), journalBase_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
            std::string what = distrust(there, &st);
            if (what.empty()) what = "a journal held by another process";
            abandon(journal_ + ": " + what + " is at the journal's name; it is left as it is, " +
                        "and the file is not edited: ",
                    e);
        }
        abandon(journal_ + ": the journal cannot be made: ", e);
    }
    if (::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0) &&
        ::fchown(journalFile_.get(), st.st_uid, st.st_gid) != 0)
        abandon(journal_ + ": the journal cannot be given the file's owner: ", errno);
    if (::flock(journalFile_.get(), LOCK_EX) != 0) abandon(journal_ + ": ", errno);
    // The file names its journal before the journal can be valid, and that
    // is on disk first: a complete journal is then found through any name of
    // the file. Where the file system refuses attributes, only by this one.
    switch (setAttribute(file_.get(), absolute)) {
        case 1:
            attributed_.store(true);
            if (!syncFile(file_.get())) abandon(target_ + ": cannot be synced: ", errno);
            break;
        case 0:
            // Then the journal is found by this name alone: an edit through
            // another name of the file after a crash would not find it.
            if (st.st_nlink > 1)
                abandon(target_ + ": the file has " + std::to_string(st.st_nlink) +
                            " names (hard links), and its file system keeps no user attributes "
                            "to find its journal through the others; the file is not edited: ",
                        EMLINK);
            break;
        default:
            abandon(target_ + ": the name of its journal cannot be kept on it: ", errno);
    }

    std::vector<uint8_t> buffer(kCopyChunk);
    uint64_t sum = kFnvBasis;
    uint64_t at = kHeaderSize;
    for (const ByteRange& r : ranges) {
        uint8_t record[kRecordHead];
        put64(record, r.offset);
        put64(record + 8, r.length);
        if (!pwriteAll(journalFile_.get(), record, kRecordHead, at))
            abandon(journal_ + ": the journal cannot be written: ", errno);
        sum = fnv(sum, record, kRecordHead);
        at += kRecordHead;
        for (uint64_t done = 0; done < r.length;) {
            const size_t n =
                size_t(r.length - done < kCopyChunk ? r.length - done : uint64_t(kCopyChunk));
            if (!preadAll(file_.get(), buffer.data(), n, r.offset + done))
                abandon(target_ + ": cannot be read: ", errno ? errno : EIO);
            if (!pwriteAll(journalFile_.get(), buffer.data(), n, at))
                abandon(journal_ + ": the journal cannot be written: ", errno);
            sum = fnv(sum, buffer.data(), n);
            at += n;
            done += n;
        }
        journalBytes_ += r.length;
    }
    uint8_t header[kHeaderSize] = {};
    std::memcpy(header, kJournalMagic, sizeof kJournalMagic);
    put32(header + kVersionAt, kJournalVersion);
    put32(header + kFlagsAt, created_ ? kFlagCreated : 0);
    put64(header + kLengthAt, size);
    put64(header + kDeviceAt, uint64_t(st.st_dev));
    put64(header + kInodeAt, uint64_t(st.st_ino));
    put64(header + kRangeCountAt, ranges.size());
    put64(header + kRecordsSizeAt, at - kHeaderSize);
    put64(header + kRecordsSumAt, sum);
    put64(header + kHeaderSumAt, fnv(kFnvBasis, header, kHeaderSumAt));
    if (!pwriteAll(journalFile_.get(), header, kHeaderSize, 0))
        abandon(journal_ + ": the journal cannot be written: ", errno);
    // The journal and its name are on disk before the module writes a byte.
    if (!syncFile(journalFile_.get()))
        abandon(journal_ + ": the journal cannot be synced: ", errno);
    if (!syncFile(folder_.get())) abandon(folderOf(target_) + ": cannot be synced: ", errno);
    journaled_.store(true);
    int journaling = kJournaling;
    if (!state_.compare_exchange_strong(journaling, kEditing))
        abandon(target_ + ": the edit is undone before it began: ", ECANCELED);
}

JournaledEdit::~JournaledEdit() {
    if (state_.load() != kDone) {
        try {
            rollback();
        } catch (...) {
            // The journal stays; the next command on the file rolls it back.
        }
    }
}

void JournaledEdit::commit() {
    if (state_.load() == kDone) return;
    const SignalsHeld held;
    int s = kEditing;
    if (!state_.compare_exchange_strong(s, kBusy)) {
        if (s == kIdle && state_.compare_exchange_strong(s, kBusy)) {
            // Nothing was written: the file stays as it is (made empty, when
            // the edit made it).
            if (created_) syncFile(folder_.get());
            finish();
            return;
        }
        if (s != kUndoAsked) return;  // a handler is ending the process with it
        rollback();
        throw JournalError(target_ + ": the edit was undone by a signal before it was done",
                           ECANCELED);
    }
    if (!syncFile(file_.get())) {
        const int e = errno;
        state_.store(kEditing);
        rollback();
        throw JournalError(target_ + ": cannot be synced: " + reason(e), e);
    }
    // The edit is done once the journal's name is gone from the folder; the
    // attribute, which then names nothing, goes after it. A journal that
    // cannot go would undo the edit later, after whatever came next: the
    // edit is undone now.
    if (::unlinkat(folder_.get(), journalBase_.c_str(), 0) != 0 && errno != ENOENT) {
        const int e = errno;
        state_.store(kEditing);
        rollback();
        throw JournalError(
            target_ + ": the edit is undone, as its journal cannot be removed: " + reason(e), e);
    }
    syncFile(folder_.get());
    if (attributed_.load()) removeAttribute(file_.get());
    finish();
}

void JournaledEdit::rollback() {
    const SignalsHeld held;
    int s = state_.load();
    while ((s == kIdle || s == kEditing || s == kUndoAsked) &&
           !state_.compare_exchange_weak(s, kBusy)) {
    }
    // Done already, or a handler is ending the process with it.
    if (s != kIdle && s != kEditing && s != kUndoAsked) return;
    if (!journaled_.load()) {
        // Nothing was written: only a file the edit made goes.
        if (created_) {
            ::unlinkat(folder_.get(), targetBase_.c_str(), 0);
            syncFile(folder_.get());
        }
        finish();
        return;
    }
    const bool restored = restoreNow();
    const int e = errno;
    syncFile(folder_.get());
    finish();
    if (!restored)
        throw JournalError(target_ + ": the edit cannot be rolled back (the journal " + journal_ +
                               " stays, for the next command): " + reason(e),
                           e);
}

}  // namespace qxembed
