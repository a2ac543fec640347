// inputs.cpp - inputs of every kind, spooled when they are not regular files.
#include "tools/inputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <list>
#include <new>

#include "tools/damage.h"
#include "tools/options.h"
#include "tools/safety.h"

namespace qxtool {

namespace {

// The kind the file's first bytes say; Unknown when it cannot be opened (the
// reading then says why). A file whose first bytes cannot be read is of no
// kind: the reason is the system's (Input/output error).
FileType kindOfFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return FileType::Unknown;
    uint8_t first[8];
    size_t have = 0;
    int error = 0;
    while (have < sizeof first) {
        const ssize_t n = ::read(fd, first + have, sizeof first - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        have += size_t(n);
    }
    ::close(fd);
    if (error) throw Failure(path + ": cannot be read: " + std::strerror(error));
    return fileKindOfBytes(first, have);
}

}  // namespace

Spooled::Spooled(const std::string& name, bool pcxOnly) : name_(name) {
    // A file an interrupted edit left half-written is rolled back before its
    // bytes are read, whichever command reads it.
    if (!needsSpool(name)) recoverInterrupted(name);
    try {
        spool_ = std::make_shared<InputSpool>(name, pcxOnly);
    } catch (const std::runtime_error& e) {
        throw Failure(e.what());
    }
    const std::vector<uint8_t>* bytes = spool_->memory();
    kind_ = bytes ? fileKindOfBytes(bytes->data(), bytes->size()) : kindOfFile(spool_->path());
}

namespace {

// Files open at once through Spooled::pcxFile, with their holds: each holds
// two descriptors, and a command may name thousands of files. An eighth of
// the descriptors the process may have, for the workers' loads and outputs
// to have the rest; 4 to 128.
size_t mostOpenInputs() {
    static const size_t most = [] {
        struct rlimit limit;
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return size_t(128);
        return std::min<size_t>(128, std::max<size_t>(4, size_t(limit.rlim_cur / 8)));
    }();
    return most;
}

// The open ones, the most recently read last.
struct OpenInputs {
    std::mutex lock;
    std::list<std::pair<std::mutex*, std::function<void()>>> open;
};

OpenInputs& openInputs() {
    static OpenInputs inputs;
    return inputs;
}

}  // namespace

Spooled::Reading::~Reading() {
    OpenInputs& inputs = openInputs();
    std::lock_guard<std::mutex> guard(inputs.lock);
    inputs.open.remove_if([this](const auto& entry) { return entry.first == &opening; });
}

void Spooled::holdForReading() {
    if (memory()) return;
    Reading& r = *reading_;
    const std::lock_guard<std::mutex> one(r.opening);
    r.held = true;
    if (!r.hold) r.hold = std::make_shared<Hold>(path(), false);
}

void Spooled::reopen() {
    const bool held = reading_->held;
    reading_ = std::make_shared<Reading>();
    reading_->held = held;
}

void Spooled::open(Reading& r) const {
    if (r.held && !r.hold) r.hold = std::make_shared<Hold>(path(), false);
    auto file = std::make_shared<const PcxFile>(path());
    // Under the hold, no edit comes between the opening and this look.
    struct stat st;
    if (::stat(path().c_str(), &st) != 0) throw Failure(name_ + ": " + std::strerror(errno));
    const uint64_t id[7] = {uint64_t(st.st_dev),          uint64_t(st.st_ino),
                            uint64_t(st.st_size),         uint64_t(st.st_mtim.tv_sec),
                            uint64_t(st.st_mtim.tv_nsec), uint64_t(st.st_ctim.tv_sec),
                            uint64_t(st.st_ctim.tv_nsec)};
    if (r.identified && !std::equal(id, id + 7, r.identity)) {
        r.hold.reset();
        throw Failure(name_ + ": " + qxpcx_strerror(QXPCX_E_CHANGED));
    }
    std::copy(id, id + 7, r.identity);
    r.identified = true;
    r.file = std::move(file);
}

std::shared_ptr<const PcxFile> Spooled::pcxFile() const {
    const std::shared_ptr<Reading> keep = reading_;
    Reading& r = *keep;
    std::unique_lock<std::mutex> one(r.opening);
    if (const std::vector<uint8_t>* bytes = memory()) {
        if (!r.file) r.file = std::make_shared<const PcxFile>(name_, *bytes);
        return r.file;
    }
    OpenInputs& inputs = openInputs();
    const bool opened = r.file != nullptr;
    if (!opened) open(r);
    const std::shared_ptr<const PcxFile> file = r.file;
    one.unlock();
    // This one the most recent; the least recent let go beyond the most.
    std::lock_guard<std::mutex> guard(inputs.lock);
    for (auto it = inputs.open.begin(); opened && it != inputs.open.end(); ++it)
        if (it->first == &r.opening) {
            inputs.open.splice(inputs.open.end(), inputs.open, it);
            return file;
        }
    const std::weak_ptr<Reading> weak = keep;
    inputs.open.emplace_back(&r.opening, [weak] {
        if (const std::shared_ptr<Reading> gone = weak.lock()) {
            gone->file.reset();
            gone->hold.reset();
        }
    });
    for (auto it = inputs.open.begin(); inputs.open.size() > mostOpenInputs() &&
                                        it != inputs.open.end() && &*it != &inputs.open.back();) {
        // One being opened or read by another thread is passed over.
        if (!it->first->try_lock()) {
            ++it;
            continue;
        }
        it->second();
        it->first->unlock();
        it = inputs.open.erase(it);
    }
    return file;
}

void Spooled::copyTo(const std::string& to) const {
    const std::vector<uint8_t>* bytes = memory();
    if (!bytes) return copyFileBytes(path(), to);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
    out.flush();
    if (!out) throw Failure(to + ": cannot be written");
}

const Findings& Spooled::integrity(unsigned jobs) const {
    Reading& r = *reading_;
    std::call_once(r.once, [&] {
        try {
            // Through the file the pages are loaded from when it opens, so
            // that the pages' faults are those of the version loaded.
            std::shared_ptr<const PcxFile> file;
            try {
                if (isPcx()) file = pcxFile();
            } catch (const std::runtime_error&) {
            }
            if (file)
                r.integrity = readFindings(file->get(), name_, jobs);
            else if (const std::vector<uint8_t>* bytes = memory())
                r.integrity = readFindings(*bytes);
            else
                r.integrity = readFindings(path());
        } catch (const std::runtime_error& e) {
            r.error = e.what();
            if (path() != name_ && r.error.compare(0, path().size(), path()) == 0)
                r.error = name_ + r.error.substr(path().size());
        }
    });
    if (!r.error.empty()) throw Failure(r.error);
    return r.integrity;
}

// Throws with the page's faults joined into one message. Other kinds return before integrity() is
// called, so they cost no reading here.
void Spooled::requireWhole(uint32_t page) const {
    if (!isPcx()) return;
    const std::vector<std::string> faults = pageFaults(integrity(), page);
    if (!faults.empty()) throw Failure(pageName(name_, int32_t(page)) + ": " + joined(faults));
}

PageSource::PageSource(const Spooled& input, bool pcxOnly, bool damagedToo, bool brokenChainToo)
    : input_(input),
      damagedToo_(damagedToo),
      name_(input.name()),
      path_(input.memory() ? input.name() : input.path()),
      kind_(input.kind()) {
    try {
        if (input.isPcx() || (pcxOnly && kind_ == FileType::Unknown)) {
            pcx_ = input.pcxFile();
            count_ = pcx_->pageCount();
        } else if (kind_ == FileType::Tiff) {
            tiff_.reset(new TiffReader(path_));
            count_ = tiff_->pageCount();
            if (!tiff_->pagesDamage().empty())
                pagesDamage_ = pageName(name_, int32_t(count_ + 1)) + ": " + tiff_->pagesDamage();
        }
    } catch (const std::runtime_error& e) {
        // A PCX or DCX file the library cannot open is said to be damaged in
        // the words of check, when its reading finds why.
        if (input.isPcx() || (pcxOnly && kind_ == FileType::Unknown)) {
            const std::vector<std::string> faults = pageFaults(input.integrity(), 1);
            if (!faults.empty()) throw Failure(pageName(name_, 1) + ": " + joined(faults));
        }
        // The libraries name the file they opened: a spooled input's temporary copy.
        std::string what = e.what();
        if (path_ != name_ && what.compare(0, path_.size(), path_) == 0)
            what = name_ + what.substr(path_.size());
        throw Failure(what);
    }
    if (!pagesDamage_.empty() && !brokenChainToo) throw Failure(pagesDamage_);
}

PageSource::~PageSource() = default;
PageSource::PageSource(PageSource&&) noexcept = default;

Picture PageSource::page(uint32_t number) {
    const auto rename = [this](const std::runtime_error& e) {
        std::string what = e.what();
        if (path_ != name_ && what.compare(0, path_.size(), path_) == 0)
            what = name_ + what.substr(path_.size());
        return Failure(what);
    };
    damage_.clear();
    ReadReport report;
    report.keepDamaged = salvage_;
    report.storedOrientation = stored_;
    // The report's damage and notes name nothing: they are said of the
    // input (the page of a TIFF file).
    const std::string where = tiff_ ? pageName(name_, int32_t(number)) : name_;
    const auto told = [&](Picture&& p) {
        for (const std::string& n : report.notes) warn(where + ": " + n);
        if (!report.damage.empty())
            damage_ = where + ": " +
                      (p.width == 0 ? report.damage + "; the page is left out"
                                    : "salvaged (" + report.damage + ")");
        return std::move(p);
    };
    try {
        if (pcx_ && !damagedToo_) input_.requireWhole(number);
        if (pcx_) return pcx_->load(number, damagedToo_);
        if (tiff_) return told(tiff_->page(number, &report));
        if (number != 1)
            throw Failure(pageName(name_, int32_t(number)) + ": there is no such page");
        if (kind_ == FileType::Jpeg) return told(readJpeg(path_, &report));
        // Said of every kind read, not only of those readPicture knows.
        if (kind_ == FileType::Pdf)
            throw Failure(name_ + ": a PDF file, which qxpcx writes but does not read");
        if (kind_ == FileType::Unknown) {
            // A file that cannot be opened is not of an unknown kind: its
            // reason is the system's (No such file or directory).
            if (FILE* f = std::fopen(path_.c_str(), "rb"))
                std::fclose(f);
            else
                throw Failure(name_ + ": " + std::strerror(errno));
            throw Failure(name_ + ": not a file qxpcx reads (PNG, PNM, TIFF, JPEG, PCX or DCX)");
        }
        return told(readPicture(path_, &report));
    } catch (const std::runtime_error& e) {
        throw rename(e);
    } catch (const std::bad_alloc&) {
        // Said of the page whose picture did not fit, not of the command.
        throw Failure((pcx_ ? pageName(name_, int32_t(number)) : where) +
                      ": out of memory for its picture");
    }
}

void copyFileBytes(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    if (!in) throw Failure(from + ": cannot be read");
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    // By blocks: inserting a stream buffer that gives no byte (an empty
    // input) would fail the output.
    char block[1 << 16];
    while (in.read(block, sizeof block) || in.gcount() > 0) out.write(block, in.gcount());
    out.flush();
    if (in.bad()) throw Failure(from + ": cannot be read");
    if (!out) throw Failure(to + ": cannot be written");
}

}  // namespace qxtool
