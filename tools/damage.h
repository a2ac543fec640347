// damage.h - the codec's integrity reading of a file on disk, in the words
// the tool reports: what is wrong with each page and with the directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dcx/integrity.h"
#include "tools/budget.h"

namespace qxtool {

// Reads the file's directory and pages; throws Failure when it cannot be read.
qx::FileIntegrity readIntegrity(const std::string& file);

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

// Pages the damage leaves a page's rows short of: the first row the data
// does not cover in full (0-based), or the height when it covers them all.
int64_t firstBlankRow(const qx::PageIntegrity& page);

// The exit status of a command that wrote a damaged page by --salvage.
constexpr int kSalvagedStatus = 3;

struct Args;
// Sets the budget from --max-pixels, when given; throws Usage for a bad value.
void maxPixelsOption(const std::string& command, const Args& a);

// The text as a JSON string, quotes included.
std::string jsonString(const std::string& text);

}  // namespace qxtool
