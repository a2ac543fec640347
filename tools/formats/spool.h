// spool.h - named files for libraries and the module, which read and write
// by name: standard input (or a pipe, or a device) copied into a temporary
// file, and an output written under a temporary name that becomes the file,
// or standard output, only when it is complete.
#pragma once

#include <memory>
#include <string>

#include "tools/temp_file.h"

namespace qxtool {

// True for "-" and for names that are not regular files (pipes, /dev/stdin).
bool needsSpool(const std::string& name);

// An input by name: a regular file as it is; "-", a pipe or a device copied
// into a temporary file, removed when this goes.
class InputSpool {
  public:
    explicit InputSpool(const std::string& name);
    ~InputSpool();
    InputSpool(const InputSpool&) = delete;
    InputSpool& operator=(const InputSpool&) = delete;

    // The name to open: the input's own or the temporary file's.
    const std::string& path() const { return path_; }
    const std::string& shownName() const { return shown_; }

  private:
    std::string shown_, path_;
    bool temporary_ = false;
    std::unique_ptr<SignalCleanup> cleanup_;  // the copy, while it is there
};

// An output by name: written to a temporary file beside it (or in the
// temporary folder for "-"), which commit() renames to the name, with the
// mode of an ordinary new file, or copies to standard output. Without
// commit() the temporary file is removed; see TempFile for signals and
// leftovers.
class OutputSpool {
  public:
    explicit OutputSpool(const std::string& name);
    ~OutputSpool();
    OutputSpool(const OutputSpool&) = delete;
    OutputSpool& operator=(const OutputSpool&) = delete;

    const std::string& path() const;
    void commit();

  private:
    std::string name_;
    std::unique_ptr<TempFile> temp_;
};

}  // namespace qxtool
