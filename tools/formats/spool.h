// spool.h - named files for libraries and the module, which read by name:
// standard input (or a pipe, or a device) copied into a temporary file.
// Outputs are written through OutputFile (temp_file.h).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/temp_file.h"

namespace qxtool {

// True for "-" and for names that are not regular files (pipes, /dev/stdin).
bool needsSpool(const std::string& name);

// An input by name: a regular file as it is; "-", a pipe or a device read
// into memory when it is a PCX or DCX file (the library reads it there), and
// copied into a temporary file otherwise, removed when this goes. Either is
// held to the input byte budget.
class InputSpool {
  public:
    // `pcxOnly`: the command reads PCX and DCX files alone, so an input of
    // another kind is kept as its first bytes, which say what it is, and
    // not copied (a pipe of anything else, or the zero device, is not read
    // to its end).
    explicit InputSpool(const std::string& name, bool pcxOnly = false);
    ~InputSpool();
    InputSpool(const InputSpool&) = delete;
    InputSpool& operator=(const InputSpool&) = delete;

    // The name to open: the input's own or the temporary file's; for an
    // input in memory, a temporary copy made at the first call.
    const std::string& path() const;
    const std::string& shownName() const { return shown_; }
    // The bytes of an input read into memory, or null.
    const std::vector<uint8_t>* memory() const { return memory_ ? &*memory_ : nullptr; }

  private:
    // Makes the temporary file from `prefix` and then the rest of `in`.
    void spoolToFile(int in, const std::vector<uint8_t>& prefix);

    std::string shown_;
    mutable std::string path_;
    std::unique_ptr<std::vector<uint8_t>> memory_;
    mutable std::once_flag copied_;  // memory's temporary copy
    mutable bool temporary_ = false;
    mutable std::unique_ptr<SignalCleanup> cleanup_;  // the copy, while it is there
};

}  // namespace qxtool
