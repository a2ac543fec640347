// edit.cpp - the library's edits of files in place: saves and deletes
// through the journal (embed/journal.h), the edit handles that group them,
// the holds that keep a file still across calls, and the signal guard a
// host may ask for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dcx/directory.h"
#include "dcx/edit.h"
#include "embed/calls.h"
#include "embed/directory_check.h"
#include "embed/fd.h"
#include "embed/file_lock.h"
#include "embed/journal.h"
#include "embed/links.h"
#include "embed/load.h"
#include "embed/module.h"
#include "embed/qxpcx_embed.h"
#include "kernel/kernel.h"
#include "platform/host/bitmap.h"
#include "platform/host/convert.h"

// An edit in place: the journal, and what it allows.
struct qxpcx_edit {
    std::unique_ptr<qxembed::JournaledEdit> journal;
    // The journal's exclusive lock, as this process's reads of the file see
    // it: they go on without waiting for it.
    qxembed::FileLock lock;
    uint32_t kind = 0;
    uint32_t saves = 0;  // saves the journal covers
    uint32_t saved = 0;
    bool committed = false;
    // Rolled back before it was done (a failed save, or a signal): its
    // later saves and its commit fail.
    bool undone = false;
};

// A lock on a file that a caller holds across calls.
struct qxpcx_hold {
    qxembed::FileLock lock;
};

namespace qxembed {

thread_local std::string editReason;

void setReason(const std::string& words) {
    editReason = words;
}

void tellNotice(const std::string& notice) {
    std::fprintf(stderr, "qxpcx: %s\n", notice.c_str());
}

qxpcx_result journalFailure(const JournalError& e) {
    editReason = e.what();
    if (dynamic_cast<const DamagedDirectory*>(&e)) return QXPCX_E_BAD_DIRECTORY;
    if (e.error == EWOULDBLOCK || e.error == EBUSY) return QXPCX_E_BUSY;
    if (e.error == ECANCELED) return QXPCX_E_UNDONE;
    // A delete needs the file, and a save needs its folder.
    if (e.error == ENOENT) return QXPCX_E_NO_FILE;
    return QXPCX_E_JOURNAL;
}

}  // namespace qxembed

namespace {

// The saves' first conversion option: how pictures become 1-bit pages
// (qxpcx_set_threshold).
std::atomic<uint32_t> bilevelOption{0};

using qxembed::editReason;
using qxembed::FileLock;
using qxembed::guarded;
using qxembed::journalFailure;
using qxembed::LockMode;
using qxembed::Module;
using qxembed::tellNotice;

// The pages the module finds listed in the file: a DCX directory's count,
// 1 for any other file with bytes, 0 for an empty or missing file.
uint32_t listedPages(const std::string& path) {
    uint8_t block[qx::DCX_DIRECTORY_SIZE] = {};
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) return 0;
    const size_t n = std::fread(block, 1, sizeof block, in);
    std::fclose(in);
    if (n == 0) return 0;
    const qx::DcxDirectory dir(block);
    return dir.isDcx() ? dir.pageCount() : 1;
}

bool knownSaveMode(uint32_t mode) {
    return mode == QXPCX_SAVE_NEW || mode == QXPCX_SAVE_APPEND || mode == QXPCX_SAVE_INSERT ||
           mode == QXPCX_SAVE_REPLACE;
}

