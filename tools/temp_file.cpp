// temp_file.cpp - outputs made beside their target with O_EXCL, given its
// owner, mode and attributes on the descriptor, synced and renamed onto it;
// special files written through. Removed on SIGINT, SIGTERM, SIGHUP and
// SIGPIPE, and found and removed by the next command on the same target
// when a SIGKILL left one.
#include "tools/temp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "embed/folder_walk.h"
#include "embed/links.h"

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

// Removes the temporary file `path` unless a running command holds it:
// each is locked by the command writing it, until it is renamed or removed.
void removeLeftover(const std::string& path) {
    // Not followed, nor waited on: a link or a FIFO planted at such a name
    // is not ours to open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        ::unlink(path.c_str());
    ::close(fd);
}

// The names in `folder` that are temporary files, by the name of the target
// each was made for (the name without its suffix).
using Leftovers = std::map<std::string, std::vector<std::string>>;
Leftovers scanLeftovers(const std::string& folder) {
    Leftovers found;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return found;
    const size_t marker = kSuffixLength - 6;  // ".qxpcx-", before the random letters
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() <= kSuffixLength ||
            name.compare(name.size() - kSuffixLength, marker, kSuffix, marker) != 0)
            continue;
        found[name.substr(0, name.size() - kSuffixLength)].push_back(name);
    }
    ::closedir(d);
    return found;
}

}  // namespace

// What an OutputBatch keeps: the leftovers of each folder, found at its
// first output, and the folders to sync, each once by its descriptor.
struct OutputBatch::State {
    std::mutex lock;
    std::map<std::string, Leftovers> leftovers;  // by the folder as named
    struct Folder {
        int fd;
        dev_t dev;
        ino_t ino;
        std::string first;  // the first output committed in it, to name in a failure
    };
    std::vector<Folder> folders;
    bool finished = false;
    bool anonymous = false;  // new outputs made as files of no name (O_TMPFILE)

    // Leaves the sync of the folder open as `folder` to finish(); false when
    // its descriptor cannot be kept, and the caller syncs it.
    bool defer(int folder, const std::string& target) {
        struct stat st;
        if (::fstat(folder, &st) != 0) return false;
        std::lock_guard<std::mutex> hold(lock);
        for (const Folder& f : folders)
            if (f.dev == st.st_dev && f.ino == st.st_ino) return true;
        const int fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return false;
        folders.push_back({fd, st.st_dev, st.st_ino, target});
        return true;
    }
    // Syncs and closes every folder; the first failure's output and reason.
    int sync(std::string& failed) {
        std::lock_guard<std::mutex> hold(lock);
        int error = 0;
        for (const Folder& f : folders) {
            if (::fsync(f.fd) != 0 && !error) {
                error = errno;
                failed = f.first;
            }
            ::close(f.fd);
        }
        folders.clear();
        return error;
    }
};

