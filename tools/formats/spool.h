// spool.h - named files for libraries and the module, which read by name:
// standard input (or a pipe, or a device) copied into a temporary file.
// Outputs are written through OutputFile (temp_file.h).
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

}  // namespace qxtool