// The refusal of an edit of the regular file `path` (a save of `image` at
// `bits` of `mode`, or with QXPCX_EDIT_DELETE a delete, of page `page`)
// that its directory and the picture decide before anything is written, as
// the save (saveInto, in its order) or the delete (the module's, or
// deleteFromFull's) would refuse it once the journal is made: the picture,
// a page the file lacks, the depth (unless `depth` is false: the module's
// refusal then undoes an edit of several saves), a delete from a file
// that is no DCX file of two or more pages or of a page it does not list.
// QXPCX_OK where the
// edit is to go on and decide itself: a file that cannot be read, is not a
// regular file, or whose directory is damaged (the edit refuses it, before
// its journal), and where a null `image` leaves the picture unknown.
qxpcx_result refusalBeforeWriting(const std::string& path, uint32_t mode, int32_t page,
                                  const qxpcx_image* image, int32_t bits, bool depth = true) {
    if (image) {
        host::HostBitmap bitmap;
        if (const qxpcx_result made = qxembed::bitmapOf(*image, bitmap); made != QXPCX_OK)
            return made;
    }
    const qxembed::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return QXPCX_OK;
    // The directory as the module reads it: the file's first bytes, zeros past them.
    std::vector<uint8_t> head(qx::DCX_DIRECTORY_SIZE);
    size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = ::pread(fd.get(), head.data() + got, head.size() - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return QXPCX_OK;
        if (n == 0) break;
        got += size_t(n);
    }
    if (!qxembed::directoryDamage(std::vector<uint8_t>(head.begin(), head.begin() + got),
                                  uint64_t(st.st_size))
             .empty())
        return QXPCX_OK;
    qx::DcxDirectory dir(head.data());
    if (mode == QXPCX_EDIT_DELETE) {
        switch (qx::dcxRemoveEntryEvenFull(dir, page).check) {
            case qx::DcxRemoval::Check::NotMultiPage:
                return QXPCX_NOT_MULTIPAGE;
            case qx::DcxRemoval::Check::BadPage:
                return QXPCX_BAD_PAGE;
            case qx::DcxRemoval::Check::Removed:
                return QXPCX_OK;
        }
        return QXPCX_OK;
    }
    if (mode == QXPCX_SAVE_INSERT || mode == QXPCX_SAVE_REPLACE) {
        const uint32_t pages = got == 0 ? 0 : dir.isDcx() ? dir.pageCount() : 1;
        const uint32_t last = mode == QXPCX_SAVE_INSERT ? pages + 1 : pages;
        if (page < 1 || uint32_t(page) > last) return QXPCX_E_NO_SUCH_PAGE;
    }
    if (image && depth) {
        const int32_t depth = bits ? bits : qxembed::savedDepth(*image);
        if (depth != 1 && depth != 4 && depth != 8 && depth != 24) return QXPCX_BAD_BITS_PER_PIXEL;
    }
    return QXPCX_OK;
}

// The same refusal before a one-call edit begins, read under the shared lock
// of a reading call: nothing is opened for writing, locked for an edit or
// journaled. QXPCX_OK too where the lock cannot be had: the edit then waits
// or fails as it does.
qxpcx_result refusalBeforeEdit(const char* path, uint32_t mode, int32_t page,
                               const qxpcx_image* image, int32_t bits) {
    return guarded([&]() -> qxpcx_result {
        std::string target;
        FileLock lock;
        try {
            // A link that is not followed is the edit's to refuse.
            target = qxembed::resolveTarget(path);
            lock = FileLock::take(target, LockMode::Shared, /*wait=*/true, /*required=*/false,
                                  tellNotice);
        } catch (const qxembed::JournalError&) {
            editReason.clear();
            return QXPCX_OK;
        }
        return refusalBeforeWriting(target, mode, page, image, bits);
    });
}

// One save into `path` (the file itself, its links followed, during an
// edit). `ran` tells whether the module was called: a picture or page
// refused before it writes nothing.
qxpcx_result saveInto(const std::string& path, const qxpcx_image& image, int32_t bits,
                      uint32_t mode, int32_t page, bool& ran) {
    ran = false;
    host::HostBitmap bitmap;
    const qxpcx_result made = qxembed::bitmapOf(image, bitmap);
    if (made != QXPCX_OK) return made;
    Module* m = qxembed::sharedModule();
    if (!m || !m->save) return QXPCX_E_MODULE;
    // The module appends a page whose number lies past the last, and takes
    // one below 1 as page 1: a replace or insert of a page the file does not
    // have is refused instead (QXPCX_LAST_PAGE names no page here).
    if (mode == QXPCX_SAVE_INSERT || mode == QXPCX_SAVE_REPLACE) {
        const uint32_t pages = listedPages(path);
        const uint32_t last = mode == QXPCX_SAVE_INSERT ? pages + 1 : pages;
        if (page < 1 || uint32_t(page) > last) return QXPCX_E_NO_SUCH_PAGE;
    }
    FilterSaveRequest req{};
    req.FileName = path.c_str();
    req.Bitmap = bitmap.handle();
    req.BitsPerPixel = bits ? bits : qxembed::savedDepth(image);
    switch (mode) {
        case QXPCX_SAVE_APPEND:
            req.SaveFlags = SAVEFLAG_APPEND_PAGE;
            break;
        case QXPCX_SAVE_INSERT:
            req.PageFlags = PAGEFLAG_INSERT;
            req.PageNumber = page;
            break;
        case QXPCX_SAVE_REPLACE:
            req.PageFlags = PAGEFLAG_REPLACE;
            req.PageNumber = page;
            break;
        default:
            break;
    }
    req.ConversionOption1 = bilevelOption;
    host::hostSetSaveCallbacks(req);
    ran = true;
    return m->save(&req);
}

