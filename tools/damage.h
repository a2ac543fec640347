// damage.h - the codec's integrity reading of a file on disk for the tool's
// commands, in the words of embed/findings.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dcx/integrity.h"
#include "embed/findings.h"
#include "tools/budget.h"

namespace qxtool {

// Reads the file's directory and pages; throws Failure when it cannot be read.
qx::FileIntegrity readIntegrity(const std::string& file);

// The words of the findings (embed/findings.h).
using qxembed::directoryFaults;
using qxembed::directoryNotes;
using qxembed::joined;
using qxembed::jsonString;
using qxembed::pageFaults;

// Pages the damage leaves a page's rows short of: the first row the data
// does not cover in full (0-based), or the height when it covers them all.
int64_t firstBlankRow(const qx::PageIntegrity& page);

// The exit status of a command that wrote a damaged page by --salvage.
constexpr int kSalvagedStatus = 3;

struct Args;
// Sets the budget from --max-pixels, when given; throws Usage for a bad value.
void maxPixelsOption(const std::string& command, const Args& a);

}  // namespace qxtool
