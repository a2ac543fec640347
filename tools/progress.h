// progress.h - progress on standard error, only when it is a terminal and
// there is more than one step.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdio>

#include "tools/options.h"

namespace qxtool {

class Progress {
  public:
    Progress(const char* verb, size_t total)
        : verb_(verb),
          total_(total),
          shown_(total > 1 && verbosity == Verbosity::Normal && isatty(2)) {}
    ~Progress() {
        if (shown_ && started_) std::fputc('\n', stderr);
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void step(size_t done) {
        if (!shown_) return;
        started_ = true;
        std::fprintf(stderr, "\r%s %zu/%zu", verb_, done, total_);
        std::fflush(stderr);
    }

  private:
    const char* verb_;
    size_t total_;
    bool shown_;
    bool started_ = false;
};

}  // namespace qxtool