// A read or write of the directory block that failed: the system's reason,
// as qxpcx_io_error gives it.
qxpcx_result ioFailure() {
    qxembed::ioError = errno;
    return QXPCX_E_IO;
}

// The module refuses every page of a full directory (1023 pages): its rule
// moves the terminator down a word, and a full list's terminator is word
// 1024, which it never reads. The library removes that entry itself, by the
// codec's directory edit: the entries after the page move down, word 1023
// becomes the terminator, and the first 4 x 1023 + 4 bytes are written back
// in one write, the pages' bytes left where they are, as the module leaves
// a deleted page's. It runs where the module's delete would, on a directory
// that the edit's check found whole (every offset past the 4100-byte block),
// inside the journal's range of a delete. `done` is false for any directory
// that is not full: that is the module's.
qxpcx_result deleteFromFull(const std::string& path, int32_t page, bool& done) {
    done = false;
    const qxembed::Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return QXPCX_OK;  // the module's open says why
    uint8_t block[qx::DCX_DIRECTORY_SIZE] = {};
    size_t got = 0;
    while (got < sizeof block) {
        const ssize_t n = ::pread(fd.get(), block + got, sizeof block - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return QXPCX_OK;  // the module reads it again, and fails as it does
        if (n == 0) break;
        got += size_t(n);
    }
    qx::DcxDirectory dir(block);
    if (!dir.isDcx() || dir.pageCount() != qx::DCX_MAX_PAGES) return QXPCX_OK;
    done = true;
    const qx::DcxRemoval removal = qx::dcxRemoveEntryEvenFull(dir, page);
    if (removal.check != qx::DcxRemoval::Check::Removed) return QXPCX_BAD_PAGE;
    // The bytes written hold the list and nothing past it.
    for (uint32_t i = 1; i <= qx::DCX_MAX_PAGES - 1; ++i)
        if (dir.word(i) < removal.bytes) return QXPCX_E_BAD_DIRECTORY;
    size_t put = 0;
    while (put < removal.bytes) {
        const ssize_t n = ::pwrite(fd.get(), block + put, removal.bytes - put, off_t(put));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ioFailure();
        put += size_t(n);
    }
    return QXPCX_OK;
}

qxpcx_result deleteFrom(const std::string& path, int32_t page) {
    bool full = false;
    if (const qxpcx_result r = deleteFromFull(path, page, full); full) return r;
    Module* m = qxembed::sharedModule();
    if (!m || !m->deletePage) return QXPCX_E_MODULE;
    FilterDeleteRequest req{};
    req.FileName = path.c_str();
    req.PageNumber = page;
    return m->deletePage(&req);
}

qxembed::EditKind journalKind(uint32_t kind) {
    switch (kind) {
        case QXPCX_EDIT_INSERT:
            return qxembed::EditKind::Insert;
        case QXPCX_EDIT_REPLACE:
            return qxembed::EditKind::Replace;
        case QXPCX_EDIT_DELETE:
            return qxembed::EditKind::Delete;
        default:
            return qxembed::EditKind::Append;
    }
}

// Rolls the edit back now and marks it undone; a rollback that fails
// leaves its journal, which the next edit or read of the file rolls back.
void undo(qxpcx_edit& edit) {
    try {
        edit.journal->rollback();
    } catch (const qxembed::JournalError& e) {
        editReason = e.what();
    }
    edit.lock.release();
    edit.undone = true;
}

// Whether a signal asked for the edit to be undone: it is then rolled back.
bool undoneBySignal(qxpcx_edit& edit) {
    if (!edit.journal->undoAsked()) return false;
    undo(edit);
    editReason = edit.journal->target() + ": the edit was undone by a signal";
    return true;
}

// Makes the edit's journal before its first write, once; a journal that
// cannot be made ends the edit, as it ends one that cannot begin.
qxpcx_result journalBeforeWriting(qxpcx_edit& edit) {
    try {
        edit.journal->writeJournal();
    } catch (const qxembed::JournalError& e) {
        edit.lock.release();
        edit.undone = true;
        return journalFailure(e);
    }
    return QXPCX_OK;
}

// The refusal of an edit without the journal of a file whose directory is
// damaged, as the journal refuses one; QXPCX_OK for a file that may be
// edited, or that cannot be read (the module then says why).
qxpcx_result refuseDamaged(const std::string& path) {
    std::string damage;
    if (!qxembed::directoryDamageOf(path, damage) || damage.empty()) return QXPCX_OK;
    editReason = path + ": the DCX directory is damaged, and the file is not edited: " + damage;
    return QXPCX_E_BAD_DIRECTORY;
}

// Syncs the folder that holds `path`.
bool syncFolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    const qxembed::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0;
}

