// cmd_compact.cpp - qxpcx compact: a DCX file rewritten with only its listed
// pages, so that the bytes of replaced and deleted pages go.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "tools/commands.h"
#include "tools/damage.h"
#include "tools/inputs.h"
#include "tools/names.h"
#include "tools/options.h"
#include "tools/pages.h"
#include "tools/progress.h"
#include "tools/safety.h"
#include "tools/temp_file.h"

namespace qxtool {
namespace {

uint64_t sizeOf(const std::string& name) {
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

int run(int argc, char** argv) {
    const Args a = parse("compact", argc, argv, {{"-o", "--max-pixels"}, {}});
    maxPixelsOption("compact", a);
    if (a.positional.size() != 1) throw Usage("compact: give one FILE.dcx");
    const std::string file = a.positional[0];
    // -o naming FILE itself asks for what no -o does: FILE compacted in place.
    struct stat in, named;
    const bool outIsFile = a.has("-o") && !needsSpool(file) && a.value("-o") != "-" &&
                           ::stat(file.c_str(), &in) == 0 &&
                           ::stat(a.value("-o").c_str(), &named) == 0 &&
                           in.st_dev == named.st_dev && in.st_ino == named.st_ino;
    if (a.has("-o") && !outIsFile && !needsSpool(file))
        refuseOverInput("compact", file, a.value("-o"));
    const bool inPlace = (!a.has("-o") || outIsFile) && !needsSpool(file);
    // In place, a symbolic link is followed: the file it names is replaced.
    const std::string target = needsSpool(file) ? file : editTarget(file);
    const std::string out = a.has("-o") && !outIsFile ? a.value("-o") : inPlace ? target : "-";
    if (toTerminal(out))
        throw Usage("compact: standard output is a terminal: redirect it, or give -o OUT");
    // The exclusive lock that page edits take, held on the file while it is
    // read and replaced, so that an add or delete neither runs meanwhile nor
    // is lost under the new file (a waiting editor finds the name on a new
    // file and locks that), and readers see the old file or the new one. An
    // interrupted edit's journal is rolled back first. This process's own
    // reads of the file go on under it.
    std::unique_ptr<Hold> lock;
    if (!needsSpool(file)) {
        recoverInterrupted(target);
        lock = std::make_unique<Hold>(target, /*exclusive=*/true);
    }
    const Spooled input(file);
    // The library names the file it was given: a piped input's temporary
    // copy is the input here.
    const auto asGiven = [&](std::string what) {
        if (input.path() != file && what.compare(0, input.path().size(), input.path()) == 0)
            what = file + what.substr(input.path().size());
        return what;
    };
    // A damaged directory is not rewritten: which pages it lists is in doubt.
    if (qxpcx_check_directory(input.path().c_str()) == QXPCX_E_BAD_DIRECTORY)
        throw Failure(asGiven(qxpcx_edit_reason()) + "; the file is not compacted; " +
                      repairHint(file));
    const std::shared_ptr<const PcxFile> opened = [&] {
        try {
            return input.pcxFile();
        } catch (const Failure& e) {
            input.requireWhole(1);  // the damage in check's words, when it finds why
            throw Failure(asGiven(e.what()));
        }
    }();
    const PcxFile& source = *opened;
    if (!source.isDcx()) throw Failure(file + ": not a DCX file (a PCX file has nothing to drop)");
    const uint32_t count = source.pageCount();
    // A damaged page is refused, naming its faults: saved again, its missing
    // rows would pass for whole ones.
    for (uint32_t p = 1; p <= count; ++p) input.requireWhole(p);
    struct stat original;
    if (inPlace && ::stat(target.c_str(), &original) != 0)
        throw Failure(file + ": " + std::strerror(errno));

    // Every listed page, loaded as the module gives it and saved again at its
    // own depth: exact, and nothing of the unlisted bytes comes along.
    OutputFile temp(out);
    Progress progress("compacting page", count);
    for (uint32_t p = 1; p <= count; ++p) {
        progress.step(p);
        const auto image = source.loadImage(p);
        savePage(temp.path(), *image, image->bits_per_pixel, QXPCX_SAVE_APPEND, 0, out,
                 "page " + std::to_string(p) + ": saving " + pageName(file, int32_t(p)) + " again");
    }
    const uint64_t before = input.memory() ? input.memory()->size() : sizeOf(input.path()),
                   after = sizeOf(temp.path());
    if (inPlace && after >= before) {
        // Nothing to drop: a new file would be no smaller (its directory
        // block may well be larger), so the file stays as it is.
        if (verbosity != Verbosity::Quiet)
            std::printf("%s: %u page%s, %llu bytes: nothing to reclaim, the file is unchanged\n",
                        printable(file).c_str(), count, count == 1 ? "" : "s",
                        static_cast<unsigned long long>(before));
        return 0;
    }
    // The new file takes the old one's owner (where allowed), attributes,
    // ACL and mode, all set on its descriptor before it is renamed.
    try {
        temp.commit();
    } catch (const std::runtime_error& e) {
        throw Failure(e.what());
    }
    if (verbosity != Verbosity::Quiet) {
        FILE* report = out == "-" ? stderr : stdout;
        // A copy to -o can come out larger: the full directory block where
        // the old file had a short one.
        const bool smaller = after <= before;
        std::fprintf(report, "%s: %u page%s, %llu bytes before, %llu after: %llu bytes %s\n",
                     printable(file).c_str(), count, count == 1 ? "" : "s",
                     static_cast<unsigned long long>(before),
                     static_cast<unsigned long long>(after),
                     static_cast<unsigned long long>(smaller ? before - after : after - before),
                     smaller ? "reclaimed" : "larger");
    }
    return 0;
}

}  // namespace

const Command kCompactCommand = {
    "compact",
    "usage: qxpcx compact FILE.dcx [-o OUT] [--max-pixels N]\n"
    "\n"
    "Rewrites the pages listed in the directory of a DCX file into a new file,\n"
    "leaving out the bytes that replaced and deleted pages leave behind, and\n"
    "reports the bytes reclaimed. Each page is saved again at its own depth,\n"
    "pixel for pixel. Without -o the new file replaces FILE, with FILE's mode and\n"
    "owner (a symbolic link is followed); -o OUT writes it to OUT instead ('-':\n"
    "standard output, as for FILE '-', but not to a terminal; -o FILE itself\n"
    "is the same as no -o). The file is replaced as a whole or not\n"
    "at all, and not when the new file would be no smaller. Edits of FILE\n"
    "meanwhile wait for it.\n",
    run,
};

}  // namespace qxtool
