// cmd_check.cpp - qxpcx check: whether each page of a PCX or DCX file is
// whole, or what is wrong with it and where.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/commands.h"
#include "tools/damage.h"
#include "tools/inputs.h"
#include "tools/names.h"
#include "tools/options.h"
#include "tools/safety.h"

namespace qxtool {
namespace {

// Checks each named file in turn and reports, as text lines or one JSON array, which pages are
// whole and what is wrong with the others. For each file, run gathers all the findings in one
// step, then prints them in one of the two forms. A file that cannot be read becomes an entry of
// its own and the loop goes on. The exit status is shared by the whole loop: once a file sets it
// to 1, nothing sets it back.
std::string jsonList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + jsonString(items[i]);
    return out + "]";
}

int run(int argc, char** argv) {
    const Args a = parse("check", argc, argv, {{}, {"--json"}});
    if (a.positional.empty()) throw Usage("check: no FILE given");
    const bool json = a.flag("--json");
    int status = 0;
    if (json) std::printf("[");
    for (size_t n = 0; n < a.positional.size(); ++n) {
        const std::string& file = a.positional[n];
        // Declared outside the try because the printing below needs the findings after the input
        // itself has gone out of scope.
        Findings f;
        try {
            // An edit that was cut short is rolled back before the file is opened, so the check
            // sees a settled file; piped input has no such edit to undo.
            if (!needsSpool(file)) recoverInterrupted(file);
            Spooled input(file, true);  // "-" and pipes read into memory
            input.holdForReading();
            f = input.integrity();
        } catch (const std::runtime_error& e) {
            status = 1;
            // The comma depends on n alone, here and in the entry for a file that was read, so
            // failed and checked files mix in one valid array: none before the first, one before
            // each later one.
            if (json)
                std::printf("%s\n  {%s, \"error\": %s}", n ? "," : "",
                            jsonName("file", file).c_str(), jsonString(e.what()).c_str());
            else
                std::fprintf(stderr, "qxpcx: %s\n", printable(e.what()).c_str());
            continue;
        }
        if (!f.whole) status = 1;
        const std::vector<std::string>&dirFaults = f.directoryFaults, &notes = f.directoryNotes;
        if (json) {
            std::printf("%s\n  {%s, \"format\": \"%s\", \"whole\": %s, \"pages\": [", n ? "," : "",
                        jsonName("file", file).c_str(), f.isDcx ? "DCX" : "PCX",
                        f.whole ? "true" : "false");
            // Pages count from 1 as the user names them, while the vector counts from 0: page 1 is
            // pages[0]. pageFaults takes the page number, not the index.
            for (uint32_t p = 1; p <= f.pages.size(); ++p) {
                const PageFinding& page = f.pages[p - 1];
                std::printf("%s\n    {\"page\": %u, \"whole\": %s, \"offset\": %llu",
                            p > 1 ? "," : "", p, page.whole ? "true" : "false",
                            static_cast<unsigned long long>(page.start));
                // Size and row count are left out when the header was not read, so a consumer must
                // treat these keys as optional.
                if (page.headerRead)
                    std::printf(", \"width\": %d, \"height\": %d, \"rows_complete\": %lld",
                                page.width, page.height, static_cast<long long>(page.rowsComplete));
                if (!page.whole)
                    std::printf(", \"faults\": %s", jsonList(pageFaults(f, p)).c_str());
                std::printf("}");
            }
            std::printf("], \"directory_faults\": %s, \"notes\": %s}", jsonList(dirFaults).c_str(),
                        jsonList(notes).c_str());
            continue;
        }
        // -q: the damaged pages and the directory's faults alone.
        const bool quiet = verbosity == Verbosity::Quiet;
        for (uint32_t p = 1; p <= f.pages.size(); ++p) {
            const std::vector<std::string> faults = pageFaults(f, p);
            if (quiet && faults.empty()) continue;
            std::printf("%s: page %u: %s\n", printable(file).c_str(), p,
                        faults.empty() ? "ok" : ("damaged: " + joined(faults)).c_str());
        }
        // Printed under -q as well, since these are damage; the notes below are not, and -q drops
        // them.
        for (const std::string& d : dirFaults)
            std::printf("%s: damaged: %s\n", printable(file).c_str(), d.c_str());
        if (!quiet)
            for (const std::string& note : notes)
                std::printf("%s: note: %s\n", printable(file).c_str(), note.c_str());
        if (f.directoryDamaged && !quiet)
            std::printf("%s: hint: %s\n", printable(file).c_str(),
                        printable(repairHint(file)).c_str());
    }
    // Closes the bracket printed before the loop. Failed files continue rather than return, so
    // they still get here.
    if (json) std::printf("\n]\n");
    return status;
}

}  // namespace

const Command kCheckCommand = {
    "check",
    "usage: qxpcx check [--json] FILE...\n"
    "\n"
    "Reads each PCX or DCX file without decoding it and prints one line per\n"
    "page: ok, or what is wrong and where (\"the data ends in row 97 of 200\",\n"
    "a header field that reads as negative, a palette trailer missing, a page\n"
    "offset past the end of the file). A DCX file's directory is checked too;\n"
    "pages out of file order and bytes that no page lists are noted, which\n"
    "the tool's own edits leave and which are not damage. Where the directory is\n"
    "damaged, a hint names the qxpcx repair that rebuilds it. --json prints the\n"
    "same as one JSON array. Exit status: 0 when every page of every file is\n"
    "whole, 1 otherwise.\n",
    run,
};

}  // namespace qxtool
