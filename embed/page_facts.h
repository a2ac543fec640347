// page_facts.h - what the probe does not report about a page: where it lies
// in the file, its header fields, and where the loader takes its palette.
#pragma once

#include <cstdint>
#include <string>

#include "embed/qxpcx_embed.h"
#include "pcx/integrity.h"

namespace qxembed {

struct PageFacts {
    // The file could be opened for the reading (a kernel file of a source
    // takes a descriptor): else nothing below was read, and `openError`
    // is the system's error number.
    bool opened = false;
    int openError = 0;
    bool haveHeader = false;  // the page's 128 header bytes could be read
    uint64_t start = 0, end = 0;
    int32_t version = 0, encoding = 0, bitsPerPlane = 0, planes = 0;
    bool knownLayout = false;  // planes and bits are one of the format's layouts (pcx/layout.h)
    qxpcx_palette_source palette = QXPCX_PALETTE_NONE;
    bool dataComplete = false;  // the coded data end before the page's end
    uint64_t dataEnd = 0;       // just past them when complete, else the page's end
    int readError = 0;          // the system's error number when a read failed, else 0
};

// Page `page` (1-based) of the file; the bounds are 0, 0 when the directory
// does not list it.
PageFacts pageFacts(const std::string& path, uint32_t page);
// The same of a file by the kernel's name for it (embed/source.h).
PageFacts pageFacts(const char* name, uint32_t page);
// The same, without where the coded data end (dataComplete false, dataEnd
// the page's end) unless `dataEnd`: a look at the header and the palette
// alone, which reads the page's data only for an 8-bit page of a DCX file.
PageFacts pageFacts(const char* name, uint32_t page, bool dataEnd);

// The header of page `page` (located as the loader locates it), without a
// look at the page's data. False when the file cannot be opened or 128
// header bytes are not there (`readError`, the system's error number, when a
// read failed).
bool pageHeader(const char* name, uint32_t page, qx::PcxHeader& out, int& readError);

// Page `page` (1-based, clamped as the locator clamps it) as the integrity
// reading finds it (pcxCheckPage), the page alone: what qxpcx_check says of
// it but for the directory's faults, in its two steps: the page's header and
// palette, with what the scan of its data takes (pcxCheckPageHead), then
// that scan through the file (pcxScanPageData; pcxFinishPage joins them).
// False when the file cannot be opened, or a read failed (`readError`, the
// system's error number): what the reading found then is no finding about
// the page.
bool pageIntegrityHead(const char* name, uint32_t page, qx::PageIntegrity& out,
                       qx::PageDataScan& scan, int& readError);
bool pageDataReach(const char* name, const qx::PageDataScan& scan, qx::CodedReach& out,
                   int& readError);

// What the file's first bytes say it is.
qxpcx_kind sniff(const std::string& path);
qxpcx_kind sniff(const char* name);

}  // namespace qxembed
