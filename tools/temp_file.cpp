// temp_file.cpp - mkstemp beside the target, rename onto it; removed on
// SIGINT, SIGTERM, SIGHUP and SIGPIPE, and found and removed by the next
// command on the same target when a SIGKILL left it.
#include "tools/temp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

namespace qxtool {

// The temporary files alive in this process, for the signal handler: a
// list that only grows, its entries reused once released and never freed,
// so that the handler can walk it without allocating and without finding an
// entry gone. It has room for every file alive at once, whatever -j is and
// however many piped inputs there are.
struct SignalSlot {
    SignalSlot* next = nullptr;  // set before the slot is published, never after
    std::atomic<bool> used{false};
    size_t capacity = 0;
    char* path = nullptr;
};

namespace {

// The part of a temporary name after the target's: mkstemp fills the X's.
constexpr char kSuffix[] = ".qxpcx-XXXXXX";
constexpr size_t kSuffixLength = sizeof kSuffix - 1;

// The list's head.
std::atomic<SignalSlot*> slots{nullptr};
// SIGPIPE too: `qxpcx export ... -o - | head -c 1` ends by it, with its
// output's temporary copy of the whole file still in the temporary folder.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
struct sigaction previous[kSignalCount];
bool installed = false;

void onSignal(int sig) {
    for (SignalSlot* s = slots.load(std::memory_order_acquire); s; s = s->next)
        if (s->used.load(std::memory_order_acquire)) ::unlink(s->path);
    for (size_t i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == sig) sigaction(sig, &previous[i], nullptr);
    ::raise(sig);
}

void installHandlers();

void install() {
    // Once, whichever thread makes the first temporary file.
    static std::once_flag once;
    std::call_once(once, [] {
        installed = true;
        installHandlers();
    });
}

void installHandlers() {
    for (size_t i = 0; i < kSignalCount; ++i) {
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        sigaction(kSignals[i], &action, &previous[i]);
        // A signal the caller ignores stays ignored (nohup).
        if (previous[i].sa_handler == SIG_IGN) sigaction(kSignals[i], &previous[i], nullptr);
    }
}

// Slots are claimed from any thread (exports on several threads).
std::mutex slotLock;

SignalSlot* claimSlot(const std::string& path) {
    std::lock_guard<std::mutex> lock(slotLock);
    SignalSlot* slot = slots.load(std::memory_order_relaxed);
    while (slot && (slot->used.load(std::memory_order_relaxed) || slot->capacity <= path.size()))
        slot = slot->next;
    if (!slot) {
        slot = new (std::nothrow) SignalSlot;
        char* buffer = slot ? new (std::nothrow) char[path.size() + 1] : nullptr;
        if (!buffer) {
            delete slot;
            return nullptr;
        }
        slot->path = buffer;
        slot->capacity = path.size() + 1;
        std::memcpy(slot->path, path.c_str(), path.size() + 1);
        slot->used.store(true, std::memory_order_relaxed);
        slot->next = slots.load(std::memory_order_relaxed);
        slots.store(slot, std::memory_order_release);
        return slot;
    }
    std::memcpy(slot->path, path.c_str(), path.size() + 1);
    slot->used.store(true, std::memory_order_release);
    return slot;
}

void releaseSlot(SignalSlot* slot) {
    if (!slot) return;
    std::lock_guard<std::mutex> lock(slotLock);
    slot->used.store(false, std::memory_order_release);
}

// Removes the temporary files of `target` that no running command holds:
// each is locked by the command writing it, until it is renamed or removed.
void removeLeftovers(const std::string& target) {
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    DIR* d = ::opendir(folder.c_str());
    if (!d) return;
    const std::string prefix = base + std::string(kSuffix, kSuffixLength - 6);
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() != base.size() + kSuffixLength ||
            name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string path = (slash == std::string::npos ? "" : folder) + name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
        ::close(fd);
    }
    ::closedir(d);
}

}  // namespace

