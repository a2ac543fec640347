// findings.h - the integrity reading of a file on disk (dcx/integrity.h) in
// the words every host reports: what is wrong with each page and with the
// directory. The qxpcx tool, qxpcx_check and the WebAssembly page all say it
// in these words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dcx/integrity.h"

namespace qxembed {

// Reads the file's directory and pages into `out`. False, with the reason in
// `error` ("FILE: No such file or directory", "FILE: not a regular file"),
// when the file cannot be read. A file past 4 GiB is read as its first 4 GiB,
// all that the module's 32-bit offsets reach.
bool readIntegrity(const std::string& file, qx::FileIntegrity& out, std::string& error);

// What is wrong with page `page` (1-based), one phrase per fault: "the data
// ends in row 97 of 200", "XMax 65534 reads as -2: the page has no pixels".
// Empty for a whole page.
std::vector<std::string> pageFaults(const qx::FileIntegrity& f, uint32_t page);

// The directory's damage ("the directory has no terminator ...") and its
// notes, which are not damage (pages out of file order, unlisted bytes).
std::vector<std::string> directoryFaults(const qx::FileIntegrity& f);
std::vector<std::string> directoryNotes(const qx::FileIntegrity& f);

// The phrases joined with "; ".
std::string joined(const std::vector<std::string>& phrases);

// The text as a JSON string, quotes included.
std::string jsonString(const std::string& text);

// The findings of `path` as one JSON object (the answer of qxpcx_check).
std::string checkReport(const char* path);

}  // namespace qxembed
