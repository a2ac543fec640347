// repair.cpp - qxpcx_repair: a DCX file with its directory rebuilt from the
// pages found in it (dcx/repair.h), written to a new file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dcx/directory.h"
#include "dcx/repair.h"
#include "embed/calls.h"
#include "embed/fd.h"
#include "embed/file_lock.h"
#include "embed/findings.h"
#include "embed/integrity_words.h"
#include "embed/qxpcx_embed.h"

// Plans the repair of a DCX file, optionally writes the repaired copy, and hands the caller a
// report it can walk item by item. qxpcx_repair checks its arguments and runs repair, which locks
// and opens the input, has the codec build a plan through readFd and seekFd, copies the pages out
// through writeFd when an output is named, and lets describe turn the plan into report lines. The
// codec sees only callbacks, so Input and Output carry the errno values back for repair to check
// after each codec call. The accessors read the finished report, which lives until
// qxpcx_repair_free.
struct qxpcx_repair_report {
    struct Line {
        qxpcx_repair_item item;
        std::string words;
    };
    std::vector<Line> lines;
    uint32_t pages = 0;
    uint64_t size = 0;
};

namespace {

using qxembed::editReason;

// The input, and the first reason a read or seek of it failed: the codec
// takes a failed read for the file's end, so a plan made from one would
// describe bytes that were never read.
struct Input {
    int fd;
    // Set once and never cleared, so one check after a codec call covers the reads and seeks made
    // up to then, planning included.
    int error = 0;
};

int32_t readFd(void* context, void* buffer, uint32_t count) noexcept {
    Input& in = *static_cast<Input*>(context);
    // The byte count goes back as an int32_t with -1 for failure, so a request is capped at
    // INT32_MAX: one for 3,000,000,000 bytes reads at most 2,147,483,647.
    const uint32_t most = std::min<uint32_t>(count, INT32_MAX);
    for (;;) {
        const ssize_t got = ::read(in.fd, buffer, most);
        if (got >= 0) return int32_t(got);
        // A signal that interrupts the read is no failure: it is retried and leaves no error
        // behind.
        if (errno == EINTR) continue;
        if (!in.error) in.error = errno;
        return -1;
    }
}

int32_t seekFd(void* context, uint32_t offset, int32_t origin) noexcept {
    Input& in = *static_cast<Input*>(context);
    // Any origin but kSeekFromEnd counts from the start. The offset is unsigned, so a seek from
    // the end with offset 0 lands on the file's size and none can go back from there.
    const off_t at =
        ::lseek(in.fd, off_t(offset), origin == qx::kSeekFromEnd ? SEEK_END : SEEK_SET);
    if (at < 0 && !in.error) in.error = errno;
    return at < 0 ? -1 : int32_t(uint32_t(at));
}

struct Output {
    int fd;
    int error = 0;
};

bool writeFd(void* context, const void* bytes, uint32_t count) noexcept {
    Output& out = *static_cast<Output*>(context);
    const auto* p = static_cast<const uint8_t*>(bytes);
    // write may take fewer bytes than asked: if 60 of 100 are put, p moves on by 60 and the loop
    // goes round for the other 40.
    while (count > 0) {
        const ssize_t put = ::write(out.fd, p, count);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            // A write that puts 0 bytes sets no errno, so it is recorded as ENOSPC. This ends the
            // loop and gives repair a nonzero error to report.
            out.error = put < 0 ? errno : ENOSPC;
            return false;
        }
        p += put;
        count -= uint32_t(put);
    }
    return true;
}

