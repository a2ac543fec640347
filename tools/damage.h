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

// A page's damage as a command that writes pages takes it.
struct PageDamage {
    std::vector<std::string> faults;  // in check's words; empty for a whole page
    bool salvageable = false;         // --salvage finds pixels to write
    int32_t width = 0, height = 0;    // as its header declares them
    int64_t blankFrom = 0;            // the first row its data do not cover; height when none
};
struct FileDamage {
    std::vector<PageDamage> pages;  // each page the directory lists
};
// The damage of each page of a PCX or DCX file; throws Failure when it
// cannot be read.
FileDamage readDamage(const std::string& file);

// Pages the damage leaves a page's rows short of: the first row the data
// does not cover in full (0-based), or the height when it covers them all.
int64_t firstBlankRow(const qx::PageIntegrity& page);

// The exit status of a command that wrote a damaged page by --salvage.
constexpr int kSalvagedStatus = 3;

struct Args;
// Sets the budget from --max-pixels, when given; throws Usage for a bad value.
void maxPixelsOption(const std::string& command, const Args& a);

}  // namespace qxtool