mode_t processUmask() {
    // Asked once: umask() both reads and sets the mask, which would race with
    // threads creating files.
    static const mode_t mask = [] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    return mask;
}

namespace {

// The file a symbolic link names (links followed all the way), so that an
// output through a link replaces the file it names, as an edit does, and
// keeps the link; the name itself otherwise, a dangling link included.
std::string followLinks(const std::string& target) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    char* real = ::realpath(target.c_str(), nullptr);
    if (!real) return target;
    const std::string out(real);
    std::free(real);
    return out;
}

}  // namespace

// A file `target` + ".qxpcx-XXXXXX", locked while it lives, renamed onto the
// target by commit() and removed otherwise.
class TempFile {
  public:
    explicit TempFile(const std::string& target);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }
    void commit();

  private:
    void release();

    std::string target_, path_;
    int fd_ = -1;
    SignalSlot* slot_ = nullptr;  // its entry in the signal handler's list
    bool committed_ = false;
};

TempFile::TempFile(const std::string& name) : target_(followLinks(name)), path_(target_ + kSuffix) {
    const std::string& target = target_;
    removeLeftovers(target);
    install();
    // Signals wait while the name is made and recorded.
    sigset_t set, old;
    sigemptyset(&set);
    for (int sig : kSignals) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &old);
    fd_ = ::mkostemp(&path_[0], O_CLOEXEC);
    const int error = errno;
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_EX);
        slot_ = claimSlot(path_);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (fd_ < 0)
        throw std::runtime_error(target +
                                 ": cannot create a file beside it: " + std::strerror(error));
}

SignalCleanup::SignalCleanup(const std::string& path) {
    install();
    slot_ = claimSlot(path);
}

SignalCleanup::~SignalCleanup() {
    releaseSlot(slot_);
}

TempFile::~TempFile() {
    if (!committed_) ::unlink(path_.c_str());
    release();
}

void TempFile::release() {
    releaseSlot(slot_);
    slot_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void TempFile::commit() {
    const mode_t mask = processUmask();
    ::chmod(path_.c_str(), 0666 & ~mask);
    if (std::rename(path_.c_str(), target_.c_str()) != 0)
        throw std::runtime_error(target_ + ": " + std::strerror(errno));
    committed_ = true;
    release();
}

}  // namespace qxtool

namespace qxtool {
namespace {

std::string tempFolder() {
    const char* t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

// Copies the file to standard output; false, errno set, when a read or
// write fails.
bool copyToStandardOutput(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[1 << 16];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(STDOUT_FILENO, buffer + done, size_t(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

}  // namespace

OutputFile::OutputFile(const std::string& name)
    : name_(name), temp_(new TempFile(name == "-" ? tempFolder() + "/qxpcx-out" : name)) {}

OutputFile::~OutputFile() {
    if (stream_) std::fclose(stream_);
}

const std::string& OutputFile::path() const {
    return temp_->path();
}

FILE* OutputFile::stream() {
    if (!stream_) {
        stream_ = std::fopen(temp_->path().c_str(), "wb");
        if (!stream_) throw std::runtime_error(name_ + ": " + std::strerror(errno));
    }
    return stream_;
}

void OutputFile::commit() {
    const std::string shown = name_ == "-" ? "standard output" : name_;
    if (stream_) {
        // The reason is the failed write's, or else the close's.
        FILE* f = stream_;
        stream_ = nullptr;
        const bool bad = std::ferror(f) != 0;
        int error = bad ? errno : 0;
        if (std::fclose(f) != 0 && !error) error = errno;
        if (bad || error)
            throw std::runtime_error(name_ +
                                     ": cannot be written: " + std::strerror(error ? error : EIO));
    }
    if (name_ != "-") {
        temp_->commit();
        return;
    }
    if (!copyToStandardOutput(temp_->path()))
        throw std::runtime_error(shown + ": cannot be written: " + std::strerror(errno));
    // The temporary file goes with temp_.
}

}  // namespace qxtool
