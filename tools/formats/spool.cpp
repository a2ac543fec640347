// spool.cpp - temporary files for inputs and outputs given by name.
#include "tools/formats/spool.h"

#include "tools/budget.h"

#include "tools/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "tools/formats/formats.h"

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

namespace {

// A PCX or DCX file's offsets are 32-bit.
constexpr uint64_t kMostPcxBytes = UINT32_MAX;
constexpr size_t kHeaderBytes = 128;  // a PCX page's header

[[noreturn]] void overLimit(const std::string& shown, uint64_t limit) {
    fail(shown, "more than " + std::to_string(limit) +
                    " bytes, above what the pixel budget reads (--max-pixels N or "
                    "QXPCX_MAX_PIXELS; 0 for none)");
}

}  // namespace

InputSpool::InputSpool(const std::string& name, bool pcxOnly) : shown_(name), path_(name) {
    if (!needsSpool(name)) return;
    if (name == "-") shown_ = "standard input";
    const int in = name == "-" ? STDIN_FILENO : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) fail(name, std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() {
            if (fd != STDIN_FILENO) ::close(fd);
        }
    } closer{in};
    const uint64_t limit = inputByteBudget();
    // The first bytes say the kind: a PCX or DCX file is kept in memory.
    std::vector<uint8_t> bytes(8);
    size_t have = 0;
    const auto readMore = [&]() -> ssize_t {
        for (;;) {
            const ssize_t n = ::read(in, bytes.data() + have, bytes.size() - have);
            if (n >= 0 || errno != EINTR) return n;
        }
    };
    while (have < 8) {
        const ssize_t n = readMore();
        if (n < 0) fail(shown_, std::string("cannot be read: ") + std::strerror(errno));
        if (n == 0) break;
        have += size_t(n);
    }
    bytes.resize(have);
    const FileType kind = fileKindOfBytes(bytes.data(), have);
    if (kind != FileType::Pcx && kind != FileType::Dcx) {
        if (pcxOnly) {
            // A header's worth, so that the reading of it names what the
            // input is as it would of the file.
            bytes.resize(kHeaderBytes);
            while (have < kHeaderBytes) {
                const ssize_t n = readMore();
                if (n < 0) fail(shown_, std::string("cannot be read: ") + std::strerror(errno));
                if (n == 0) break;
                have += size_t(n);
            }
            bytes.resize(have);
            memory_ = std::make_unique<std::vector<uint8_t>>(std::move(bytes));
        } else
            spoolToFile(in, bytes);
        return;
    }
    // Nothing past the largest position a file offset of the format holds
    // can be read as part of a page, whatever the budget: with none, that
    // is the bound.
    const uint64_t most = limit && limit < kMostPcxBytes ? limit : kMostPcxBytes;
    for (;;) {
        // Doubling, but never past one byte over the bound, which refuses.
        if (bytes.size() - have < (1u << 16)) {
            uint64_t grown = uint64_t(have) + std::max<uint64_t>(have, 1u << 16);
            if (grown > most + 1) grown = std::max<uint64_t>(most + 1, have + 1);
            if (grown > SIZE_MAX) fail(shown_, "too large to be read into memory");
            bytes.resize(size_t(grown));
        }
        const ssize_t n = readMore();
        if (n < 0) fail(shown_, std::string("cannot be read: ") + std::strerror(errno));
        if (n == 0) break;
        have += size_t(n);
        if (have > most) {
            if (most == limit) overLimit(shown_, limit);
            fail(shown_, "more than " + std::to_string(kMostPcxBytes) +
                             " bytes, more than a PCX or DCX file can hold");
        }
    }
    bytes.resize(have);
    bytes.shrink_to_fit();
    memory_ = std::make_unique<std::vector<uint8_t>>(std::move(bytes));
}

void InputSpool::spoolToFile(int in, const std::vector<uint8_t>& prefix) {
    std::string temp = tempFolder() + "/qxpcx-in-XXXXXX";
    const int fd = makeTemp(temp, shown_);
    // A signal while it is copied or read (a pipe that never ends, a long
    // export) removes the copy.
    cleanup_ = std::make_unique<SignalCleanup>(temp);
    const uint64_t limit = inputByteBudget();
    Copy copied = Copy::Done;
    if (limit && prefix.size() > limit)
        copied = Copy::OverLimit;
    else if (!writeAll(fd, reinterpret_cast<const char*>(prefix.data()), prefix.size()))
        copied = Copy::WriteFailed;
    else if (in >= 0)
        copied = copyAll(in, fd, limit ? limit - prefix.size() : 0);
    int e = errno;
    if (::close(fd) != 0 && copied == Copy::Done) {
        copied = Copy::WriteFailed;
        e = errno;
    }
    if (copied != Copy::Done) {
        ::unlink(temp.c_str());
        if (copied == Copy::OverLimit) overLimit(shown_, limit);
        // The input was read; its copy, which libtiff and the picture
        // readers read by name, could not be kept.
        if (copied == Copy::WriteFailed)
            fail(shown_, "its temporary copy in " + tempFolder() +
                             " cannot be written: " + std::strerror(e));
        fail(shown_, std::string("cannot be read: ") + std::strerror(e));
    }
    path_ = temp;
    temporary_ = true;
}

const std::string& InputSpool::path() const {
    if (memory_)
        std::call_once(copied_,
                       [this] { const_cast<InputSpool*>(this)->spoolToFile(-1, *memory_); });
    return path_;
}

InputSpool::~InputSpool() {
    if (temporary_) ::unlink(path_.c_str());
}

}  // namespace qxtool
