// inputs.h - every file the tool takes pages from, by one interface: PCX and
// DCX files through the embedding library, PNG and PNM files, TIFF files of
// any number of pages, and JPEG files. Standard input ("-"), pipes and
// devices are first copied into a temporary file (Spooled), since the module
// and libtiff read by name; a spooled input is then opened as often as
// needed, once by each worker.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tools/damage.h"
#include "tools/formats/formats.h"
#include "tools/formats/spool.h"
#include "tools/image_io.h"
#include "tools/pages.h"

namespace qxtool {

// An input named on the command line, ready to be opened by name.
class Spooled {
  public:
    // Throws Failure when standard input or the pipe cannot be read.
    explicit Spooled(const std::string& name);
    // The name to show: the given one.
    const std::string& name() const { return name_; }
    // The name to open: the file itself or its temporary copy.
    const std::string& path() const { return spool_->path(); }
    // The kind the file's first bytes say (FileType::Unknown when unreadable).
    FileType kind() const { return kind_; }
    bool isPcx() const { return kind_ == FileType::Pcx || kind_ == FileType::Dcx; }
    // The integrity reading of a PCX or DCX input, made once for all
    // copies and threads. Throws Failure when the file cannot be read.
    const Findings& integrity() const;
    // Throws Failure naming the page and its faults when page `page` of a
    // PCX or DCX input is damaged.
    void requireWhole(uint32_t page) const;

  private:
    struct Reading {
        std::once_flag once;
        Findings integrity;
        std::string error;
    };
    std::string name_;
    std::shared_ptr<InputSpool> spool_;
    FileType kind_;
    std::shared_ptr<Reading> reading_ = std::make_shared<Reading>();
};

// One opened input. Not to be shared between threads: open one each.
class PageSource {
  public:
    // Throws Failure naming the input when it is missing, unreadable or of no
    // kind the tool reads. With pcxOnly, anything but a TIFF, JPEG, PNG or PNM
    // file is opened as a PCX file, for the module to say what is wrong.
    // Unless `damagedToo`, page() refuses a damaged PCX or DCX page, naming
    // its faults, as export does without --salvage.
    explicit PageSource(const Spooled& input, bool pcxOnly = false, bool damagedToo = false);
    ~PageSource();
    PageSource(PageSource&&) noexcept;

    uint32_t pageCount() const { return count_; }
    // Page 1 to pageCount(): PCX and DCX pages at their own depth, pictures
    // as their files hold them. Throws Failure naming the input and page. A
    // picture whose file is damaged is refused, unless salvage() was asked
    // for: then its rows are kept (the others white) and damage() says why;
    // a TIFF page that cannot be read at all is then empty (width 0).
    // The readers' warnings (a JPEG file without its end marker) are warned.
    Picture page(uint32_t number);
    // Keeps the pictures of damaged PNM, TIFF and JPEG files (import
    // --salvage); PCX pages are as `damagedToo` says.
    void salvage() { salvage_ = true; }
    // Pictures as stored, not turned as a TIFF page's Orientation or a JPEG
    // file's EXIF orientation says (import --orient=none).
    void storedOrientation() { stored_ = true; }
    // The warning for the damaged picture that page() last returned
    // ("NAME: salvaged (WHAT IS WRONG)", or "NAME: page N: WHAT IS WRONG;
    // the page is left out" for an empty one); empty when it was whole.
    const std::string& damage() const { return damage_; }
    // A TIFF file whose directories after the last page cannot be read:
    // what is wrong, for the page after the last. Empty otherwise.
    const std::string& pagesDamage() const { return pagesDamage_; }
    // The PCX or DCX file, or null for pictures.
    const PcxFile* pcx() const { return pcx_.get(); }

  private:
    Spooled input_;
    bool damagedToo_;
    bool salvage_ = false, stored_ = false;
    std::string damage_, pagesDamage_;
    std::string name_, path_;
    FileType kind_;
    uint32_t count_ = 1;
    std::unique_ptr<PcxFile> pcx_;
    std::unique_ptr<TiffReader> tiff_;
};

// Copies a file's bytes; throws Failure naming the one that fails.
void copyFileBytes(const std::string& from, const std::string& to);

}  // namespace qxtool
