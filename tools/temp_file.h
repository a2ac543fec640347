// temp_file.h - a file written under a temporary name beside its target and
// renamed onto it when done, so that a failure leaves no half-written file.
// SIGINT, SIGTERM, SIGHUP and SIGPIPE remove it; one that a SIGKILL left is
// removed by the next TempFile of the same target.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <memory>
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

class TempFile;

// Every file the tool writes, by one mechanism: an output by name, written
// under a temporary name beside it (or, for "-", in the temporary folder)
// and made the output by commit(): renamed onto the name, or copied to
// standard output. Without commit() the temporary file is removed; signals
// remove it too, and one that a SIGKILL left is removed by the next output
// of the same name. A name that is a symbolic link is the file it names, so
// the link stays and that file is replaced.
class OutputFile {
  public:
    // Throws std::runtime_error naming the output when it cannot be made.
    explicit OutputFile(const std::string& name);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // The output as given ("-" for standard output).
    const std::string& name() const { return name_; }
    // The name to write it under, for libraries that open files by name.
    const std::string& path() const;
    // The file as a stream, opened for writing on the first call; commit()
    // closes it.
    FILE* stream();
    // Closes the stream (a failed write or close throws, with the system's
    // reason), and makes the file the output; throws std::runtime_error.
    void commit();

  private:
    std::string name_;
    std::unique_ptr<TempFile> temp_;
    FILE* stream_ = nullptr;
};

}  // namespace qxtool
