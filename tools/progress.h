// progress.h - progress on standard error, only when it is a terminal and
// there is more than one step, and the lines that share the terminal with it.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

#include "tools/names.h"
#include "tools/options.h"

namespace qxtool {

namespace terminal {
// Held while anything is written to standard error, from any thread.
inline std::mutex lock;
// The progress line as drawn, while it stands on the terminal's last line
// with the cursor after it; empty otherwise.
inline std::string drawn;
}  // namespace terminal

// One line on standard error. A progress line being drawn is cleared first,
// so that the line starts at the left margin; the next step draws it again.
inline void tellLine(const std::string& line) {
    std::lock_guard<std::mutex> guard(terminal::lock);
    if (!terminal::drawn.empty()) {
        std::fprintf(stderr, "\r%*s\r", int(terminal::drawn.size()), "");
        terminal::drawn.clear();
    }
    std::fprintf(stderr, "%s\n", printable(line).c_str());
    std::fflush(stderr);
}

class Progress {
  public:
    Progress(const char* verb, size_t total)
        : verb_(verb),
          total_(total),
          shown_(total > 1 && verbosity == Verbosity::Normal && isatty(2)) {}
    ~Progress() {
        std::lock_guard<std::mutex> guard(terminal::lock);
        if (terminal::drawn.empty()) return;
        std::fputc('\n', stderr);
        terminal::drawn.clear();
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    // On any thread.
    void step(size_t done) {
        if (!shown_) return;
        std::lock_guard<std::mutex> guard(terminal::lock);
        terminal::drawn =
            std::string(verb_) + " " + std::to_string(done) + "/" + std::to_string(total_);
        std::fprintf(stderr, "\r%s", terminal::drawn.c_str());
        std::fflush(stderr);
    }

  private:
    const char* verb_;
    size_t total_;
    bool shown_;
};

}  // namespace qxtool
