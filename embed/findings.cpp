/*
 * Turns the codec's fault bits and offsets for a PCX or DCX file into phrases, a findings record
 * and a JSON report. Bytes reach the codec through pairs of read and seek callbacks, over a
 * descriptor, an open library file or memory. The callbacks note the first I/O failure on the
 * side, and that note must be checked before the codec's result is believed. The resulting
 * FileIntegrity then goes through the phrase builders, which findingsOf and reportOf share, so the
 * hosts and the JSON say the same words. The parallel reading splits the scan into plan, pages and
 * assembly.
 */
#include "embed/integrity_words.h"

#include "pcx/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "embed/utf8.h"

namespace qxembed {

namespace {

// A descriptor the codec reads, and the first failure of a read or seek:
// the codec takes a failed read for the end of the data, so the reading
// is thrown away after one, not reported as damage.
struct FdReading {
    int fd = -1;
    // The errno of the first failed call, 0 while there is none; readIntegrity looks at it once
    // the codec has returned.
    int error = 0;
};

// The codec's reader over a file descriptor.
int32_t readFd(void* context, void* buffer, uint32_t count) noexcept {
    FdReading& r = *static_cast<FdReading*>(context);
    // The byte count goes back as an int32_t, so a larger request is cut to what that type holds;
    // the caller then gets a short read.
    const uint32_t most = count > INT32_MAX ? uint32_t{INT32_MAX} : count;
    for (;;) {
        const ssize_t got = ::read(r.fd, buffer, most);
        // Zero, the end of the file, goes back as it is and is not noted as a failure.
        if (got >= 0) return int32_t(got);
        // A signal that interrupts the read says nothing about the file, so the same read is tried
        // again.
        if (errno == EINTR) continue;
        if (!r.error) r.error = errno;
        return -1;
    }
}
int32_t seekFd(void* context, uint32_t offset, int32_t origin) noexcept {
    FdReading& r = *static_cast<FdReading*>(context);
    const off_t at = ::lseek(r.fd, off_t(offset), origin == qx::kSeekFromEnd ? SEEK_END : SEEK_SET);
    // EINVAL means the position asked for was refused, not that the file failed: the codec gets
    // -1, but the reading is not thrown away for it.
    if (at < 0 && errno != EINVAL && !r.error) r.error = errno;
    return at < 0 ? -1 : int32_t(uint32_t(at));
}

// An open file read through the library, at a position of its own.
struct FileReading {
    // Borrowed from the caller, and may be shared by several readings at once; nothing here closes
    // it.
    qxpcx_file* file = nullptr;
    uint64_t position = 0;
    qxpcx_result failure = QXPCX_OK;
    // The errno that goes with `failure`; the messages use it only when that is QXPCX_E_IO and
    // this is not 0.
    int error = 0;
};

int32_t readOpen(void* context, void* buffer, uint32_t count) noexcept {
    FileReading& r = *static_cast<FileReading*>(context);
    // After a failure the library is not asked again, so `failure` and `error` keep describing the
    // first one.
    if (r.failure != QXPCX_OK) return -1;
    size_t got = 0;
    const qxpcx_result result = qxpcx_read(r.file, r.position, buffer, count, &got);
    if (result != QXPCX_OK) {
        r.failure = result;
        r.error = qxpcx_io_error();
        return -1;
    }
    // Advances by what was read, not by what was asked. The position lives here and is passed to
    // qxpcx_read with the call, which lets many readings use one file without moving each other.
    r.position += got;
    return int32_t(got);
}
int32_t seekOpen(void* context, uint32_t offset, int32_t origin) noexcept {
    FileReading& r = *static_cast<FileReading*>(context);
    const int64_t size = int64_t(qxpcx_file_size(r.file));
    // From the end, the offset's 32 bits are taken as signed: in a file of 1000 bytes, 0xFFFFFF80
    // is -128 and gives position 872. From the start they are unsigned, so positions past 2 GiB
    // can be reached.
    const int64_t at = origin == qx::kSeekFromEnd ? size + int32_t(offset) : int64_t(offset);
    // A refused seek leaves the position where it was and sets no failure, so the reading still
    // counts.
    if (at < 0 || at > int64_t(UINT32_MAX)) return -1;
    r.position = uint64_t(at);
    return int32_t(uint32_t(at));
}

// Only adds an "s", so `one` must be a noun that takes it: 0 gives "0 bytes", 1 gives "1 byte".
std::string plural(int64_t n, const char* one) {
    return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

// An empty window in the words of its fields: a field whose 16 bits read
// as negative says so, else the inversion.
std::string emptyWindow(const char* minName, int16_t min, const char* maxName, int16_t max) {
    // The maximum is named first when both are negative. XMin 0 with XMax -2 gives "XMax 65534
    // reads as -2", the cast to uint16_t showing the number as stored. With both at 0 or above, as
    // XMin 10 and XMax 5, the answer is "XMax 5 is below XMin 10".
    const char* name = max < 0 ? maxName : minName;
    const int16_t value = max < 0 ? max : min;
    if (max < 0 || min < 0)
        return std::string(name) + " " + std::to_string(uint16_t(value)) + " reads as " +
               std::to_string(value) + ": the page has no pixels";
    return std::string(maxName) + " " + std::to_string(max) + " is below " + minName + " " +
           std::to_string(min) + ": the page has no pixels";
}

}  // namespace

// Owns its descriptor, so it has to be closed on each way out, the codec's exceptions included.
// `out` may already be filled when a read error makes this false; use it only after true.
bool readIntegrity(const std::string& file, qx::FileIntegrity& out, std::string& error) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = file + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // open() with O_RDONLY also succeeds on a directory, so the kind of file has to be asked for
    // here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = file + ": not a regular file";
        return false;
    }
    FdReading reading;
    reading.fd = fd;
    // The codec takes a 32-bit size. A bare cast would make 5 GiB wrap to 1 GiB; the limit makes
    // it 4294967295 instead.
    const uint64_t size = std::min<uint64_t>(uint64_t(st.st_size), UINT32_MAX);
    try {
        out = qx::checkFile({&reading, readFd, seekFd}, uint32_t(size));
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    if (reading.error) {
        error = file + ": cannot be read: " + std::strerror(reading.error);
        return false;
    }
    return true;
}

// The file stays the caller's and stays open. As with the reading by name, `out` counts only when
// this returns true.
bool readIntegrity(qxpcx_file* file, const std::string& shown, qx::FileIntegrity& out,
                   std::string& error) {
    FileReading reading;
    reading.file = file;
    const uint64_t size = std::min<uint64_t>(qxpcx_file_size(file), UINT32_MAX);
    out = qx::checkFile({&reading, readOpen, seekOpen}, uint32_t(size));
    // An I/O failure that came without an errno falls through to the next test, so it is still
    // reported, in the library's own words.
    if (reading.failure == QXPCX_E_IO && reading.error) {
        error = shown + ": cannot be read: " + std::strerror(reading.error);
        return false;
    }
    if (reading.failure != QXPCX_OK) {
        error = shown + ": " + qxpcx_strerror(reading.failure);
        return false;
    }
    return true;
}

namespace {

// The reason of a reading through the library that failed; false when it did not.
bool readingFailed(const FileReading& reading, const std::string& shown, std::string& error) {
    if (reading.failure == QXPCX_E_IO && reading.error) {
        error = shown + ": cannot be read: " + std::strerror(reading.error);
        return true;
    }
    if (reading.failure != QXPCX_OK) {
        error = shown + ": " + qxpcx_strerror(reading.failure);
        return true;
    }
    return false;
}

}  // namespace

bool readIntegrity(qxpcx_file* file, const std::string& shown, qx::FileIntegrity& out,
                   std::string& error, const ForEach& forEach) {
    FileReading directory;
    directory.file = file;
    const uint64_t size = std::min<uint64_t>(qxpcx_file_size(file), UINT32_MAX);
    const qx::FileScan scan = qx::planScan({&directory, readOpen, seekOpen}, uint32_t(size));
    // Must come before the page count is used: a directory cut short by a failed read would give a
    // plan of the wrong pages.
    if (readingFailed(directory, shown, error)) return false;
    // Each page through a reading of its own, so that pages scan on any
    // thread; once a read fails the reading is thrown away, as the scan in
    // order throws it away, and the failure said is the first page's.
    const uint32_t n = scan.pageCount();
    // Both vectors get their full size before the work starts and call i touches only element i,
    // so the calls need no lock and no element moves under another thread.
    std::vector<qx::PageIntegrity> scanned(n);
    std::vector<FileReading> readings(n);
    // The work holds references to locals of this function, so forEach must not return before its
    // last call has ended.
    forEach(n, [&](size_t i) {
        // A page that the plan does not scan keeps its default entry and a reading without
        // failure, so the loop below passes over it.
        if (!scan.scanned(uint32_t(i))) return;
        FileReading& reading = readings[i];
        reading.file = file;
        // Made anew in each call, since calls running at the same time cannot share a scan buffer.
        std::vector<uint8_t> buffer(qx::kScanBlock);
        scanned[i] = qx::scanPage(scan, uint32_t(i), {&reading, readOpen, seekOpen}, buffer.data(),
                                  qx::kScanBlock);
    });
    // Goes by page number, not by which read failed first in time: if pages 7 and 3 both fail,
    // page 3's reason is given on every run.
    for (const FileReading& reading : readings)
        if (readingFailed(reading, shown, error)) return false;
    out = qx::assembleScan(scan, scanned);
    return true;
}

qx::FileIntegrity readIntegrity(const uint8_t* bytes, size_t size) {
    const uint32_t n = uint32_t(std::min<uint64_t>(size, UINT32_MAX));
    qx::MemoryReader memory(bytes, n);
    return qx::checkFile(memory.reader(), n);
}

std::vector<std::string> pageFaults(const qx::FileIntegrity& f, uint32_t page) {
    std::vector<std::string> out;
    // A page number outside the file gives an empty list, the same answer as a whole page; callers
    // that must tell them apart check the range themselves.
    if (page == 0 || page > f.pages.size()) return out;
    const qx::PageIntegrity& p = f.pages[page - 1];
    // The bits are tested one by one, not as alternatives, so a page can give several phrases:
    // those of its directory entry first, then its own.
    const uint32_t faults = p.faults;
    if (faults & qx::kFaultNoPage) out.push_back("the directory lists no page");
    if (faults & qx::kFaultOffsetPastEnd)
        out.push_back("its offset " + std::to_string(p.start) + " is past the end of the file");
    if (faults & qx::kFaultOffsetInDirectory)
        out.push_back("its offset " + std::to_string(p.start) + " lies inside the directory (" +
                      plural(int64_t(f.directoryEnd), "byte") + ")");
    // `sameAs` runs parallel to `pages`, so it is indexed from 0, but what it holds is a page
    // number and is printed as it is.
    if (faults & qx::kFaultOffsetRepeated)
        out.push_back("its offset " + std::to_string(p.start) + " is page " +
                      std::to_string(f.sameAs[page - 1]) + "'s too");
    for (std::string& words : ownFaults(p)) out.push_back(std::move(words));
    return out;
}

std::vector<std::string> ownFaults(const qx::PageIntegrity& p) {
    std::vector<std::string> out;
    const qx::PcxHeader& h = p.header;
    const uint32_t faults = p.faults;
    // These offsets are unsigned, so the start is held to the end before subtracting: 1000 to 1100
    // says 100 bytes, while a start past the end says 0 bytes instead of a huge number.
    if (faults & qx::kFaultHeaderCut)
        out.push_back("the page holds " +
                      plural(int64_t(p.end - std::min(p.end, p.start)), "byte") +
                      ", fewer than its 128-byte header");
    if (faults & qx::kFaultNotPcx) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", h.Manufacturer);
        out.push_back(std::string("not a PCX page (its first byte is ") + hex + ", not 0x0A)");
    }
    if (faults & qx::kFaultVersion)
        out.push_back("its version " + std::to_string(h.Version) + " is above 5");
    if (faults & qx::kFaultWidth) out.push_back(emptyWindow("XMin", h.XMin, "XMax", h.XMax));
    if (faults & qx::kFaultHeight) out.push_back(emptyWindow("YMin", h.YMin, "YMax", h.YMax));
    if (faults & qx::kFaultDepth)
        out.push_back(plural(h.PlaneCount, "plane") + " of " + plural(h.BitsPerPlane, "bit") +
                      " is no PCX layout");
    // A length that is not positive is wrong whatever the width needs (and
    // of a page of no known layout or no width, nothing is needed).
    if ((faults & qx::kFaultPlaneRow) && h.PlaneBytesPerLine <= 0)
        out.push_back("PlaneBytesPerLine " + std::to_string(h.PlaneBytesPerLine) +
                      " is not positive");
    else if (faults & qx::kFaultPlaneRow)
        out.push_back("PlaneBytesPerLine " + std::to_string(h.PlaneBytesPerLine) +
                      " is short of the " + plural(p.planeBytesNeeded, "byte") + " that " +
                      plural(p.width, "pixel") + " need");
    // Rows are counted from 1 in the words: 96 complete rows of 200 means that the data end in row
    // 97.
    if (faults & qx::kFaultDataEnds)
        out.push_back("the data ends in row " + std::to_string(p.rowsComplete + 1) + " of " +
                      std::to_string(p.height));
    if (faults & qx::kFaultTrailerMissing)
        out.push_back("the 256-colour palette trailer is missing (a grey ramp stands in)");
    return out;
}

