// findings.h - the integrity reading of a file on disk in the words every
// host reports: what is wrong with each page and with the directory. The
// qxpcx tool, qxpcx_check and the WebAssembly page all say it in these
// words. No type of the codec's: the library's own code takes
// integrity_words.h for those.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "embed/qxpcx_embed.h"

namespace qxembed {

// What is wrong with a page of a file, and what a salvaged load of it
// finds: in words, with the facts the hosts report.
struct PageFinding {
    bool whole = true;
    std::vector<std::string> faults;  // one phrase per fault; empty when whole
    uint64_t start = 0;               // the page's offset in the file
    bool headerRead = false;          // its 128 header bytes could be read
    int32_t width = 0, height = 0;    // as its header declares them
    int64_t rowsComplete = 0;         // the rows its data cover in full
    bool salvageable = false;         // a salvaged load finds pixels to give
    int64_t blankFrom = 0;            // the first row a salvaged load leaves blank (height: none)
};

// A file's findings: each page its directory lists, and the directory's own.
struct Findings {
    bool isDcx = false;
    bool whole = true;  // every page and the directory
    std::vector<PageFinding> pages;
    std::vector<std::string> directoryFaults;  // damage
    std::vector<std::string> directoryNotes;   // not damage (pages out of order, unlisted bytes)
    // A DCX file whose directory qxpcx_repair would mend: no terminator, or
    // an entry past the end, inside the directory, repeated or at no page.
    bool directoryDamaged = false;
};

// Reads the file's directory and pages into `out`. False, with the reason in
// `error` ("FILE: No such file or directory", "FILE: not a regular file"),
// when the file cannot be read. A file past 4 GiB is read as its first 4 GiB,
// all that the module's 32-bit offsets reach.
bool readFindings(const std::string& file, Findings& out, std::string& error);
// The same of an open file, as it was opened (qxpcx_read), named `shown` in
// the reason: "-: the file changed since it was opened", "-: cannot be read:
// Input/output error".
bool readFindings(qxpcx_file* file, const std::string& shown, Findings& out, std::string& error);
// The same of bytes in memory (their first 4 GiB), which cannot fail.
Findings readFindings(const uint8_t* bytes, size_t size);

// Runs work(i) for every i below count, in any order, on threads of the
// host's or on the calling one; work does not throw.
using ForEach = std::function<void(size_t count, const std::function<void(size_t)>& work)>;
// readFindings of an open file, its pages read through `forEach` (each page
// through a reading of its own, qxpcx_read being safe on any thread): the
// same findings, and the same failure, that of the first page whose read
// fails after the directory's.
bool readFindings(qxpcx_file* file, const std::string& shown, Findings& out, std::string& error,
                  const ForEach& forEach);

// The phrases joined with "; ".
std::string joined(const std::vector<std::string>& phrases);

// The text as a JSON string, quotes included: always well-formed UTF-8,
// with control characters as \u00XX and every byte that is part of no UTF-8
// sequence as U+FFFD, the replacement character.
std::string jsonString(const std::string& text);

// Every byte of `bytes` as the character of the same number, U+0000 to
// U+00FF (printable ASCII as itself, every other byte as \u00XX): a JSON
// string from which the exact bytes come back (in Python, s.encode("latin-1")).
std::string jsonBytes(const std::string& bytes);

// A JSON member for a file name: "KEY": the name as jsonString gives it,
// and, when the name is not well-formed UTF-8, "KEY_bytes": its exact bytes
// as jsonBytes gives them.
std::string jsonName(const char* key, const std::string& name);

// The findings of `path` as one JSON object (the answer of qxpcx_check).
std::string checkReport(const char* path);
std::string checkReport(qxpcx_file* file);

}  // namespace qxembed
