// cmd_delete.cpp - qxpcx delete: one page out of a DCX file's directory.
#include <cstdio>
#include <string>

#include "tools/commands.h"
#include "tools/inputs.h"
#include "tools/options.h"
#include "tools/pages.h"
#include "tools/safety.h"

namespace qxtool {
namespace {

// Removes one page from a DCX file's directory by one of two routes. Piped input is copied to a
// temporary output, edited there and sent to standard output. A named file is edited in place
// through an Edit, which is opened first and committed last. On both routes a failed delete throws
// before the commit.
int run(int argc, char** argv) {
    const Args a = parse("delete", argc, argv, {{"--page"}, {"--no-wait"}});
    if (a.positional.size() != 1) throw Usage("delete: give one FILE.dcx");
    if (!a.has("--page")) throw Usage("delete: no page given (--page N|last)");
    const std::string file = a.positional[0];
    // The word "last" is passed on as a marker for the library to resolve, not counted here. The
    // page < 0 tests below tell it from real numbers, which start at 1.
    const int32_t page = a.value("--page") == "last"
                             ? QXPCX_LAST_PAGE
                             : number("delete", "--page", a.value("--page"), 1, QXPCX_MAX_PAGES);
    if (needsSpool(file)) {
        // "-" or a pipe: the file read from it, edited, and written to
        // standard output.
        const Spooled in(file);
        OutputFile edited("-");
        in.copyTo(edited.path());
        // No journal is asked for because the file being edited is a temporary copy, so there is
        // no original to restore.
        const qxpcx_result r =
            qxpcx_delete_page_flags(edited.path().c_str(), page, QXPCX_NO_JOURNAL);
        if (r != QXPCX_OK)
            throw Failure((page < 0 ? file + ": the last page" : pageName(file, page)) + ": " +
                          resultText(r, QXPCX_OP_DELETE));
        edited.commit();
        return 0;
    }
    // Only the directory changes, in place, its old bytes kept in a journal.
    Edit edit(file, QXPCX_EDIT_DELETE, page, 0, !a.flag("--no-wait"));
    // Cleared just before the call, so that a reason found afterwards belongs to this delete and
    // not to an earlier operation.
    clearKernelReason();
    const qxpcx_result r = qxpcx_edit_delete(edit.get(), page);
    if (r != QXPCX_OK) {
        // A recorded reason is preferred in the message; when it is empty, the text for the result
        // code stands in.
        const std::string reason = kernelReason();
        throw Failure((page < 0 ? file + ": the last page" : pageName(file, page)) + ": " +
                      (reason.empty() ? resultText(r, QXPCX_OP_DELETE) : reason));
    }
    edit.commit();
    return 0;
}

}  // namespace

const Command kDeleteCommand = {
    "delete",
    "usage: qxpcx delete FILE.dcx --page N|last [--no-wait]\n"
    "\n"
    "Removes page N, or the last page, from the directory of a DCX file of two or\n"
    "more pages. The page data stay in the file. The directory is rewritten in\n"
    "place, its old bytes first kept in a journal beside the file; another edit\n"
    "of the file is waited for unless --no-wait is given. qxpcx compact drops the\n"
    "bytes of deleted pages. FILE '-' reads the file from standard input and\n"
    "writes it, edited, to standard output.\n",
    run,
};

}  // namespace qxtool