namespace {

// The batch alive, if any.
std::atomic<OutputBatch::State*> currentBatch{nullptr};

// Removes the temporary files of `target` that no running command holds;
// within a batch, from a list of the folder's made at its first output.
void removeLeftovers(const std::string& target) {
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string prefix = slash == std::string::npos ? "" : folder;
    std::vector<std::string> names;
    if (OutputBatch::State* batch = currentBatch.load()) {
        std::lock_guard<std::mutex> hold(batch->lock);
        auto at = batch->leftovers.find(folder);
        if (at == batch->leftovers.end())
            at = batch->leftovers.emplace(folder, scanLeftovers(folder)).first;
        const auto mine = at->second.find(base);
        if (mine == at->second.end()) return;
        names = std::move(mine->second);
        at->second.erase(mine);
    } else {
        Leftovers found = scanLeftovers(folder);
        const auto mine = found.find(base);
        if (mine == found.end()) return;
        names = std::move(mine->second);
    }
    for (const std::string& name : names) removeLeftover(prefix + name);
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

namespace {

// Throws when a link on the way from the name to its file, at the name or
// at one of its folders, is one that another user made in a shared sticky
// folder (embed/links.h).
void refuseUntrustedLinks(const std::string& target) {
    const std::string refused = qxembed::untrustedLinkOnTheWay(target);
    if (!refused.empty()) throw std::runtime_error(qxembed::refusedLinkWords(refused));
}

// The file a symbolic link names (links followed all the way), so that an
// output through a link replaces the file it names, as an edit does, and
// keeps the link; the name itself otherwise, a dangling link included. A
// link on the way that another user made in a shared sticky folder is
// refused (embed/links.h).
std::string followLinks(const std::string& target) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    refuseUntrustedLinks(target);
    char* real = ::realpath(target.c_str(), nullptr);
    if (!real) return target;
    const std::string out(real);
    std::free(real);
    return out;
}

bool startsWith(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// Whether the name, or a link on the way to its file, names a descriptor of
// the process (/dev/stdout, /dev/fd/1, /proc/self/fd/1): such an output is
// written through, whatever the descriptor holds.
// The descriptor a name stands for: "/dev/stdout", "/dev/fd/1",
// "/proc/self/fd/1", or a link to one; -1 for any other name.
int descriptorOf(const std::string& name) {
    std::string at = name;
    for (int hop = 0; hop < 40; ++hop) {
        if (at == "/dev/stdin") return 0;
        if (at == "/dev/stdout") return 1;
        if (at == "/dev/stderr") return 2;
        for (const char* prefix : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"})
            if (startsWith(at, prefix)) {
                const std::string n = at.substr(std::strlen(prefix));
                if (n.empty() || n.size() > 6 ||
                    n.find_first_not_of("0123456789") != std::string::npos)
                    return -1;
                return std::atoi(n.c_str());
            }
        struct stat st;
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return -1;
        char link[4096];
        const ssize_t n = ::readlink(at.c_str(), link, sizeof link - 1);
        if (n <= 0) return -1;
        const std::string to(link, size_t(n));
        const size_t slash = at.rfind('/');
        at = to[0] == '/' || slash == std::string::npos ? to : at.substr(0, slash + 1) + to;
    }
    return -1;
}

// Whether the name itself, links aside, is one that descriptorOf reads as
// a descriptor's: "/dev/stdout", "/dev/fd/...", "/proc/self/fd/...".
bool namesDescriptorInWords(const std::string& name) {
    if (name == "/dev/stdin" || name == "/dev/stdout" || name == "/dev/stderr") return true;
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"})
        if (startsWith(name, prefix)) return true;
    return false;
}

// Whether the name, or a link on the way to its file, names a descriptor of
// the process, or anything else under /proc: such an output is written
// through, whatever the descriptor holds.
bool namesDescriptor(const std::string& name) {
    if (descriptorOf(name) >= 0) return true;
    char* real = ::realpath(name.c_str(), nullptr);
    const bool proc = real && startsWith(real, "/proc/");
    std::free(real);
    return proc || startsWith(name, "/proc/");
}

// The folder opened by a walk of its names (embed/folder_walk.h): a link
// put in place after the check above is never followed (a folder of another
// user's, swapped for a link to a root-only one, took a root's output into
// it). -1, errno set, where it cannot be opened; throws for a link refused.
int openFolder(const std::string& folder) {
    std::string refused;
    const int at = qxembed::openFolderByNames(folder, refused);
    if (!refused.empty()) throw std::runtime_error(qxembed::refusedLinkWords(refused));
    return at;
}

std::string tempFolder() {
    const char* t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

// Copies the file (its descriptor, from its start) to `to`; false, errno
// set, when a read or write fails.
bool copyOut(int from, int to) {
    if (::lseek(from, 0, SEEK_SET) != 0) return false;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (!writeAll(to, buffer, size_t(n))) return false;
    }
}

[[noreturn]] void fail(const std::string& name, const std::string& what, int error) {
    throw std::runtime_error(name + ": " + what + std::strerror(error));
}

// Extended attributes that belong to one file and not to its contents: the
// name of an edit's journal.
bool ownAttribute(const char* name) {
    return startsWith(name, "user.qxpcx.");
}

// The original's extended attributes, its ACL among them, onto the new
// file; those this process may not set (security.*, trusted.* as a user)
// are left.
void copyAttributes(int from, int to) {
    const ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size <= 0) return;
    std::vector<char> names(static_cast<size_t>(size));
    const ssize_t got = ::flistxattr(from, names.data(), names.size());
    if (got <= 0) return;
    std::vector<char> value;
    for (size_t at = 0; at < size_t(got); at += std::strlen(names.data() + at) + 1) {
        const char* name = names.data() + at;
        if (ownAttribute(name)) continue;
        const ssize_t n = ::fgetxattr(from, name, nullptr, 0);
        if (n < 0) continue;
        value.resize(size_t(n));
        const ssize_t v = ::fgetxattr(from, name, value.data(), value.size());
        if (v < 0) continue;
        ::fsetxattr(to, name, value.data(), size_t(v), 0);
    }
}

}  // namespace

bool toTerminal(const std::string& name) {
    const int fd = name == "-" ? STDOUT_FILENO : descriptorOf(name);
    return fd >= 0 && ::isatty(fd) == 1;
}

bool writtenThrough(const std::string& name) {
    if (name == "-" || namesDescriptor(name)) return true;
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// A file made beside its target with O_EXCL, locked while it lives, given
// the target's owner, mode and attributes on its descriptor, and renamed
// onto the target by commit(); removed otherwise. Or, for an output that is
// no regular file to replace (standard output, a device, a FIFO, a socket, a
// descriptor of the process), a file in the temporary folder that commit()
// copies into it. Libraries write it by its descriptor's name.
class TempFile {
  public:
    explicit TempFile(const std::string& name);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return open_; }
    void commit();

  private:
    void create(const std::string& folder, const std::string& base);
    void setMetadata();
    bool stillNamed() const;  // the temporary name is this file's still
    bool createAnonymous();   // a file of no name yet in folder_; false where there is none
    void linkAnonymous();     // the anonymous file under the target's name
    void release();

    std::string name_;             // as given
    std::string target_;           // the file replaced, links followed
    bool through_ = false;         // copied into the output, not renamed onto it
    bool replaces_ = false;        // a regular file stands at target_
    struct stat original_ {};      // its status, when it does
    int folder_ = -1;              // the folder the file is made in
    std::string base_, tempBase_;  // the target's and the file's names in it
    std::string folderPath_;       // the folder's name, ending in '/'
    std::string path_;             // the file's name, for the signal handler
    std::string open_;             // the name libraries open
    int fd_ = -1;
    SignalSlot* slot_ = nullptr;  // its entry in the signal handler's list
    bool committed_ = false;
    bool anonymous_ = false;      // made with O_TMPFILE: no name until it is whole
    struct stat throughFile_ {};  // the special file written through, as first found
    bool throughKnown_ = false;
};

TempFile::TempFile(const std::string& name) : name_(name) {
    struct stat st;
    // Nothing at the name, the usual new output: no link to follow, no
    // descriptor or special file to write through, no file to replace. The
    // name is looked up once, where the checks below look it up five times:
    // in a folder that many outputs are written to at once, each lookup of a
    // name that is not there (never cached on tmpfs) waits on the folder's
    // lock against the other threads' creates and renames.
    if (name != "-" && !startsWith(name, "/proc/") && !namesDescriptorInWords(name) &&
        ::lstat(name.c_str(), &st) != 0 && errno == ENOENT) {
        // Its folder may be a link, which is looked at as a link at the name
        // is, with no second lookup of the name.
        const size_t slash = name.rfind('/');
        if (slash != std::string::npos) refuseUntrustedLinks(name.substr(0, slash + 1));
        target_ = name;
    } else if (name == "-" || (refuseUntrustedLinks(name), writtenThrough(name))) {
        // A link is refused before anything is written through it: one to a
        // device or a FIFO is opened by name at commit().
        through_ = true;
    } else {
        target_ = followLinks(name);
        if (::stat(target_.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) fail(name, "", EISDIR);
            through_ = !S_ISREG(st.st_mode);
            replaces_ = S_ISREG(st.st_mode);
            if (replaces_ && !qxembed::fileMayBeReplaced(target_, st))
                throw std::runtime_error(target_ +
                                         ": a file that another user made in a shared folder "
                                         "(sticky, writable by all) is not replaced");
            original_ = st;
        } else if (errno != ENOENT) {
            fail(name, "", errno);
        }
    }
    if (through_) {
        // The file written through, to be the one opened at commit(): a name
        // in a shared folder may be made a link meanwhile.
        if (name != "-" && descriptorOf(name) < 0 && ::stat(name.c_str(), &st) == 0) {
            throughFile_ = st;
            throughKnown_ = true;
            // A FIFO that another user made in a shared sticky folder is
            // hers to read: what is written into it is not this user's to
            // give (the kernel's protected_fifos, whatever the setting).
            char* real = ::realpath(name.c_str(), nullptr);
            const std::string file = real ? real : name;
            std::free(real);
            if (!qxembed::fileMayBeReplaced(file, st))
                throw std::runtime_error(file +
                                         ": a FIFO or special file that another user made in a "
                                         "shared folder (sticky, writable by all) is not "
                                         "written into");
        }
        removeLeftovers(tempFolder() + "/qxpcx-out");
        create(tempFolder(), "qxpcx-out");
        return;
    }
    const size_t slash = target_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
    base_ = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    removeLeftovers(target_);
    create(folder, base_);
}

void TempFile::create(const std::string& folder, const std::string& base) {
    const std::string shown = through_ ? name_ : target_;
    folderPath_ = folder.back() == '/' ? folder : folder + "/";
    folder_ = openFolder(folder);
    if (folder_ < 0) fail(shown, "cannot create a file beside it: ", errno);
    const OutputBatch::State* batch = currentBatch.load();
    if (batch && batch->anonymous && !through_ && !replaces_ && createAnonymous()) return;
    install();
    // Signals wait while the name is made and recorded.
    sigset_t set, old;
    sigemptyset(&set);
    for (int sig : kSignals) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &old);
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && fd_ < 0 && error == EEXIST; ++attempt) {
        uint8_t random[6];
        if (::getentropy(random, sizeof random) != 0) {
            error = errno;
            break;
        }
        tempBase_ = base + std::string(kSuffix, kSuffixLength - 6);
        for (uint8_t r : random) tempBase_ += kLetters[r % (sizeof kLetters - 1)];
        path_ = folder == "." ? tempBase_ : folderPath_ + tempBase_;
        // Recorded before the name is made: a signal that another thread
        // takes (the mask is this thread's) removes it from the moment it is.
        slot_ = claimSlot(path_);
        // A new file, never one that stands at the name, nor through a link.
        fd_ = ::openat(folder_, tempBase_.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        error = errno;
        if (fd_ < 0) {
            releaseSlot(slot_);
            slot_ = nullptr;
        }
    }
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (fd_ < 0) {
        ::close(folder_);  // no destructor runs for a constructor that throws
        folder_ = -1;
        fail(shown, "cannot create a file beside it: ", error);
    }
    // Libraries open the file itself through its descriptor, so that what
    // they write goes into it even if its name is taken away meanwhile.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    struct stat mine, there;
    open_ = ::fstat(fd_, &mine) == 0 && ::stat(self.c_str(), &there) == 0 &&
                    mine.st_dev == there.st_dev && mine.st_ino == there.st_ino
                ? self
                : path_;
}

// A new output of a batch of many into one folder: a file of no name in
// the folder (O_TMPFILE), given the output's name by linkat once it is
// whole and synced. Its creation takes no lock of the folder's, where a
// named file's takes it as its rename does (ext4 allocates the file's inode
// under it), and a kill or a failure leaves nothing behind. False, with
// nothing made, where the file system or /proc cannot do it.
bool TempFile::createAnonymous() {
#ifdef O_TMPFILE
    fd_ = ::openat(folder_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) return false;
    // Named, and written by libraries, through its descriptor alone.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    struct stat mine, there;
    if (::fstat(fd_, &mine) != 0 || ::stat(self.c_str(), &there) != 0 ||
        mine.st_dev != there.st_dev || mine.st_ino != there.st_ino) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    // Locked as a named one is, for the moment it may have a name of its own
    // (linkAnonymous), so that no other command takes it for a leftover.
    ::flock(fd_, LOCK_EX);
    anonymous_ = true;
    open_ = path_ = self;
    return true;
#else
    return false;
#endif
}

void TempFile::linkAnonymous() {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), folder_, base_.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
    if (errno != EEXIST) fail(target_, "", errno);
    // Something took the name meanwhile: replaced, as a rename replaces it,
    // from a name of the file's own beside it, which the signals remove
    // while it stands (recorded before it is made, for a signal that
    // another thread takes).
    install();
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        uint8_t random[6];
        if (::getentropy(random, sizeof random) != 0) fail(target_, "", errno);
        tempBase_ = base_ + std::string(kSuffix, kSuffixLength - 6);
        for (uint8_t r : random) tempBase_ += kLetters[r % (sizeof kLetters - 1)];
        slot_ = claimSlot(folderPath_ == "./" ? tempBase_ : folderPath_ + tempBase_);
        error = ::linkat(AT_FDCWD, self.c_str(), folder_, tempBase_.c_str(), AT_SYMLINK_FOLLOW) == 0
                    ? 0
                    : errno;
        if (error) {
            releaseSlot(slot_);
            slot_ = nullptr;
        }
    }
    if (error) fail(target_, "", error);
    if (::renameat(folder_, tempBase_.c_str(), folder_, base_.c_str()) != 0) {
        error = errno;
        ::unlinkat(folder_, tempBase_.c_str(), 0);
        fail(target_, "", error);
    }
    releaseSlot(slot_);
    slot_ = nullptr;
}