std::vector<std::string> directoryFaults(const qx::FileIntegrity& f) {
    std::vector<std::string> out;
    if (f.terminatorMissing)
        out.push_back("the directory has no 0 word to end its list of " + plural(f.listed, "page") +
                      " before the page data");
    return out;
}

std::vector<std::string> directoryNotes(const qx::FileIntegrity& f) {
    std::vector<std::string> out;
    for (uint32_t page : f.outOfOrder)
        out.push_back("page " + std::to_string(page) + " lies before page " +
                      std::to_string(page - 1) + " in the file");
    // The range excludes `to`: 500 to 620 is told as 120 bytes from offset 500.
    for (const auto& [from, to] : f.unlisted)
        out.push_back(plural(int64_t(to - from), "byte") + " from offset " + std::to_string(from) +
                      " belong to no page");
    return out;
}

// Only reshapes what was read and opens nothing, so the readings from disk, from an open file and
// from memory all end here.
Findings findingsOf(const qx::FileIntegrity& f) {
    // Faults that no salvage mends: there is no page, or no pixels, to read
    // (a layout the format lacks is refused by every load).
    constexpr uint32_t kUnreadable = qx::kFaultNoPage | qx::kFaultOffsetPastEnd |
                                     qx::kFaultHeaderCut | qx::kFaultNotPcx | qx::kFaultWidth |
                                     qx::kFaultHeight | qx::kFaultVersion | qx::kFaultDepth;
    Findings out;
    out.isDcx = f.isDcx;
    out.whole = f.whole();
    // Faults that can come from a wrong directory entry. Damage within a page, such as data that
    // end early, is left out, so it does not mark the directory as damaged.
    constexpr uint32_t kEntryFaults = qx::kFaultOffsetPastEnd | qx::kFaultOffsetInDirectory |
                                      qx::kFaultOffsetRepeated | qx::kFaultNoPage |
                                      qx::kFaultNotPcx | qx::kFaultHeaderCut;
    out.directoryDamaged =
        f.isDcx && (f.terminatorMissing ||
                    std::any_of(f.pages.begin(), f.pages.end(), [](const qx::PageIntegrity& p) {
                        return (p.faults & kEntryFaults) != 0;
                    }));
    for (uint32_t p = 1; p <= f.pages.size(); ++p) {
        const qx::PageIntegrity& facts = f.pages[p - 1];
        PageFinding page;
        page.whole = facts.whole();
        page.faults = pageFaults(f, p);
        page.start = facts.start;
        page.headerRead = facts.headerRead;
        page.width = facts.width;
        page.height = facts.height;
        page.rowsComplete = facts.rowsComplete;
        // Other faults leave something to load: a page with data cut short, a missing palette
        // trailer or a repeated offset is still salvageable.
        page.salvageable = (facts.faults & kUnreadable) == 0;
        // Counted from 0, unlike the row in the fault phrase: with 96 of 200 rows complete, rows 0
        // to 95 have data and this is 96. A page that cannot be salvaged also gets its height
        // here, so look at `salvageable` first.
        page.blankFrom = page.whole                          ? facts.height
                         : facts.faults & qx::kFaultDataEnds ? facts.rowsComplete
                                                             : facts.height;
        out.pages.push_back(std::move(page));
    }
    out.directoryFaults = directoryFaults(f);
    out.directoryNotes = directoryNotes(f);
    return out;
}

