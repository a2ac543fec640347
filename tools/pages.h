// pages.h - the tool's use of the embedding library: PCX and DCX files
// opened, their pages described, loaded as pictures and saved from them.
// Failures throw Failure with one line naming the file and the page.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "embed/qxpcx_embed.h"
#include "tools/image_io.h"
#include "tools/options.h"

namespace qxtool {

// "RESULT_BAD_FORMAT (-9): not a PCX page, or its header is short", and the
// same for the host's and the library's own values.
std::string resultText(qxpcx_result result, qxpcx_op op);

std::string pageName(const std::string& file, int32_t page);

// An open PCX or DCX file, closed when it goes.
class PcxFile {
  public:
    // Throws Failure when the file is missing, not a regular file, or not a
    // PCX or DCX file.
    explicit PcxFile(const std::string& name);
    // The file's bytes in memory, which stay unchanged while it is open;
    // `name` is what messages call it.
    PcxFile(const std::string& name, const std::vector<uint8_t>& bytes);
    qxpcx_file* get() const { return file_.get(); }

    const std::string& name() const { return name_; }
    uint32_t pageCount() const { return qxpcx_page_count(file_.get()); }
    bool isDcx() const { return qxpcx_is_dcx(file_.get()) != 0; }
    qxpcx_page_info describe(uint32_t page) const;
    // False once the file is no longer as it was opened (edited, replaced).
    bool asOpened() const;
    // The page at its own depth (palette indices, or red, green, blue). A
    // damaged page is refused in the words of qxpcx check, unless `salvage`
    // asks for it as far as its data go; one above the pixel budget is
    // refused before anything is allocated for it.
    Picture load(uint32_t page, bool salvage = false) const;
    // The page as the library delivers it, for saving again at its depth.
    std::unique_ptr<qxpcx_image, void (*)(qxpcx_image*)> loadImage(uint32_t page,
                                                                   bool salvage = false) const;

  private:
    std::string name_;
    std::unique_ptr<qxpcx_file, void (*)(qxpcx_file*)> file_;
};

// A loaded page's palette as its picture holds it: 0xRRGGBB, one black
// entry when the page has none; empty at 24 bits.
std::vector<uint32_t> paletteOf(const qxpcx_image& image);

// The picture PcxFile::load makes of a loaded page, without its pixels.
Picture pictureHeaderOf(const qxpcx_image& image);

// The page count, or 0 for an empty file when emptyIsNone is set.
uint32_t pageCount(const std::string& file, bool emptyIsNone = false);

// A picture as the library's image: 8-bit palette indices, or red, green,
// blue. The image borrows the picture's pixels.
qxpcx_image imageOf(const Picture& picture);

// The depth a picture is saved at when none is asked for: 1, 4 or 8 bits
// for up to 2, 16 or 256 colours (8 for grey), 24 for red, green, blue.
int32_t naturalDepth(const Picture& picture);

// Reads a PNG or PNM picture; throws Failure naming it.
Picture readInput(const std::string& name);

// Sets the image's resolution to the --dpi option's, when given.
void applyResolution(const Resolution& dpi, qxpcx_image& image);

class Edit;

// Saves through qxpcx_save into one of the tool's own temporary files,
// without the journal; throws Failure naming `shownName` and `what`.
void savePage(const std::string& path, const qxpcx_image& image, int32_t bits, qxpcx_save_mode mode,
              int32_t page, const std::string& shownName, const std::string& what);
// The same, as one save of an edit in place.
void savePage(Edit& edit, const qxpcx_image& image, int32_t bits, int32_t page,
              const std::string& shownName, const std::string& what);

}  // namespace qxtool