SignalCleanup::SignalCleanup(const std::string& path) {
    install();
    slot_ = claimSlot(path);
}

SignalCleanup::~SignalCleanup() {
    releaseSlot(slot_);
}

bool TempFile::stillNamed() const {
    struct stat mine, named;
    return ::fstat(fd_, &mine) == 0 &&
           ::fstatat(folder_, tempBase_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

TempFile::~TempFile() {
    // Only the file made here goes: whatever else took its name stays.
    if (!committed_ && !anonymous_ && fd_ >= 0 && stillNamed())
        ::unlinkat(folder_, tempBase_.c_str(), 0);
    release();
}

void TempFile::release() {
    releaseSlot(slot_);
    slot_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (folder_ >= 0) ::close(folder_);
    folder_ = -1;
}

// The replaced file's owner, attributes (its ACL among them) and mode, or a
// new file's mode by the umask: all on the descriptor.
void TempFile::setMetadata() {
    if (!replaces_) {
        ::fchmod(fd_, 0666 & ~processUmask());
        return;
    }
    const struct stat& o = original_;
    mode_t mode = o.st_mode & 07777;
    // The owner and group where allowed (a user may give a file only a
    // group of hers); a group not kept gets no more than others have, so
    // that no group gains rights it lacked.
    if (::fchown(fd_, o.st_uid, o.st_gid) != 0 && ::fchown(fd_, uid_t(-1), o.st_gid) != 0) {
        struct stat now;
        if (::fstat(fd_, &now) == 0 && now.st_gid != o.st_gid)
            mode = (mode & ~mode_t(070)) | (mode & (mode & 07) << 3);
        mode &= ~mode_t(S_ISUID | S_ISGID);
    }
    // The attributes from the file itself, opened without following a link
    // and checked to be the file that was looked at.
    const int from =
        ::openat(folder_, base_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (from >= 0) {
        struct stat now;
        if (::fstat(from, &now) == 0 && now.st_dev == o.st_dev && now.st_ino == o.st_ino)
            copyAttributes(from, fd_);
        ::close(from);
    }
    ::fchmod(fd_, mode);
}

void TempFile::commit() {
    if (through_) {
        // Into the output as it stands: standard output, or the device,
        // FIFO or descriptor opened now (a FIFO waits here for its reader).
        // A descriptor of the process is written as it stands, at its offset
        // and with its flags (a log opened to append stays appended to).
        const int given = name_ == "-" ? STDOUT_FILENO : descriptorOf(name_);
        int out = given;
        if (out < 0) {
            refuseUntrustedLinks(name_);
            out = ::open(name_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (out < 0) fail(name_, "cannot be written: ", errno);
            struct stat now;
            if (throughKnown_ && (::fstat(out, &now) != 0 || now.st_dev != throughFile_.st_dev ||
                                  now.st_ino != throughFile_.st_ino)) {
                ::close(out);
                throw std::runtime_error(name_ +
                                         ": was replaced while it was written; nothing is written "
                                         "into what stands there now");
            }
        }
        int error = copyOut(fd_, out) ? 0 : errno;
        if (given < 0 && ::close(out) != 0 && !error) error = errno;
        if (error) fail(name_ == "-" ? "standard output" : name_, "cannot be written: ", error);
        return;  // the temporary file goes when this does
    }
    setMetadata();
    // On the disk before its name is: a crash leaves the old file or the
    // whole new one.
    if (::fsync(fd_) != 0) fail(target_, "cannot be written: ", errno);
    if (anonymous_) {
        linkAnonymous();
    } else if (!stillNamed()) {
        throw std::runtime_error(target_ + ": its temporary file " + path_ +
                                 " was moved or replaced meanwhile; the file is left as it was");
    } else if (::renameat(folder_, tempBase_.c_str(), folder_, base_.c_str()) != 0) {
        fail(target_, "", errno);
    }
    committed_ = true;
    // The rename, on the disk: a failure leaves the new file under the name,
    // which may not last a crash, and fails the command. A batch syncs the
    // folder once, after all its renames.
    OutputBatch::State* batch = currentBatch.load();
    const int synced =
        (batch && batch->defer(folder_, target_)) || ::fsync(folder_) == 0 ? 0 : errno;
    release();
    if (synced) fail(target_, "its folder cannot be synced: ", synced);
}

OutputBatch::OutputBatch(bool anonymous) : state_(new State) {
    state_->anonymous = anonymous;
    currentBatch.store(state_.get());
}

OutputBatch::~OutputBatch() {
    currentBatch.store(nullptr);
    std::string failed;
    if (!state_->finished) state_->sync(failed);
}

void OutputBatch::finish() {
    state_->finished = true;
    std::string failed;
    if (const int error = state_->sync(failed))
        fail(failed, "its folder cannot be synced: ", error);
}

OutputFile::OutputFile(const std::string& name) : name_(name), temp_(new TempFile(name)) {}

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
    temp_->commit();
}

}  // namespace qxtool