std::string plural(uint64_t n, const char* one) {
    return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

// Why an entry is no page of the repaired file, in words.
std::string lossWords(const qx::RepairEntry& e, uint32_t size) {
    const std::string offset = "its offset " + std::to_string(e.value);
    switch (e.loss) {
        case qx::EntryLoss::Zero:
            return "a 0 word inside the list, which ended it early";
        case qx::EntryLoss::PastEnd:
            return offset + " is past the end of the file (" + plural(size, "byte") + ")";
        case qx::EntryLoss::InDirectory:
            return offset + " lies inside the directory";
        case qx::EntryLoss::Repeated:
            return offset + " is entry " + std::to_string(e.sameAs) + "'s too";
        case qx::EntryLoss::NoPage:
            // substr(4) cuts the leading "its ", so an offset of 300 reads "no PCX page at offset
            // 300: " and then the faults.
            return "no PCX page at " + offset.substr(4) + ": " +
                   qxembed::joined(qxembed::ownFaults(e.page));
        case qx::EntryLoss::InPageData:
            return "the word is page data: no 0 word ends the list before the pages";
        case qx::EntryLoss::Damaged:
            return "damaged, left out as asked: " + qxembed::joined(qxembed::ownFaults(e.page));
    }
    // Reached only by a loss value that has no case above.
    return "";
}

void add(qxpcx_repair_report& r, uint32_t kind, const qx::RepairPage* page, uint32_t number,
         std::string words) {
    // Zeroed first, so a note, which has no page, reports 0 for entry, slot, whole, offset and
    // bytes.
    qxpcx_repair_item item{};
    item.kind = kind;
    item.page = number;
    if (page) {
        item.entry = page->entry;
        item.slot = page->slot;
        item.whole = page->page.whole() ? 1 : 0;
        item.offset = page->start;
        // A kept page gives the size the plan counts for it; any other gives the span from its
        // start to copyEnd.
        item.bytes = kind == QXPCX_REPAIR_KEPT ? page->bytes() : page->copyEnd - page->start;
    }
    r.lines.push_back({item, std::move(words)});
}

// Line order is what callers see by index: opening notes, kept pages in their new order, dropped
// entries, damaged pages, unkept pages, then the note on a stopped scan. Kept pages are numbered
// from 1; the others carry page number 0.
void describe(const qx::RepairPlan& plan, uint32_t size, qxpcx_repair_report& r) {
    r.pages = uint32_t(plan.pages.size());
    r.size = plan.size();
    if (!plan.magic)
        add(r, QXPCX_REPAIR_NOTE, nullptr, 0,
            "the file does not begin with the DCX magic number: its words are read as a "
            "directory all the same");
    if (plan.directoryLost)
        add(r, QXPCX_REPAIR_NOTE, nullptr, 0,
            "no entry of the directory stands for a page: every page found in the file is kept, "
            "in file order (a deleted page's bytes among them)");
    for (size_t i = 0; i < plan.pages.size(); ++i)
        add(r, QXPCX_REPAIR_KEPT, &plan.pages[i], uint32_t(i + 1),
            qxembed::joined(qxembed::ownFaults(plan.pages[i].page)));
    // These are directory words with no usable page behind them, so the item is filled by hand:
    // offset is the raw word from the directory, and bytes stays 0.
    for (const qx::RepairEntry& e : plan.dropped) {
        qxpcx_repair_item item{};
        item.kind = QXPCX_REPAIR_DROPPED;
        item.entry = e.index;
        item.offset = e.value;
        r.lines.push_back({item, lossWords(e, size)});
    }
    for (const qx::RepairPage& p : plan.damaged)
        add(r, QXPCX_REPAIR_DROPPED, &p, 0,
            "damaged, left out as asked: " + qxembed::joined(qxembed::ownFaults(p.page)));
    for (const qx::RepairPage& p : plan.unkept)
        add(r, QXPCX_REPAIR_UNKEPT, &p, 0, qxembed::joined(qxembed::ownFaults(p.page)));
    if (plan.scanStopped)
        add(r, QXPCX_REPAIR_NOTE, nullptr, 0,
            "the scan stopped at offset " + std::to_string(plan.scanStoppedAt) +
                ": too many headers there lead to no page");
}

// The same file, by device and inode.
bool sameFile(const struct stat& a, const char* other) {
    struct stat b;
    // Comparing device and inode catches a hard link, a symlink or another spelling of the path.
    // An output that does not exist yet fails stat and counts as a different file.
    return ::stat(other, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

qxpcx_result fail(qxpcx_result result, const std::string& words) {
    editReason = words;
    return result;
}

// A read or seek of the input failed: the repair fails with its reason
// (qxpcx_io_error), whatever the plan made of the bytes that were read.
qxpcx_result failedInput(const std::string& name, int error) {
    qxembed::ioError = error;
    return fail(QXPCX_E_IO, name + ": " + std::strerror(error));
}

qxpcx_result repair(const char* path, const char* output, uint32_t flags,
                    qxpcx_repair_report** report) {
    const std::string name = path;
    qxembed::FileLock lock;
    try {
        // Taken before the open and kept in a local that lives until repair returns, so planning
        // and copying both happen under it.
        lock = qxembed::FileLock::take(name, qxembed::LockMode::Shared, /*wait=*/true,
                                       /*required=*/false, qxembed::tellNotice);
    } catch (const qxembed::JournalError& e) {
        return qxembed::journalFailure(e);
    }
    const qxembed::Fd in(::open(path, O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return fail(QXPCX_OPEN_FAILED, name + ": " + std::strerror(errno));
    struct stat st;
    // A directory can be opened read-only, so it gets this far and is turned away here.
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(QXPCX_E_NO_FILE, name + ": not a regular file");
    // Must come before the output is opened: O_TRUNC on the same file would empty the input before
    // a page was copied.
    if (output && sameFile(st, output))
        return fail(QXPCX_E_ARGUMENT, name + ": the repaired file must not replace it");
    // The module's offsets reach the first 4 GiB.
    const uint32_t size = uint32_t(std::min<uint64_t>(uint64_t(st.st_size), UINT32_MAX));
    Input input{in.get()};
    const qx::StreamReader reader{&input, readFd, seekFd};
    qx::RepairOptions options;
    options.scan = flags & QXPCX_REPAIR_SCAN;
    options.dropDamaged = flags & QXPCX_REPAIR_DROP_DAMAGED;
    const qx::RepairPlan plan = qx::dcxPlanRepair(reader, size, options);
    // Checked before the plan is looked at: a failed read can leave the plan without pages, which
    // would otherwise be reported as a bad format.
    if (input.error) return failedInput(name, input.error);
    if (plan.plainPcx)
        return fail(QXPCX_NOT_MULTIPAGE, name + ": a PCX file: it has no directory to repair");
    if (plan.pages.empty()) return fail(QXPCX_BAD_FORMAT, name + ": no PCX page found in it");
    if (plan.size() > UINT32_MAX)
        return fail(QXPCX_E_TOO_LARGE, name + ": the repaired file would pass 4 GiB");
    // With no output the call is a dry run: the report is made from the same plan and nothing is
    // written.
    if (output) {
        // Opened only once the plan has passed the checks above, so a refused repair leaves an
        // existing output file untouched.
        const qxembed::Fd out(
            ::open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
        if (out.get() < 0)
            return fail(QXPCX_CREATE_FAILED, std::string(output) + ": " + std::strerror(errno));
        Output sink{out.get()};
        const qx::StreamWriter writer{&sink, writeFd};
        std::vector<uint8_t> buffer(1u << 16);
        const bool copied =
            qx::dcxWriteRepair(reader, plan, writer, buffer.data(), uint32_t(buffer.size()));
        // The input's error goes first, since a failed read can also make the copy fail and would
        // then be blamed on a changed file.
        if (input.error) return failedInput(name, input.error);
        if (!copied) {
            if (sink.error)
                return fail(QXPCX_WRITE_FAILED,
                            std::string(output) + ": " + std::strerror(sink.error));
            return fail(QXPCX_READ_FAILED, name + ": the file changed while it was read");
        }
        // fsync gives EINVAL or EROFS for a target that cannot be synced, such as a pipe, so these
        // two do not fail the repair.
        if (::fsync(out.get()) != 0 && errno != EINVAL && errno != EROFS)
            return fail(QXPCX_WRITE_FAILED, std::string(output) + ": " + std::strerror(errno));
    }
    // Owned here until describe is done: if building a line throws, the report is freed and the
    // caller's pointer stays null.
    auto made = std::make_unique<qxpcx_repair_report>();
    describe(plan, size, *made);
    *report = made.release();
    return QXPCX_OK;
}

}  // namespace

extern "C" {

qxpcx_result qxpcx_repair(const char* path, const char* output, uint32_t flags,
                          qxpcx_repair_report** report) {
    qxembed::callBegins();
    if (!report) return QXPCX_E_ARGUMENT;
    *report = nullptr;
    // Unknown flag bits are refused, not ignored.
    if (!path || (flags & ~(QXPCX_REPAIR_SCAN | QXPCX_REPAIR_DROP_DAMAGED)))
        return QXPCX_E_ARGUMENT;
    // Success sets no words, so a reason left by an earlier call has to be cleared here.
    editReason.clear();
    return qxembed::guarded([&] { return repair(path, output, flags, report); });
}

uint32_t qxpcx_repair_items(const qxpcx_repair_report* report) {
    return report ? uint32_t(report->lines.size()) : 0;
}

uint32_t qxpcx_repair_pages(const qxpcx_repair_report* report) {
    return report ? report->pages : 0;
}

uint64_t qxpcx_repair_size(const qxpcx_repair_report* report) {
    return report ? report->size : 0;
}

// Indexes run from 0 to qxpcx_repair_items - 1. The item is copied out, so it outlives the report.
qxpcx_result qxpcx_repair_item_at(const qxpcx_repair_report* report, uint32_t index,
                                  qxpcx_repair_item* item) {
    qxembed::callBegins();
    if (!report || !item || index >= report->lines.size()) return QXPCX_E_ARGUMENT;
    *item = report->lines[index].item;
    return QXPCX_OK;
}

const char* qxpcx_repair_words(const qxpcx_repair_report* report, uint32_t index) {
    if (!report || index >= report->lines.size()) return "";
    // The pointer belongs to the report and dangles once qxpcx_repair_free has run; a caller that
    // needs the words longer must copy them.
    return report->lines[index].words.c_str();
}

// Null is accepted, since delete ignores it.
void qxpcx_repair_free(qxpcx_repair_report* report) {
    delete report;
}

}  // extern "C"
