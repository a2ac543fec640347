// temp_file.h - a file written under a temporary name beside its target and
// renamed onto it when done, so that a failure leaves no half-written file.
// SIGINT, SIGTERM, SIGHUP and SIGPIPE remove it; one that a SIGKILL left is
// removed by the next TempFile of the same target.
#pragma once

#include <sys/types.h>

#include <string>

namespace qxtool {

struct SignalSlot;

// The process's file mode creation mask, read once; the first call is best
// made before threads start.
mode_t processUmask();

// While it lives, `path` (a temporary file of its owner's, such as a copy
// of standard input) is removed by the signals that remove a TempFile. The
// owner removes the file itself otherwise.
class SignalCleanup {
  public:
    explicit SignalCleanup(const std::string& path);
    ~SignalCleanup();
    SignalCleanup(const SignalCleanup&) = delete;
    SignalCleanup& operator=(const SignalCleanup&) = delete;

  private:
    SignalSlot* slot_ = nullptr;  // its entry in the signal handler's list
};

class TempFile {
  public:
    // Creates an empty file `target` + ".qxpcx-XXXXXX", locked while this
    // lives; throws std::runtime_error naming the target when it cannot. A
    // target that is a symbolic link is the file it names, so the link
    // stays and that file is replaced.
    explicit TempFile(const std::string& target);
    // Removes the file unless it was committed.
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return path_; }
    // Gives the file an ordinary new file's permissions (not mkstemp's 0600)
    // and renames it onto the target; throws std::runtime_error on failure.
    void commit();

  private:
    void release();

    std::string target_, path_;
    int fd_ = -1;
    SignalSlot* slot_ = nullptr;  // its entry in the signal handler's list
    bool committed_ = false;
};

}  // namespace qxtool
