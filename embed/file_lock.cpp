// file_lock.cpp - the readers' and editors' advisory locks, and the table of
// those this process holds (file_lock.h).

// Files beyond 2 GiB in 32-bit builds too.
#define _FILE_OFFSET_BITS 64
#include "embed/file_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qxembed {

struct HeldFile {
    uint64_t device = 0, inode = 0;
    LockMode mode = LockMode::Shared;
    Fd fd;               // the descriptor that holds the lock; none: the journal's
    uint32_t users = 0;  // the locks of this process that stand on it
    std::vector<std::thread::id> threads;  // the thread that took each of them
    bool ended = false;  // the edit that holds it is over: no new lock stands on it
};

namespace {

std::mutex tableMutex;
std::vector<HeldFile*> table;

// A child made by fork() holds none of its parent's locks: its copies of
// their descriptors are closed (the parent's locks stand on its own), and no
// lock of the child stands on the entries, which go as the child's FileLocks
// do. The table is kept still across the fork.
#ifndef __EMSCRIPTEN__
void beforeFork() {
    tableMutex.lock();
}
void afterForkInParent() {
    tableMutex.unlock();
}
void afterForkInChild() {
    for (HeldFile* h : table) {
        h->fd.reset();
        h->ended = true;
    }
    tableMutex.unlock();
}

void watchForks() {
    static const int registered = ::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
    (void)registered;
}
#else
// The WebAssembly build has no fork().
void watchForks() {}
#endif

// Tries at a file whose name keeps moving to another file, or whose
// interrupted edit cannot be rolled back because readers keep it locked.
constexpr int kMostAttempts = 200;

// An entry for the file that a lock of `mode` may stand on, its use counted;
// null when there is none. A read stands on any lock of the process; a lock
// taken as an edit does, only on another such lock.
HeldFile* useHeld(uint64_t device, uint64_t inode, LockMode mode) {
    std::lock_guard<std::mutex> guard(tableMutex);
    for (HeldFile* h : table)
        if (h->device == device && h->inode == inode && !h->ended &&
            (mode == LockMode::Shared || h->mode == LockMode::Exclusive)) {
            ++h->users;
            h->threads.push_back(std::this_thread::get_id());
            return h;
        }
    return nullptr;
}

HeldFile* addHeld(uint64_t device, uint64_t inode, LockMode mode, Fd fd) {
    watchForks();
    auto* h = new HeldFile;
    h->device = device;
    h->inode = inode;
    h->mode = mode;
    h->fd = std::move(fd);
    h->users = 1;
    h->threads.push_back(std::this_thread::get_id());
    std::lock_guard<std::mutex> guard(tableMutex);
    table.push_back(h);
    return h;
}

// Whether a shared lock on the file is held by this thread: by one of its
// calls, or kept across calls by a hold it began. A lock taken as an edit
// does would wait for it forever. Another thread's hold or call ends on its
// own, so an edit of this thread waits for it, as for another process's.
bool readingHere(uint64_t device, uint64_t inode) {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> guard(tableMutex);
    for (const HeldFile* h : table)
        if (h->device == device && h->inode == inode && !h->ended && h->mode == LockMode::Shared &&
            std::find(h->threads.begin(), h->threads.end(), self) != h->threads.end())
            return true;
    return false;
}

int lockFd(int fd, LockMode mode, bool wait) {
    return lockWaiting(fd, mode == LockMode::Shared ? LOCK_SH : LOCK_EX, wait);
}

// A pause before trying again, longer each time and different in each
// process, so that readers that all found an interrupted edit's journal do
// not keep taking turns at the lock that its rollback needs.
void backOff(int attempt) {
    const unsigned spread = unsigned(::getpid()) * 2654435761u + unsigned(attempt) * 40503u;
    const int most = attempt < 5 ? 1 << attempt : 32;
    std::this_thread::sleep_for(std::chrono::microseconds(500 + spread % (unsigned(most) * 1000)));
}

[[noreturn]] void fail(const std::string& what, int error) {
    throw JournalError(what + std::strerror(error), error);
}

}  // namespace

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        held_ = other.held_;
        editor_ = other.editor_;
        thread_ = other.thread_;
        other.held_ = nullptr;
    }
    return *this;
}

