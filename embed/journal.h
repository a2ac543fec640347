// journal.h - page edits of a DCX file made in place, safe against a crash
// (POSIX hosts).
//
// Before the module overwrites a byte of the file, the old contents of every
// range the edit will overwrite, and the file's length, are on disk in a
// rollback journal beside it, `NAME-journal`, in the same folder. The edit
// then runs on the file itself, so its mode, owner, ACLs and hard links stay
// as they are; a symbolic link is followed to the file it names, and the
// journal goes beside that file.
//
//   1. An exclusive advisory lock (flock) on the file: one editor at a time.
//      The embedding library's readers hold the shared lock while they read.
//   2. A journal left by an edit that never finished is rolled back.
//   3. The file's extended attribute `user.qxpcx.journal` is set to the
//      journal's absolute name and synced; then the journal is written, and
//      synced together with its folder.
//   4. The module edits the file.
//   5. Commit: the file is synced, the journal deleted and the folder synced,
//      then the attribute removed.
//      Rollback (a failure, a signal where the host asked for the guard
//      below, or the next command after a crash, through any name of the
//      file): the old bytes that differ are written back, the file is cut
//      to its old length when it has another (or removed when the edit
//      created it), synced, and the journal and the attribute deleted.
//
// The library's edits make the journal (steps 3 and 4) only once their
// first write is about to run: an edit refused before then (a delete from
// a PCX file, a page the file lacks, a picture refused) writes nothing at
// all, so that the file keeps its times and the open handles of it stay
// valid.
//
// A journal is valid only when complete: its header carries a checksum of
// everything in it, and a journal cut short by a crash is one written before
// the file was touched, so it is simply deleted.
//
// Every edit's state is its own JournaledEdit. Edits of different files run
// at once from threads; edits of one file (by device and inode) wait for one
// another in the process, and for other processes through the flock.
//
// The file's other names (hard links) have journal names of their own: the
// attribute, on the inode, is how a command through any of them finds the
// journal. It is removed after the journal, at the commit or the rollback.
// The journal's header names the file's device and inode, so an attribute
// that outlived its journal, or that a copy took over (cp -a), names nothing
// to roll back and is dropped; the other file's journal is left alone. Where
// the file system refuses user attributes (ENOTSUP), and on systems other
// than Linux, the journal is found by the name it was made through only.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "embed/fd.h"

namespace qxembed {

// A failure of the journal's own work, with the system's error number (0
// when there is none) for the message.
// An edit undone before it was done (a signal asked for its rollback) fails
// with error ECANCELED.
struct JournalError : std::runtime_error {
    JournalError(const std::string& what, int error);
    int error;
};

// An edit refused before anything is written: the file's DCX directory is
// damaged (directory_check.h), and the module would write over page data.
struct DamagedDirectory : JournalError {
    explicit DamagedDirectory(const std::string& what) : JournalError(what, 0) {}
};

// The kinds of edit, for working out what each overwrites.
enum class EditKind { Append, Insert, Replace, Delete };

// A byte range of the file as it was before the edit.
struct ByteRange {
    uint64_t offset;
    uint64_t length;
};

// The ranges of a file of `size` bytes that an edit of `saves` saves of
// `kind` from page `pageNumber` (or deletes) can overwrite, from the file's
// first 4100 bytes (`head`, shorter when the file is), as the directory's
// own plan of those saves says (dcxEntriesReach): the directory block
// [0, 4100) cut to the file, or the whole file when a save grows the
// directory area. Everything an edit writes past the old end goes when the
// file is cut back to its length.
std::vector<ByteRange> editRanges(const std::vector<uint8_t>& head, uint64_t size, EditKind kind,
                                  int32_t pageNumber, uint32_t saves);

// The journal's name beside `target`.
std::string journalName(const std::string& target);

// `name` with every symbolic link followed: the file that an edit changes.
// A missing file's folder is resolved and its name kept. Throws
// JournalError (EACCES) for a link that another user made in a shared
// sticky folder (embed/links.h).
std::string resolveTarget(const std::string& name);

// Whether an interrupted edit of `name` (links followed) left a journal: one
// beside it by name, or a complete one of this file that its attribute
// names.
bool hasLeftoverJournal(const std::string& name);

// What recovery did, to be told on standard error; empty when nothing.
using RecoveryNotice = std::function<void(const std::string&)>;

// Finishes the rollback of an interrupted edit of `name`, when a journal is
// beside it and no editor holds the file. Never waits: a reader calls it and
// goes on when an edit is running. Throws JournalError only when a journal
// is there and cannot be rolled back.
void recoverFile(const std::string& name, const RecoveryNotice& notice);

// How long a lock that another process or thread holds on a file is
// waited for: milliseconds, 0 not at all, negative (the default) for as long
// as it takes. One setting for the process, the host's (qxpcx_set_wait).
void setWaitLimit(int32_t milliseconds);
int32_t waitLimit();

// flock(fd, op) that waits, when `wait` is set, no longer than the limit
// (then fails with EWOULDBLOCK), and retries what a signal interrupts.
int lockWaiting(int fd, int op, bool wait);

// Installs handlers of SIGINT, SIGTERM and SIGHUP that undo every edit in
// progress in the process, once; a signal the process ignores stays
// ignored. Where the signal's handler before was the default (the process
// ends), the edits are rolled back in the handler, which then ends the
// process by the signal. Where it was the host's own function, which may
// return, the edits are marked undone and that function is called: each is
// rolled back by its own thread at its next call (a save that was running
// when the signal came, its commit, or its end), which then fails with
// ECANCELED; a process that ends first leaves the journal to the next
// command. Without this call the library handles no signal.
void installSignalGuard();

// This process's claim on a file for an edit, by device and inode: one
// edit of a file at a time among the process's threads (flock's own
// exclusion, on file systems that emulate it with record locks, holds
// between processes only). Let go as it goes.
class FileClaim {
  public:
    FileClaim() = default;
    ~FileClaim() { release(); }
    FileClaim(FileClaim&& other) noexcept;
    FileClaim& operator=(FileClaim&& other) noexcept;
    FileClaim(const FileClaim&) = delete;
    FileClaim& operator=(const FileClaim&) = delete;
    // Claims the file, waiting for another thread's claim unless `wait` is
    // false (Busy); never for a claim of this thread's (ByThisThread).
    enum class Taken { Yes, Busy, ByThisThread };
    Taken take(uint64_t device, uint64_t inode, bool wait);
    void release() noexcept;