bool readFindings(const std::string& file, Findings& out, std::string& error) {
    qx::FileIntegrity f;
    // Reads into a local first, so on failure the caller's `out` keeps what it held.
    if (!readIntegrity(file, f, error)) return false;
    out = findingsOf(f);
    return true;
}

bool readFindings(qxpcx_file* file, const std::string& shown, Findings& out, std::string& error) {
    qx::FileIntegrity f;
    if (!readIntegrity(file, shown, f, error)) return false;
    out = findingsOf(f);
    return true;
}

Findings readFindings(const uint8_t* bytes, size_t size) {
    return findingsOf(readIntegrity(bytes, size));
}

bool readFindings(qxpcx_file* file, const std::string& shown, Findings& out, std::string& error,
                  const ForEach& forEach) {
    qx::FileIntegrity f;
    if (!readIntegrity(file, shown, f, error, forEach)) return false;
    out = findingsOf(f);
    return true;
}

std::string joined(const std::vector<std::string>& phrases) {
    std::string out;
    // The separator goes in front of a phrase once there is text before it, so no phrases give an
    // empty string and one phrase stands alone.
    for (const std::string& p : phrases) out += (out.empty() ? "" : "; ") + p;
    return out;
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    char escape[8];
    for (size_t at = 0; at < s.size();) {
        // Compared as unsigned: where char is signed, a byte such as 0xC3 would be negative and
        // pass for a control character.
        const unsigned char c = uint8_t(s[at]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
            ++at;
        } else if (c < 0x20) {
            // Six characters and the closing null, 7 of the 8 bytes of `escape`.
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
            ++at;
        } else if (c < 0x80) {
            out += char(c);
            ++at;
        } else if (const size_t n = utf8SequenceAt(s, at)) {
            out.append(s, at, n);
            at += n;
        } else {
            // A byte of no UTF-8 sequence: JSON text is UTF-8, so it stands
            // as the replacement character (jsonName keeps the exact bytes).
            out += "\\ufffd";
            ++at;
        }
    }
    return out + "\"";
}