// A new file in place of the file at `path` (its links followed): saved
// into a temporary file of its own beside it, synced, and renamed over the
// old one while the edits' lock is held on it, so that the old file is
// never cut short in place: a failure, a full disk or a crash leaves it
// whole, and its readers see it or the new file. The new file has the old
// one's mode and, where allowed, its owner; a new name gets the umask's
// mode. A name that is not a regular file (a device, a FIFO) is written
// through.
qxpcx_result saveNew(const std::string& path, const qxpcx_image& image, int32_t bits) {
    std::string target;
    try {
        target = qxembed::resolveTarget(path);
    } catch (const qxembed::JournalError& e) {
        editReason = e.what();  // a link not followed: nothing is made
        return QXPCX_CREATE_FAILED;
    }
    struct stat old;
    const bool existed = ::stat(target.c_str(), &old) == 0;
    // A file or FIFO that another user made in a shared sticky folder would
    // keep her as its owner, or hand her the bytes: nothing is made.
    if (existed && (S_ISREG(old.st_mode) || S_ISFIFO(old.st_mode)) &&
        !qxembed::fileMayBeReplaced(target, old)) {
        editReason = target +
                     ": a file that another user made in a shared folder (sticky, writable by "
                     "all) is not written";
        return QXPCX_CREATE_FAILED;
    }
    bool ran = false;
    if (existed && !S_ISREG(old.st_mode))
        return saveInto(target, image, bits, QXPCX_SAVE_NEW, 0, ran);
    // The picture is checked before anything is made.
    {
        host::HostBitmap probe;
        if (const qxpcx_result made = qxembed::bitmapOf(image, probe); made != QXPCX_OK)
            return made;
    }
    FileLock lock;
    if (existed) {
        try {
            lock = FileLock::take(target, LockMode::Exclusive, /*wait=*/true, /*required=*/false,
                                  tellNotice);
        } catch (const qxembed::JournalError& e) {
            return journalFailure(e);
        }
    }
    static std::atomic<uint32_t> made{0};
    std::string temp;
    qxembed::Fd fd;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        char suffix[48];
        std::snprintf(suffix, sizeof suffix, ".qxpcx-%x-%x", unsigned(::getpid()),
                      unsigned(made.fetch_add(1)));
        temp = target + suffix;
        fd.reset(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) {
        const int e = errno;
        editReason = temp + ": the new file cannot be made: " + std::strerror(e);
        // The kernel keeps the system's reason of its callers' failed file
        // calls (qxpcx_system_error): it is asked for the name too, without
        // creating it, and fails as the creation did.
        const int32_t handle =
            krnOpenFile(temp.c_str(), KRN_OPEN_BINARY | KRN_OPEN_READWRITE, KRN_PERM_WRITE);
        if (handle >= 0) krnCloseFile(handle);
        return QXPCX_CREATE_FAILED;
    }
    auto fail = [&](qxpcx_result r, const std::string& why) {
        ::unlink(temp.c_str());
        if (!why.empty()) editReason = target + ": " + why;
        return r;
    };
    if (existed) {
        if (::fchmod(fd.get(), old.st_mode & 07777) != 0)
            return fail(QXPCX_WRITE_FAILED,
                        std::string("cannot take the old file's mode: ") + std::strerror(errno));
        if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0 && errno != EPERM)
            return fail(QXPCX_WRITE_FAILED,
                        std::string("cannot take the old file's owner: ") + std::strerror(errno));
    }
    const qxpcx_result r = saveInto(temp, image, bits, QXPCX_SAVE_NEW, 0, ran);
    if (r != QXPCX_OK) return fail(r, "");
    if (::fsync(fd.get()) != 0)
        return fail(QXPCX_WRITE_FAILED,
                    std::string("the new file cannot be synced: ") + std::strerror(errno));
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return fail(QXPCX_WRITE_FAILED,
                    std::string("the new file cannot take its name: ") + std::strerror(errno));
    syncFolderOf(target);
    return QXPCX_OK;
}

