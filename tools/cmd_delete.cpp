// cmd_delete.cpp - qxpcx delete: one page out of a DCX file's directory.
#include <string>

#include "tools/commands.h"
#include "tools/options.h"
#include "tools/pages.h"

namespace qxtool {
namespace {

int run(int argc, char** argv) {
    const Args a = parse("delete", argc, argv, {{"--page"}, {}});
    if (a.positional.size() != 1) throw Usage("delete: give one FILE.dcx");
    if (!a.has("--page")) throw Usage("delete: no page given (--page N|last)");
    const std::string file = a.positional[0];
    const int32_t page = a.value("--page") == "last"
                             ? QXPCX_LAST_PAGE
                             : number("delete", "--page", a.value("--page"), 1, 1023);
    const qxpcx_result r = qxpcx_delete_page(file.c_str(), page);
    if (r != QXPCX_OK)
        throw Failure((page < 0 ? file + ": the last page" : pageName(file, page)) + ": " +
                      resultText(r, QXPCX_OP_DELETE));
    return 0;
}

}  // namespace

const Command kDeleteCommand = {
    "delete",
    "usage: qxpcx delete FILE.dcx --page N|last\n"
    "\n"
    "Removes page N, or the last page, from the directory of a DCX file of two or\n"
    "more pages. The page data stay in the file.\n",
    run,
};

}  // namespace qxtool
