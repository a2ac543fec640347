// safety.cpp - recovery, the refusal to overwrite an input, failure reasons.
#include "tools/safety.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tools/options.h"
#include "tools/progress.h"

namespace qxtool {

namespace {

// The journal's words for a failure of its own, else the result's text.
std::string editFailure(qxpcx_result r) {
    const char* reason = qxpcx_edit_reason();
    if ((r == QXPCX_E_BUSY || r == QXPCX_E_JOURNAL || r == QXPCX_E_NO_FILE || r == QXPCX_E_UNDONE ||
         r == QXPCX_E_BAD_DIRECTORY) &&
        reason && *reason)
        return reason;
    return qxpcx_strerror(r);
}

}  // namespace

std::string repairHint(const std::string& file) {
    return "qxpcx repair " + file +
           " -o NEW.dcx writes a new file with its directory rebuilt from the pages found in it";
}

Edit::Edit(const std::string& file, qxpcx_edit_kind kind, int32_t page, uint32_t saves, bool wait) {
    const qxpcx_result r =
        qxpcx_edit_begin(file.c_str(), kind, page, saves, wait ? 0u : QXPCX_EDIT_NO_WAIT, &edit_);
    if (r == QXPCX_E_BAD_DIRECTORY) throw Failure(editFailure(r) + "; " + repairHint(file));
    if (r != QXPCX_OK) throw Failure(editFailure(r));
}

void Edit::commit() {
    // edit_ stays set whatever the result, so the destructor still frees the handle after a
    // commit, failed or not.
    const qxpcx_result r = qxpcx_edit_commit(edit_);
    if (r != QXPCX_OK) throw Failure(editFailure(r));
}

Hold::Hold(const std::string& file, bool exclusive) {
    const qxpcx_result r =
        qxpcx_hold_begin(file.c_str(), exclusive ? QXPCX_HOLD_EXCLUSIVE : 0u, &hold_);
    // A missing file is an error for an exclusive hold alone, and it is worded from ENOENT with
    // the file's name instead of going through editFailure.
    if (r == QXPCX_OK || (r == QXPCX_E_NO_FILE && !exclusive)) return;
    throw Failure(r == QXPCX_E_NO_FILE ? file + ": " + std::strerror(ENOENT) : editFailure(r));
}

std::unique_ptr<Hold> Hold::sharedAtOnce(const std::string& file) {
    // make_unique cannot reach the private default constructor, hence the plain new.
    std::unique_ptr<Hold> hold(new Hold);
    const qxpcx_result r = qxpcx_hold_begin(file.c_str(), QXPCX_HOLD_NO_WAIT, &hold->hold_);
    // Null means busy and nothing else: a missing file still returns a Hold, so a caller can tell
    // the two apart.
    if (r == QXPCX_E_BUSY) return nullptr;
    if (r == QXPCX_OK || r == QXPCX_E_NO_FILE) return hold;
    throw Failure(editFailure(r));
}

void recoverInterrupted(const std::string& file) {
    const qxpcx_result r = qxpcx_recover(
        file.c_str(), [](void*, const char* notice) { tellLine(std::string("qxpcx: ") + notice); },
        nullptr);
    if (r != QXPCX_OK) throw Failure(editFailure(r));
}

std::string editTarget(const std::string& file) {
    char* target = qxpcx_edit_target(file.c_str());
    if (!target && *qxpcx_edit_reason()) throw Failure(qxpcx_edit_reason());
    if (!target) throw std::bad_alloc();
    std::string resolved = target;
    std::free(target);
    return resolved;
}

void refuseOverInput(const std::string& command, const std::string& input,
                     const std::string& output) {
    if (input == "-" || output == "-") return;
    struct stat in, out;
    // Equal names match even when no file exists yet. Different names match only if both can be
    // examined and share device and inode, so an output still to be created passes.
    const bool same =
        input == output || (::stat(input.c_str(), &in) == 0 && ::stat(output.c_str(), &out) == 0 &&
                            in.st_dev == out.st_dev && in.st_ino == out.st_ino);
    if (same)
        throw Usage(command + ": " + output + " is also an input (" + input +
                    "); write to another file");
}

void refuseOverInput(const std::string& command, const std::string& input,
                     const std::vector<std::string>& outputs) {
    if (input == "-") return;
    struct stat in, out;
    const bool seen = ::stat(input.c_str(), &in) == 0;
    for (const std::string& output : outputs) {
        if (output == "-") continue;
        if (input == output || (seen && ::stat(output.c_str(), &out) == 0 &&
                                in.st_dev == out.st_dev && in.st_ino == out.st_ino))
            throw Usage(command + ": " + output + " is also an input (" + input +
                        "); write to another file");
    }
}

void makeFolders(const std::string& dir) {
    int error = 0;
    // The search starts at 1 so that the leading slash of an absolute path does not yield an empty
    // name. For "a/b/c" the loop makes "a" and "a/b", and the call after it makes "a/b/c".
    for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1))
        if (::mkdir(dir.substr(0, at).c_str(), 0777) != 0 && errno != EEXIST && !error)
            error = errno;  // the first folder that could not be made says why
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST && !error) error = errno;
    // Said once, with the reason, rather than as every output's missing folder.
    struct stat st;
    // This test decides, not the mkdir results: an error on a parent does not matter if the folder
    // is there in the end. When a plain file has the name, mkdir gives EEXIST, error stays 0 and
    // ENOTDIR is reported.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw Failure(dir +
                      ": the folder cannot be made: " + std::strerror(error ? error : ENOTDIR));
}

std::string kernelReason() {
    const int error = qxpcx_system_error();
    return error ? std::strerror(error) : "";
}

void clearKernelReason() {
    qxpcx_clear_system_error();
}

}  // namespace qxtool
