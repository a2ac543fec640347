// file_lock.h - the advisory locks that keep a reader of a file off an edit
// of it in progress: a reading call holds a shared lock (flock LOCK_SH) on
// the file for its length, an edit holds the exclusive one (LOCK_EX), so a
// reader sees the file as it was before an edit or as it is after it.
//
// flock locks belong to an open file, not to a process: a second lock taken
// by the process that holds the exclusive one would wait for itself. So the
// locks this process holds are kept in one table, by device and inode, and a
// read of a file this process already holds (an edit's own reads, a read
// between an edit's saves, a call inside another that holds the lock) takes
// no second lock.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "embed/journal.h"

namespace qxembed {

struct HeldFile;  // an entry of the table

// How a lock is taken.
enum class LockMode { Shared, Exclusive };

// A lock of this process on one file, or none: released as it goes.
class FileLock {
  public:
    FileLock() = default;
    ~FileLock() { release(); }
    FileLock(FileLock&& other) noexcept
        : held_(other.held_), editor_(other.editor_), thread_(other.thread_) {
        other.held_ = nullptr;
    }
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Locks `path` for reading or as an edit does, waiting for the other
    // mode's holders unless `wait` is false (then throws JournalError with
    // EWOULDBLOCK). A file this process holds already is not locked again.
    // Once the lock is held on the file the name stands for, a journal of it
    // (beside it, or named by its attribute) can only be an interrupted
    // edit's: the lock is let go, the edit rolled
    // back, and the lock taken again. A file that cannot be opened read-only,
    // that is not a regular file, or whose file system has no flock gets no
    // lock, and the read goes on as without one; `required` makes those
    // failures JournalErrors instead. Throws JournalError when the rollback
    // fails.
    static FileLock take(const std::string& path, LockMode mode, bool wait, bool required,
                         const RecoveryNotice& notice);

    // Records that this process holds the edits' exclusive lock on `path`
    // through a descriptor of its own (the journal's), so that reads of the
    // file in this process go on without waiting for it.
    static FileLock edit(const std::string& path);

    bool held() const { return held_ != nullptr; }
    void release();

  private:
    explicit FileLock(HeldFile* held) : held_(held), thread_(std::this_thread::get_id()) {}
    HeldFile* held_ = nullptr;
    bool editor_ = false;     // made by edit(): once let go, reads wait again
    std::thread::id thread_;  // the thread that took it
};

// Whether this thread holds a shared lock on `path` that a lock taken as an
// edit does would wait for forever: one of a hold it began and has not ended
// (qxpcx_hold_begin), or one of a call of this thread that is still running
// (an edit begun from a qxpcx_load_rows callback). Another thread's locks end
// on their own: an edit waits for them.
bool heldForReading(const std::string& path);

}  // namespace qxembed
