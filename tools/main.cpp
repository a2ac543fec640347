// qxpcx - a command-line host of the PCX/DCX filter module: page information,
// export to PNG or PNM, import, and the pages of DCX files. Each command is
// its own unit (tools/cmd_*.cpp) over the shared option parser; this picks
// one and turns its failures into the exit status.
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "embed/qxpcx_embed.h"
#include "tools/commands.h"
#include "tools/formats/formats.h"
#include "tools/names.h"
#include "tools/options.h"

namespace qxtool {
namespace {

const char* const kToolHelp =
    "usage: qxpcx [-q|-v] [--wait SECONDS|--no-wait] COMMAND [OPTIONS] ...\n"
    "\n"
    "A PCX/DCX utility built on the filter module QXPCX10N.\n"
    "\n"
    "commands:\n"
    "  info FILE...                       every page's size, depth, resolution, palette\n"
    "  check FILE...                      whether every page is whole, or what is wrong\n"
    "  export FILE... (-o OUT|-d DIR) [--page N|--pages LIST|--all] [-j N]\n"
    "                [--compress C] [--dpi X[,Y]]\n"
    "                                     pages to PNG, PNM, TIFF, JPEG or PDF\n"
    "  import IN... (-o OUT|-d DIR) [--pages LIST] [--bpp B [--threshold N]]\n"
    "               [--dpi X[,Y]] [-j N]\n"
    "                                     PCX or DCX files from PNG, PNM, TIFF or JPEG\n"
    "  add IN... FILE.dcx [--insert N|--replace N] [--pages LIST]\n"
    "                     [--bpp B [--threshold N]] [--dpi X[,Y]] [--force]\n"
    "                                     pages into a DCX file (appended by default)\n"
    "  delete FILE.dcx --page N|last      one page out of a DCX file\n"
    "  compact FILE.dcx [-o OUT]          the file without the bytes of dropped pages\n"
    "  sheet FILE... -o OUT [--size PX]   a contact sheet of every page\n"
    "  repair FILE.dcx -o OUT [--scan]    a new file, its directory rebuilt from the pages found\n"
    "\n"
    "'-' reads standard input or writes standard output in every command. -q says\n"
    "nothing but failures, -v names each file written; --version prints the\n"
    "versions. --wait SECONDS (default 300) bounds how long any command waits for\n"
    "a file that another process is editing or, for an edit, reading; --no-wait\n"
    "waits not at all (the command then fails, saying who holds the file).\n"
    "'qxpcx COMMAND --help' describes a command. Options that take a\n"
    "value take it as the next word or after '=' (--page=2). Exit status:\n"
    "0 success, 1 failure, 2 misuse, 3 a damaged page written by --salvage (export, import)\n"
    "or kept by repair.\n";

const Command* const kCommands[] = {
    &kInfoCommand,    &kExportCommand, &kImportCommand, &kAddCommand,    &kDeleteCommand,
    &kCompactCommand, &kSheetCommand,  &kCheckCommand,  &kRepairCommand,
};

// The longest --wait, in seconds: its milliseconds fit 31 bits.
constexpr long kMostWait = 2000000;

int run(int argc, char** argv) {
    // -q, -v, --wait and --no-wait, wherever they stand before "--", are the
    // tool's own; add and delete see --no-wait too, for their edits.
    std::vector<char*> words;
    bool ended = false;
    std::string commandName;
    qxpcx_set_wait(300 * 1000);
    for (int i = 0; i < argc; ++i) {
        const std::string w = argv[i];
        if (i > 0 && !ended && w == "-q") {
            verbosity = Verbosity::Quiet;
        } else if (i > 0 && !ended && w == "-v") {
            verbosity = Verbosity::Verbose;
        } else if (i > 0 && !ended && (w == "--wait" || w.rfind("--wait=", 0) == 0)) {
            std::string value = w == "--wait" ? (i + 1 < argc ? argv[++i] : "") : w.substr(7);
            char* end = nullptr;
            errno = 0;
            const long seconds = value.empty() || value[0] < '0' || value[0] > '9'
                                     ? -1
                                     : std::strtol(value.c_str(), &end, 10);
            if (seconds < 0 || errno != 0 || *end != '\0' || seconds > kMostWait)
                throw Usage("--wait takes a number of seconds from 0 to " +
                            std::to_string(kMostWait) + ", not '" + value + "'");
            qxpcx_set_wait(int32_t(seconds * 1000));
        } else if (i > 0 && !ended && w == "--no-wait") {
            qxpcx_set_wait(0);
            if (commandName == "add" || commandName == "delete") words.push_back(argv[i]);
        } else {
            if (i > 0 && commandName.empty() && !ended) commandName = w;
            ended = ended || w == "--";
            words.push_back(argv[i]);
        }
    }
    argc = int(words.size());
    words.push_back(nullptr);
    argv = words.data();
    if (argc < 2) {
        std::fputs(kToolHelp, stderr);
        return 2;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        std::fputs(kToolHelp, stdout);
        return 0;
    }
    if (name == "--version") {
        std::printf("qxpcx %s (libtiff %s, libjpeg-turbo %s, libharu %s)\n", qxpcx_version(),
                    formatLibraryVersions().tiff.c_str(), formatLibraryVersions().jpeg.c_str(),
                    formatLibraryVersions().pdf.c_str());
        return 0;
    }
    const Command* command = nullptr;
    for (const Command* c : kCommands)
        if (name == c->name) command = c;
    if (!command) throw Usage("unknown command '" + name + "' (see qxpcx --help)");
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) break;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(command->help, stdout);
            return 0;
        }
    }
    return command->run(argc - 2, argv + 2);
}

}  // namespace
}  // namespace qxtool

namespace {

// What a command printed must have reached standard output: `qxpcx check
// --json f > report.json` on a full disk is a failure, not a report cut short
// with status 0.
int withOutputWritten(int status) {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    std::fprintf(stderr, "qxpcx: standard output: cannot be written: %s\n",
                 errno ? std::strerror(errno) : "write error");
    return status == 2 ? 2 : 1;
}

// An edit holds each of its inputs open until it commits, and a shell's
// glob gives it thousands: the soft limit on descriptors (often 1024) is
// raised to the hard one, as far as the system lets a process go.
void raiseDescriptorLimit() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
    raiseDescriptorLimit();
    // SIGINT, SIGTERM and SIGHUP during an edit roll it back before the
    // tool ends by them. First, so that the handlers the tool installs for
    // its temporary files pass the signal on to these.
    qxpcx_edit_guard_signals();
    try {
        return withOutputWritten(qxtool::run(argc, argv));
    } catch (const qxtool::Usage& e) {
        std::fprintf(stderr, "qxpcx: %s\n", qxtool::printable(e.what()).c_str());
        return 2;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "qxpcx: out of memory\n");
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qxpcx: %s\n", qxtool::printable(e.what()).c_str());
        return 1;
    }
}