  private:
    bool held_ = false;
    uint64_t device_ = 0, inode_ = 0;
};

// One edit of a file in place, from the lock to the commit or the rollback.
class JournaledEdit {
  public:
    // Locks the file (waiting for another editor unless `wait` is false),
    // rolls back a journal left behind, refuses a damaged DCX directory
    // (DamagedDirectory), works out the ranges the edit will
    // overwrite, and writes and syncs the journal, or with `journalNow`
    // false leaves that to writeJournal. A save into a missing file
    // creates it empty (it is removed on rollback); a delete needs the file.
    // Throws JournalError.
    JournaledEdit(const std::string& name, EditKind kind, int32_t pageNumber, uint32_t saves,
                  bool wait, const RecoveryNotice& notice, bool journalNow = true);
    // Rolls back unless committed.
    ~JournaledEdit();
    JournaledEdit(const JournaledEdit&) = delete;
    JournaledEdit& operator=(const JournaledEdit&) = delete;

    // The file to give the module: `name` with its links followed.
    const std::string& target() const { return target_; }
    // The name to reach the file's bytes by while the edit runs: one of the
    // descriptor the edit holds where the system has such names (another
    // file put at the name, or a folder on the way swapped, is not reached
    // through it), `target` otherwise.
    const std::string& through() const { return through_; }
    // How many bytes the journal keeps of the old file.
    uint64_t journalBytes() const { return journalBytes_; }
    // Whether a signal asked for the edit to be undone (installSignalGuard)
    // and it is not yet rolled back.
    bool undoAsked() const { return state_.load() == kUndoAsked; }
    // Writes and syncs the journal, before the first byte of the file is
    // written; once only. Until then the edit has written nothing: a refusal
    // decided before it leaves the file, its times included, as it was, and
    // the commit or rollback of such an edit writes nothing. Throws
    // JournalError (the edit is then ended); ECANCELED when a signal undid
    // the edit first.
    void writeJournal();
    // Syncs the file and deletes the journal. Throws JournalError; one with
    // ECANCELED, after the rollback, when a signal asked for it.
    void commit();
    // Puts the old file back and deletes the journal. Throws JournalError.
    void rollback();

  private:
    // Where the edit stands; a signal's handler and the edit's thread move
    // it by compare-and-swap, so that one of them finishes the edit.
    enum State : int { kIdle, kJournaling, kEditing, kBusy, kUndoAsked, kDone };
    static void onSignal(int sig, siginfo_t* info, void* context);
    void signalled(bool fatal) noexcept;
    // Restores the old bytes and removes the journal; signal-safe calls only.
    bool restoreNow() noexcept;
    void finish();  // marks the edit done and lets its guard slot go
    friend void installSignalGuard();

    std::string target_, journal_;
    std::string targetBase_, journalBase_;  // their names in folder_
    std::string through_;
    std::string absolute_;           // the journal's name for the file's attribute
    uint64_t size_ = 0;              // the file's length as the edit began
    std::vector<ByteRange> ranges_;  // what the journal keeps
    Fd file_, journalFile_, folder_;
    FileClaim claim_;  // this process's claim on the file, by device and inode
    uint64_t journalBytes_ = 0;
    bool created_ = false;                  // the edit created the file
    std::atomic<bool> attributed_{false};   // the file's attribute names the journal
    std::atomic<bool> journalMade_{false};  // this edit made the file at the journal's name
    std::atomic<bool> journaled_{false};    // the journal is complete and synced
    std::atomic<int> state_{kIdle};
    int slot_ = -1;                      // its place among the guarded edits, or -1
    std::vector<uint8_t> signalBuffer_;  // the copy buffer of a rollback in a handler
};

}  // namespace qxembed
