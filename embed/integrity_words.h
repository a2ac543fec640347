// integrity_words.h - the codec's integrity reading (dcx/integrity.h) in the
// words of findings.h, for the library's own code; hosts take findings.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dcx/integrity.h"
#include "embed/findings.h"

namespace qxembed {

// Reads the file's directory and pages into `out`. False, with the reason in
// `error` ("FILE: No such file or directory", "FILE: not a regular file"),
// when the file cannot be read. A file past 4 GiB is read as its first 4 GiB,
// all that the module's 32-bit offsets reach.
bool readIntegrity(const std::string& file, qx::FileIntegrity& out, std::string& error);
// The same of an open file as it was opened, and of bytes in memory.
bool readIntegrity(qxpcx_file* file, const std::string& shown, qx::FileIntegrity& out,
                   std::string& error);
qx::FileIntegrity readIntegrity(const uint8_t* bytes, size_t size);
// The same of an open file, its pages scanned through `forEach`.
bool readIntegrity(qxpcx_file* file, const std::string& shown, qx::FileIntegrity& out,
                   std::string& error, const ForEach& forEach);

// What is wrong with page `page` (1-based), one phrase per fault: "the data
// ends in row 97 of 200", "XMax 65534 reads as -2: the page has no pixels".
// Empty for a whole page.
std::vector<std::string> pageFaults(const qx::FileIntegrity& f, uint32_t page);

// The faults of a page of its own, its header's and its data's, without
// those of its directory entry: the words of pageFaults.
std::vector<std::string> ownFaults(const qx::PageIntegrity& p);

// The directory's damage ("the directory has no terminator ...") and its
// notes, which are not damage (pages out of file order, unlisted bytes).
std::vector<std::string> directoryFaults(const qx::FileIntegrity& f);
std::vector<std::string> directoryNotes(const qx::FileIntegrity& f);

// The reading as the hosts take it.
Findings findingsOf(const qx::FileIntegrity& f);

}  // namespace qxembed