// An edit of one call: begun, made, and committed when it succeeded (else
// rolled back as it is freed).
template <typename F>
qxpcx_result oneEdit(const char* path, uint32_t kind, int32_t page, F&& body) {
    qxpcx_edit* edit = nullptr;
    qxpcx_result r = qxpcx_edit_begin(path, kind, page, 1, 0, &edit);
    if (r != QXPCX_OK) return r;
    r = body(edit);
    if (r == QXPCX_OK) r = qxpcx_edit_commit(edit);
    qxpcx_edit_free(edit);
    return r;
}

}  // namespace

extern "C" {

qxpcx_result qxpcx_save(const char* path, const qxpcx_image* image, int32_t bits, uint32_t mode,
                        int32_t page) {
    qxembed::callBegins();
    const bool journaled = (mode & QXPCX_NO_JOURNAL) == 0;
    mode &= ~QXPCX_NO_JOURNAL;
    if (!path || !image || !knownSaveMode(mode)) return QXPCX_E_ARGUMENT;
    // A new file replaces whatever had the name, never cutting it short in
    // place; every other save edits.
    if (mode == QXPCX_SAVE_NEW && journaled)
        return guarded([&]() -> qxpcx_result {
            editReason.clear();
            return saveNew(path, *image, bits);
        });
    if (mode == QXPCX_SAVE_NEW || !journaled)
        return guarded([&]() -> qxpcx_result {
            editReason.clear();
            if (mode != QXPCX_SAVE_NEW)
                if (const qxpcx_result r = refuseDamaged(path); r != QXPCX_OK) return r;
            bool ran = false;
            return saveInto(path, *image, bits, mode, page, ran);
        });
    // A save refused before it writes touches nothing, the file's times included.
    if (const qxpcx_result r = refusalBeforeEdit(path, mode, page, image, bits); r != QXPCX_OK)
        return r;
    return oneEdit(path, mode, page,
                   [&](qxpcx_edit* edit) { return qxpcx_edit_save(edit, image, bits, page); });
}

qxpcx_result qxpcx_delete_page(const char* path, int32_t page) {
    return qxpcx_delete_page_flags(path, page, 0);
}

qxpcx_result qxpcx_delete_page_flags(const char* path, int32_t page, uint32_t flags) {
    qxembed::callBegins();
    if (!path || (flags & ~QXPCX_NO_JOURNAL) != 0) return QXPCX_E_ARGUMENT;
    if (flags & QXPCX_NO_JOURNAL)
        return guarded([&]() -> qxpcx_result {
            editReason.clear();
            if (const qxpcx_result r = refuseDamaged(path); r != QXPCX_OK) return r;
            return deleteFrom(path, page);
        });
    if (const qxpcx_result r = refusalBeforeEdit(path, QXPCX_EDIT_DELETE, page, nullptr, 0);
        r != QXPCX_OK)
        return r;
    return oneEdit(path, QXPCX_EDIT_DELETE, page,
                   [&](qxpcx_edit* edit) { return qxpcx_edit_delete(edit, page); });
}

qxpcx_result qxpcx_edit_begin(const char* path, uint32_t kind, int32_t page, uint32_t saves,
                              uint32_t flags, qxpcx_edit** edit) {
    qxembed::callBegins();
    if (!edit) return QXPCX_E_ARGUMENT;
    *edit = nullptr;
    if (!path || kind < QXPCX_EDIT_APPEND || kind > QXPCX_EDIT_DELETE ||
        (flags & ~QXPCX_EDIT_NO_WAIT) != 0)
        return QXPCX_E_ARGUMENT;
    editReason.clear();
    return guarded([&]() -> qxpcx_result {
        auto made = std::make_unique<qxpcx_edit>();
        made->kind = kind;
        made->saves = kind == QXPCX_EDIT_DELETE ? 0 : saves;
        try {
            // Its lock would wait for this thread's own hold or read of the file.
            const std::string target = qxembed::resolveTarget(path);
            if (qxembed::heldForReading(target))
                throw qxembed::JournalError(
                    target + ": this thread is reading it (a hold, or the call this is inside)",
                    EBUSY);
            made->journal = std::make_unique<qxembed::JournaledEdit>(
                path, journalKind(kind), page, made->saves, (flags & QXPCX_EDIT_NO_WAIT) == 0,
                tellNotice, /*journalNow=*/false);
            // The journal is made now, so that a failure to make it is the
            // begin's, unless the edit of that page is refused before it
            // writes: then it is made, should another page be edited, by
            // the first write.
            if (refusalBeforeWriting(made->journal->through(), kind, page, nullptr, 0) == QXPCX_OK)
                made->journal->writeJournal();
            made->lock = FileLock::edit(made->journal->through());
        } catch (const qxembed::JournalError& e) {
            return journalFailure(e);
        }
        *edit = made.release();
        return QXPCX_OK;
    });
}

qxpcx_result qxpcx_edit_save(qxpcx_edit* edit, const qxpcx_image* image, int32_t bits,
                             int32_t page) {
    qxembed::callBegins();
    if (!edit || !image || edit->committed || edit->kind == QXPCX_EDIT_DELETE)
        return QXPCX_E_ARGUMENT;
    if (edit->undone) return QXPCX_E_UNDONE;
    // The journal holds what this many saves can overwrite, and no more.
    if (edit->saved >= edit->saves) return QXPCX_E_ARGUMENT;
    return guarded([&]() -> qxpcx_result {
        if (undoneBySignal(*edit)) return QXPCX_E_UNDONE;
        ++edit->saved;
        // Refused before it writes: the edit goes on, and nothing is written.
        if (const qxpcx_result refused =
                refusalBeforeWriting(edit->journal->through(), edit->kind, page, image, bits,
                                     /*depth=*/false);
            refused != QXPCX_OK)
            return refused;
        if (const qxpcx_result r = journalBeforeWriting(*edit); r != QXPCX_OK) return r;
        bool ran = false;
        const qxpcx_result r =
            saveInto(edit->journal->through(), *image, bits, edit->kind, page, ran);
        // A signal that came while the module wrote: what it wrote goes.
        if (undoneBySignal(*edit)) return QXPCX_E_UNDONE;
        // A save that failed may have written part of the file.
        if (r != QXPCX_OK && ran) undo(*edit);
        return r;
    });
}

qxpcx_result qxpcx_edit_delete(qxpcx_edit* edit, int32_t page) {
    qxembed::callBegins();
    if (!edit || edit->committed || edit->kind != QXPCX_EDIT_DELETE) return QXPCX_E_ARGUMENT;
    if (edit->undone) return QXPCX_E_UNDONE;
    return guarded([&]() -> qxpcx_result {
        if (undoneBySignal(*edit)) return QXPCX_E_UNDONE;
        if (const qxpcx_result refused =
                refusalBeforeWriting(edit->journal->through(), QXPCX_EDIT_DELETE, page, nullptr, 0);
            refused != QXPCX_OK) {
            // The edit stands or falls whole, as after any failed delete:
            // it is undone, which writes nothing where it has written
            // nothing yet.
            undo(*edit);
            return refused;
        }
        if (const qxpcx_result r = journalBeforeWriting(*edit); r != QXPCX_OK) return r;
        const qxpcx_result r = deleteFrom(edit->journal->through(), page);
        if (undoneBySignal(*edit)) return QXPCX_E_UNDONE;
        if (r != QXPCX_OK) undo(*edit);
        return r;
    });
}

qxpcx_result qxpcx_edit_commit(qxpcx_edit* edit) {
    qxembed::callBegins();
    if (!edit || edit->committed) return QXPCX_E_ARGUMENT;
    if (edit->undone) {
        editReason = edit->journal->target() + ": the edit was undone before its commit";
        return QXPCX_E_UNDONE;
    }
    return guarded([&]() -> qxpcx_result {
        try {
            edit->journal->commit();
        } catch (const qxembed::JournalError& e) {
            edit->lock.release();
            edit->undone = true;
            return journalFailure(e);
        }
        edit->lock.release();
        edit->committed = true;
        return QXPCX_OK;
    });
}

void qxpcx_edit_free(qxpcx_edit* edit) {
    if (!edit) return;
    try {
        // Rolls back unless committed; a rollback that fails leaves the
        // journal, which the next edit or open of the file rolls back.
        if (!edit->committed && !edit->undone) edit->journal->rollback();
    } catch (...) {
    }
    edit->lock.release();
    try {
        delete edit;
    } catch (...) {
    }
}

qxpcx_result qxpcx_edit_guard_signals(void) {
    qxembed::callBegins();
    return guarded([]() -> qxpcx_result {
        qxembed::installSignalGuard();
        return QXPCX_OK;
    });
}

void qxpcx_set_wait(int32_t milliseconds) {
    qxembed::setWaitLimit(milliseconds);
}

void qxpcx_set_threshold(int32_t level) {
    bilevelOption = level < 0 ? 0 : host::HOST_THRESHOLD | uint32_t(std::min(level, 255));
}

qxpcx_result qxpcx_recover(const char* path, qxpcx_notice_fn notice, void* user) {
    qxembed::callBegins();
    if (!path) return QXPCX_E_ARGUMENT;
    editReason.clear();
    return guarded([&]() -> qxpcx_result {
        try {
            qxembed::recoverFile(path, [&](const std::string& said) {
                if (notice) notice(user, said.c_str());
            });
        } catch (const qxembed::JournalError& e) {
            return journalFailure(e);
        }
        return QXPCX_OK;
    });
}

qxpcx_result qxpcx_check_directory(const char* path) {
    qxembed::callBegins();
    if (!path) return QXPCX_E_ARGUMENT;
    editReason.clear();
    return guarded([&]() -> qxpcx_result {
        std::string damage;
        if (!qxembed::directoryDamageOf(path, damage)) {
            editReason = std::string(path) + ": " + std::strerror(errno);
            return QXPCX_E_NO_FILE;
        }
        if (damage.empty()) return QXPCX_OK;
        editReason = std::string(path) + ": the DCX directory is damaged: " + damage;
        return QXPCX_E_BAD_DIRECTORY;
    });
}

char* qxpcx_edit_target(const char* path) {
    if (!path) return nullptr;
    try {
        editReason.clear();
        const std::string target = qxembed::resolveTarget(path);
        char* out = static_cast<char*>(std::malloc(target.size() + 1));
        if (out) std::memcpy(out, target.c_str(), target.size() + 1);
        return out;
    } catch (const qxembed::JournalError& e) {
        editReason = e.what();
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

qxpcx_result qxpcx_hold_begin(const char* path, uint32_t flags, qxpcx_hold** hold) {
    qxembed::callBegins();
    if (!hold) return QXPCX_E_ARGUMENT;
    *hold = nullptr;
    if (!path || (flags & ~(QXPCX_HOLD_EXCLUSIVE | QXPCX_HOLD_NO_WAIT)) != 0)
        return QXPCX_E_ARGUMENT;
    editReason.clear();
    return guarded([&]() -> qxpcx_result {
        struct stat st;
        if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return QXPCX_E_NO_FILE;
        const bool exclusive = (flags & QXPCX_HOLD_EXCLUSIVE) != 0;
        auto made = std::make_unique<qxpcx_hold>();
        try {
            made->lock = FileLock::take(path, exclusive ? LockMode::Exclusive : LockMode::Shared,
                                        (flags & QXPCX_HOLD_NO_WAIT) == 0, exclusive, tellNotice);
        } catch (const qxembed::JournalError& e) {
            if (e.error == EDEADLK) {
                editReason = e.what();
                return QXPCX_E_BUSY;
            }
            return journalFailure(e);
        }
        *hold = made.release();
        return QXPCX_OK;
    });
}

void qxpcx_hold_end(qxpcx_hold* hold) {
    delete hold;
}

const char* qxpcx_edit_reason(void) {
    return editReason.c_str();
}

}  // extern "C"
