// inputs.h - every file the tool takes pages from, by one interface: PCX and
// DCX files through the embedding library, PNG and PNM files, TIFF files of
// any number of pages, and JPEG files. Standard input ("-"), pipes and
// devices are read into memory when they hold a PCX or DCX file, and copied
// into a temporary file otherwise (Spooled), since libtiff and the picture
// readers read by name. A PCX or DCX input is opened once and read by every
// worker through that opening.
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
#include "tools/safety.h"

namespace qxtool {

// An input named on the command line: a file by name, or the bytes of "-"
// or a pipe (a PCX or DCX file in memory, others in a temporary file). Its
// copies share one opening of a PCX or DCX input, read by every thread, so
// that a command reads one version of the file.
class Spooled {
  public:
    // Throws Failure when standard input or the pipe cannot be read.
    // `pcxOnly` for a command that reads PCX and DCX files alone (see
    // InputSpool).
    explicit Spooled(const std::string& name, bool pcxOnly = false);
    // The name to show: the given one.
    const std::string& name() const { return name_; }
    // The name to open: the file itself or its temporary copy (made at the
    // first call for an input in memory).
    const std::string& path() const { return spool_->path(); }
    // The bytes of an input read into memory, or null.
    const std::vector<uint8_t>* memory() const { return spool_->memory(); }
    // Holds the file (shared) while it is open, so that no edit runs
    // between the command's reads of it; nothing for memory. Taken before
    // the file is first read.
    void holdForReading();
    // The PCX or DCX input, opened once; throws Failure as PcxFile does. At
    // most an eighth of the descriptor limit's files (4 to 128) stay open
    // (with their holds) at a time, the
    // least recently read let go: one opened again must be the file first
    // opened, as it was, or the call throws Failure ("the file changed since
    // it was opened"), so that a command of many files keeps its descriptors
    // bounded and still reads one version of each.
    std::shared_ptr<const PcxFile> pcxFile() const;
    // Forgets the opening and the integrity reading (not the hold): the next
    // calls read the file as it is now. Copies made before keep the old.
    void reopen();
    // Writes the input's bytes to `to`; throws Failure naming the one that fails.
    void copyTo(const std::string& to) const;
    // The kind the file's first bytes say (FileType::Unknown when unreadable).
    FileType kind() const { return kind_; }
    bool isPcx() const { return kind_ == FileType::Pcx || kind_ == FileType::Dcx; }
    // The integrity reading of a PCX or DCX input, made once for all
    // copies and threads (by the first call, its pages on `jobs` threads).
    // Throws Failure when the file cannot be read.
    const Findings& integrity(unsigned jobs = 1) const;
    // Throws Failure naming the page and its faults when page `page` of a
    // PCX or DCX input is damaged.
    void requireWhole(uint32_t page) const;

  private:
    struct Reading {
        std::once_flag once;
        Findings integrity;
        std::string error;
        std::mutex opening;
        std::shared_ptr<const PcxFile> file;
        std::shared_ptr<Hold> hold;
        bool held = false;  // holdForReading was asked for
        // The file as first opened: device, inode, size, modification and
        // change times.
        bool identified = false;
        uint64_t identity[7] = {};
        Reading() = default;
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;
        ~Reading();  // leaves the open files' list
    };
    // Opens the file (and takes its hold) into `r`, whose lock is held.
    void open(Reading& r) const;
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
    // its faults, as export does without --salvage. Unless `brokenChainToo`
    // (import --salvage), a TIFF file whose directories after its last page
    // cannot be read is refused (pagesDamage() says why), rather than read
    // as a file of fewer pages.
    explicit PageSource(const Spooled& input, bool pcxOnly = false, bool damagedToo = false,
                        bool brokenChainToo = false);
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
    std::shared_ptr<const PcxFile> pcx_;
    std::unique_ptr<TiffReader> tiff_;
};

// Copies a file's bytes; throws Failure naming the one that fails.
void copyFileBytes(const std::string& from, const std::string& to);

}  // namespace qxtool
