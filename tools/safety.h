// safety.h - what keeps the tool's commands from losing a file: recovery of
// an edit that was interrupted, the refusal to write over an input, and the
// system's reason for a failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "embed/qxpcx_embed.h"

namespace qxtool {

// An edit of a file in place through the embedding library's journal:
// locked, journaled and, unless committed, rolled back when it ends.
class Edit {
  public:
    // Waits for another editor unless `wait` is false. Throws Failure with
    // the journal's reason when the edit cannot begin.
    Edit(const std::string& file, qxpcx_edit_kind kind, int32_t page, uint32_t saves, bool wait);
    ~Edit() { qxpcx_edit_free(edit_); }
    Edit(const Edit&) = delete;
    Edit& operator=(const Edit&) = delete;

    qxpcx_edit* get() const { return edit_; }
    // Syncs the file and deletes the journal. Throws Failure.
    void commit();

  private:
    qxpcx_edit* edit_ = nullptr;
};

// The embedding library's lock on a file (qxpcx_hold_begin), let go as it
// goes: shared, the lock its reading calls take, so that an edit in progress
// is waited for and none begins meanwhile; exclusive, the edits' own.
class Hold {
  public:
    // Throws Failure with the library's reason when the lock cannot be had;
    // a shared hold of a missing file holds nothing (the read then says why).
    Hold(const std::string& file, bool exclusive);
    // A shared hold had at once, or null when another process edits the
    // file (QXPCX_E_BUSY). Throws Failure as the constructor does.
    static std::unique_ptr<Hold> sharedAtOnce(const std::string& file);
    ~Hold() { qxpcx_hold_end(hold_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

  private:
    Hold() = default;
    qxpcx_hold* hold_ = nullptr;
};

// Rolls back an interrupted edit of `file` (a journal beside it, or one its
// attribute names, that no running edit holds), saying so on standard error. Never waits for a
// running edit. Throws Failure when the rollback is needed and impossible.
void recoverInterrupted(const std::string& file);

// What to run for a DCX file whose directory is damaged: "qxpcx repair
// FILE -o NEW.dcx ...", for the refusals of edits and for check.
std::string repairHint(const std::string& file);

// The file an edit of `file` changes: its symbolic links followed.
std::string editTarget(const std::string& file);

// Throws Usage when `output` names the same file as `input` (through links
// too): a command must not write over what it reads.
void refuseOverInput(const std::string& command, const std::string& input,
                     const std::string& output);
// The same against every one of `outputs`, the input looked at once.
void refuseOverInput(const std::string& command, const std::string& input,
                     const std::vector<std::string>& outputs);

// Makes the folder `-d DIR` names, and the folders above it that are
// missing; an existing folder is fine. A failure shows when a file is made
// in it.
void makeFolders(const std::string& dir);

// The operating system's reason for the kernel's last failed file call on
// this thread ("No space left on device"), or empty.
std::string kernelReason();
// Forgets it, before the calls whose failure is to be explained.
void clearKernelReason();

}  // namespace qxtool
