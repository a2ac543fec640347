// spool.cpp - temporary files for inputs and outputs given by name.
#include "tools/formats/spool.h"

#include "tools/budget.h"

#include "tools/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace qxtool {
namespace {

[[noreturn]] void fail(const std::string& name, const std::string& what) {
    throw std::runtime_error(name + ": " + what);
}

std::string tempFolder() {
    const char* t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

// A new file made by mkstemp from the pattern; returns its descriptor.
int makeTemp(std::string& pattern, const std::string& shown) {
    const int fd = ::mkstemp(&pattern[0]);
    if (fd < 0) fail(shown, std::string("cannot create a temporary file: ") + std::strerror(errno));
    return fd;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

// How a copy ended.
enum class Copy { Done, ReadFailed, WriteFailed, OverLimit };

// Copies everything from one descriptor to another, up to `limit` bytes
// (0: no limit); OverLimit when the input went past the limit (an endless
// one, such as the zero device). errno holds the reason of a failure.
Copy copyAll(int from, int to, uint64_t limit) {
    char buffer[1 << 16];
    uint64_t copied = 0;
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n == 0) return Copy::Done;
        if (n < 0) {
            if (errno == EINTR) continue;
            return Copy::ReadFailed;
        }
        copied += uint64_t(n);
        if (limit && copied > limit) return Copy::OverLimit;
        if (!writeAll(to, buffer, size_t(n))) return Copy::WriteFailed;
    }
}

}  // namespace

bool needsSpool(const std::string& name) {
    if (name == "-") return true;
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

InputSpool::InputSpool(const std::string& name) : shown_(name), path_(name) {
    if (!needsSpool(name)) return;
    if (name == "-") shown_ = "standard input";
    const int in = name == "-" ? STDIN_FILENO : ::open(name.c_str(), O_RDONLY);
    if (in < 0) fail(name, std::strerror(errno));
    std::string temp = tempFolder() + "/qxpcx-in-XXXXXX";
    const int fd = makeTemp(temp, shown_);
    // A signal while it is copied or read (a pipe that never ends, a long
    // export) removes the copy.
    cleanup_ = std::make_unique<SignalCleanup>(temp);
    const uint64_t limit = inputByteBudget();
    Copy copied = copyAll(in, fd, limit);
    int e = errno;
    if (in != STDIN_FILENO) ::close(in);
    if (::close(fd) != 0 && copied == Copy::Done) {
        copied = Copy::WriteFailed;
        e = errno;
    }
    if (copied != Copy::Done) {
        ::unlink(temp.c_str());
        if (copied == Copy::OverLimit)
            fail(shown_, "more than " + std::to_string(limit) +
                             " bytes, above what the pixel budget reads (--max-pixels N or "
                             "QXPCX_MAX_PIXELS; 0 for none)");
        // The input was read; its copy, which the module and libtiff read by
        // name, could not be kept.
        if (copied == Copy::WriteFailed)
            fail(shown_, "its temporary copy in " + tempFolder() +
                             " cannot be written: " + std::strerror(e));
        fail(shown_, std::string("cannot be read: ") + std::strerror(e));
    }
    path_ = temp;
    temporary_ = true;
}

InputSpool::~InputSpool() {
    if (temporary_) ::unlink(path_.c_str());
}

}  // namespace qxtool