void FileLock::release() {
    if (!held_) return;
    HeldFile* h = held_;
    held_ = nullptr;
    {
        std::lock_guard<std::mutex> guard(tableMutex);
        if (editor_) h->ended = true;
        const auto mine = std::find(h->threads.begin(), h->threads.end(), thread_);
        if (mine != h->threads.end()) h->threads.erase(mine);
        if (--h->users > 0) return;
        for (size_t i = 0; i < table.size(); ++i)
            if (table[i] == h) {
                table.erase(table.begin() + std::ptrdiff_t(i));
                break;
            }
    }
    // Closing the descriptor lets the lock go.
    delete h;
}

FileLock FileLock::take(const std::string& path, LockMode mode, bool wait, bool required,
                        const RecoveryNotice& notice) {
    for (int attempt = 0;; ++attempt) {
        // Read-only and without waiting for a writer of a FIFO: any reader
        // may lock what it can read.
        Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!fd) {
            if (required) fail(path + ": ", errno);
            return FileLock();
        }
        struct stat held;
        const bool stated = ::fstat(fd.get(), &held) == 0;
        if (!stated || !S_ISREG(held.st_mode)) {
            const int e = stated ? EINVAL : errno;
            if (required) fail(path + ": ", e);
            return FileLock();
        }
        const uint64_t device = uint64_t(held.st_dev), inode = uint64_t(held.st_ino);
        if (HeldFile* h = useHeld(device, inode, mode)) return FileLock(h);
        // A lock taken as an edit does over this process's own reading hold
        // would wait for itself.
        if (mode == LockMode::Exclusive && readingHere(device, inode))
            fail(path + ": this thread is reading it: ", EDEADLK);
        if (lockFd(fd.get(), mode, wait) != 0) {
            const int e = errno;
            if (e == EWOULDBLOCK)
                fail(path + ": another process is " +
                         (mode == LockMode::Shared ? "editing" : "reading or editing") +
                         " it (qxpcx waits for it as long as --wait says, or not at all with "
                         "--no-wait): ",
                     e);
            // No flock on this file system: as without a lock.
            if (required) fail(path + ": cannot be locked: ", e);
            return FileLock();
        }
        // The lock is on the file that the name stands for once it is held:
        // compact puts a new file in the old one's place while others wait.
        struct stat named;
        const bool same = ::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
                          named.st_ino == held.st_ino;
        // With the lock held no edit is running, so a journal of the file (by
        // name or by its attribute) is an interrupted edit's: its rollback
        // needs the file unlocked.
        const bool interrupted = same && hasLeftoverJournal(path);
        if (same && !interrupted) return FileLock(addHeld(device, inode, mode, std::move(fd)));
        fd.reset();
        if (attempt == kMostAttempts)
            fail(path + ": " +
                     (same ? "an interrupted edit cannot be rolled back while others read it: "
                           : "keeps changing while it is locked: "),
                 EBUSY);
        if (interrupted) {
            recoverFile(path, notice);
            if (hasLeftoverJournal(path)) backOff(attempt);
        }
    }
}

FileLock FileLock::edit(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return FileLock();
    const uint64_t device = uint64_t(st.st_dev), inode = uint64_t(st.st_ino);
    if (HeldFile* h = useHeld(device, inode, LockMode::Exclusive)) return FileLock(h);
    FileLock lock(addHeld(device, inode, LockMode::Exclusive, Fd()));
    lock.editor_ = true;
    return lock;
}

bool heldForReading(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    return readingHere(uint64_t(st.st_dev), uint64_t(st.st_ino));
}

}  // namespace qxembed
