// damage.h - the integrity reading of a file on disk for the tool's
// commands, as the embedding library's findings give it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "embed/findings.h"
#include "tools/budget.h"

namespace qxtool {

// The findings of a file's directory and pages (embed/findings.h); throws
// Failure when it cannot be read.
using qxembed::Findings;
using qxembed::PageFinding;
Findings readFindings(const std::string& file);
// The same of an open file as it was opened, named `shown`, and of bytes.
// Its pages read on up to `jobs` threads.
Findings readFindings(qxpcx_file* file, const std::string& shown, unsigned jobs = 1);
Findings readFindings(const std::vector<uint8_t>& bytes);

// What is wrong with page `page` (1-based); empty for a whole page and for
// one the findings do not list.
std::vector<std::string> pageFaults(const Findings& f, uint32_t page);

using qxembed::joined;
using qxembed::jsonName;
using qxembed::jsonString;

// The exit status of a command that wrote a damaged page by --salvage.
constexpr int kSalvagedStatus = 3;

struct Args;
// Sets the budget from --max-pixels, when given; throws Usage for a bad value.
void maxPixelsOption(const std::string& command, const Args& a);

}  // namespace qxtool