std::string jsonBytes(const std::string& s) {
    std::string out = "\"";
    char escape[8];
    for (const char ch : s) {
        const unsigned char c = uint8_t(ch);
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string jsonName(const char* key, const std::string& name) {
    std::string out = "\"" + std::string(key) + "\": " + jsonString(name);
    if (!wellFormedUtf8(name)) out += ", \"" + std::string(key) + "_bytes\": " + jsonBytes(name);
    return out;
}

namespace {

// Needs no escaping of its own: the keys are fixed text and the phrases pass through jsonString in
// `list`.
std::string reportOf(const qx::FileIntegrity& f) {
    auto list = [](const std::vector<std::string>& items) {
        std::string out = "[";
        for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + jsonString(items[i]);
        return out + "]";
    };
    std::string out =
        std::string("{\"whole\": ") + (f.whole() ? "true" : "false") + ", \"pages\": [";
    for (uint32_t p = 1; p <= f.pages.size(); ++p) {
        out += std::string(p > 1 ? ", " : "") + "{\"page\": " + std::to_string(p) +
               ", \"whole\": " + (f.pages[p - 1].whole() ? "true" : "false") +
               ", \"faults\": " + list(pageFaults(f, p)) + "}";
    }
    return out + "], \"directory_faults\": " + list(directoryFaults(f)) +
           ", \"notes\": " + list(directoryNotes(f)) + "}";
}

}  // namespace

std::string checkReport(const char* path) {
    qx::FileIntegrity f;
    std::string error;
    // A failed reading gives an object with "error" alone, without "whole" or "pages", so a
    // consumer looks for that key first.
    if (!readIntegrity(path, f, error)) return "{\"error\": " + jsonString(error) + "}";
    return reportOf(f);
}

std::string checkReport(qxpcx_file* file) {
    qx::FileIntegrity f;
    std::string error;
    // An open file brings no name along here, so the reason says "the file" where the other
    // overload gives the path.
    if (!readIntegrity(file, "the file", f, error)) return "{\"error\": " + jsonString(error) + "}";
    return reportOf(f);
}

}  // namespace qxembed
