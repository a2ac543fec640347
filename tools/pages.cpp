// pages.cpp - PCX and DCX files through the embedding library.
#include "tools/pages.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/budget.h"
#include "tools/options.h"
#include "tools/safety.h"

namespace qxtool {

std::string resultText(qxpcx_result result, qxpcx_op op) {
    const char* name = qxpcx_result_name(result);
    const std::string text = qxpcx_strerror_op(result, op);
    if (!name) return "result " + std::to_string(result);
    if (std::strncmp(name, "RESULT_", 7) == 0)
        return std::string(name) + " (" + std::to_string(result) + "): " + text;
    if (std::strncmp(name, "QXPCX_HOST_", 11) == 0)
        return "host result " + std::to_string(result) + ": " + text;
    if (result == QXPCX_E_MODULE && *qxpcx_module_error()) return qxpcx_module_error();
    // The system's reason of the read that failed (Input/output error).
    if (result == QXPCX_E_IO && qxpcx_io_error())
        return text + ": " + std::strerror(qxpcx_io_error());
    return text;
}

std::string pageName(const std::string& file, int32_t page) {
    return file + ": page " + std::to_string(page);
}

namespace {

// Refuses what is not a regular file, with the system's reason.
void requireRegularFile(const std::string& file, off_t* size = nullptr) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file passes. Directories, pipes and
    // devices are refused below before the library sees them.
    if (::stat(file.c_str(), &st) != 0) throw Failure(file + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw Failure(file + ": not a regular file");
    if (size) *size = st.st_size;
}

qxpcx_file* openOrThrow(const std::string& name) {
    requireRegularFile(name);
    qxpcx_file* f = nullptr;
    const qxpcx_result r = qxpcx_open(name.c_str(), &f);
    if (r == QXPCX_OPEN_FAILED) throw Failure(name + ": cannot be opened: " + std::strerror(errno));
    if (r == QXPCX_E_MODULE) throw Failure(resultText(r, QXPCX_OP_INFO));
    if (r != QXPCX_OK) throw Failure(pageName(name, 1) + ": " + resultText(r, QXPCX_OP_INFO));
    // Its loads refuse a page above the budget before allocating for it.
    qxpcx_set_max_pixels(f, pixelBudget());
    return f;
}

// What the library's reason says after the file and page it names.
std::string reasonAfter(const std::string& where) {
    const std::string reason = qxpcx_edit_reason();
    return reason.compare(0, where.size(), where) == 0 ? reason.substr(where.size()) : reason;
}

}  // namespace

// From here file_ owns the handle, with qxpcx_close as its deleter.
PcxFile::PcxFile(const std::string& name) : name_(name), file_(openOrThrow(name), qxpcx_close) {}

PcxFile::PcxFile(const std::string& name, const std::vector<uint8_t>& bytes)
    : name_(name), file_(nullptr, qxpcx_close) {
    qxpcx_file* f = nullptr;
    const qxpcx_result r = qxpcx_open_memory(bytes.data(), bytes.size(), &f);
    if (r == QXPCX_E_MODULE) throw Failure(resultText(r, QXPCX_OP_INFO));
    if (r != QXPCX_OK) throw Failure(pageName(name, 1) + ": " + resultText(r, QXPCX_OP_INFO));
    qxpcx_set_max_pixels(f, pixelBudget());
    file_.reset(f);
}

bool PcxFile::asOpened() const {
    size_t got = 0;
    return qxpcx_read(file_.get(), 0, nullptr, 0, &got) != QXPCX_E_CHANGED;
}

qxpcx_page_info PcxFile::describe(uint32_t page) const {
    qxpcx_page_info info{};
    const qxpcx_result r = qxpcx_describe(file_.get(), page, &info);
    if (r != QXPCX_OK)
        throw Failure(pageName(name_, int32_t(page)) + ": " + resultText(r, QXPCX_OP_INFO));
    return info;
}

std::unique_ptr<qxpcx_image, void (*)(qxpcx_image*)> PcxFile::loadImage(uint32_t page,
                                                                        bool salvage) const {
    // A page declaring more pixels than the budget is refused by the library
    // before it allocates for it, whichever command loads it; a damaged one
    // unless salvaged.
    qxpcx_image* image = nullptr;
    const qxpcx_result r = qxpcx_load_image(
        file_.get(), page, QXPCX_LAYOUT_NATIVE | (salvage ? QXPCX_LOAD_SALVAGE : 0u), &image);
    std::unique_ptr<qxpcx_image, void (*)(qxpcx_image*)> owned(image, qxpcx_image_free);
    if (r == QXPCX_OK) return owned;
    const std::string where = pageName(name_, int32_t(page)) + ": ";
    if (r == QXPCX_E_LIMIT) {
        qxpcx_page_info info{};
        qxpcx_describe(file_.get(), page, &info);
        throw Failure(where + overBudget(info.width, info.height));
    }
    if (r == QXPCX_E_DAMAGED) throw Failure(where + reasonAfter(where));
    if (r == QXPCX_E_EMPTY_PAGE) {
        qxpcx_page_info info{};
        std::string gives;
        if (qxpcx_describe(file_.get(), page, &info) == QXPCX_OK)
            gives = " (its header gives " + std::to_string(info.width) + " x " +
                    std::to_string(info.height) + ")";
        throw Failure(where + "the page has no pixels" + gives);
    }
    if (r == QXPCX_E_TOO_LARGE)
        throw Failure(where + "the page is too large for memory (" +
                      resultText(QXPCX_NO_MEMORY, QXPCX_OP_LOAD) + ")");
    throw Failure(where + resultText(r, QXPCX_OP_LOAD));
}

std::vector<uint32_t> paletteOf(const qxpcx_image& image) {
    std::vector<uint32_t> palette;
    // Empty for 24 bits, where pixels carry their own colour. Every other depth gets at least one
    // entry.
    if (image.bits_per_pixel == 24) return palette;
    for (uint32_t i = 0; i < image.palette_count && i < 256; ++i) {
        const uint8_t* c = image.palette + 3 * i;
        // Three bytes red, green, blue are packed into one number: 0x12, 0x34, 0x56 become
        // 0x123456. imageOf does the reverse.
        palette.push_back(uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2]);
    }
    // An indexed page without colours gets a single black entry, so index 0 is valid and the grey
    // test in pictureHeaderOf has something to look at.
    if (palette.empty()) palette.push_back(0);
    return palette;
}

// Fills in everything but the pixels, which load adds; the pixels stay empty for a caller that
// uses this alone.
Picture pictureHeaderOf(const qxpcx_image& image) {
    Picture p;
    p.width = image.width;
    p.height = image.height;
    p.xDpi = image.x_dpi;
    p.yDpi = image.y_dpi;
    p.kind = image.bits_per_pixel == 24 ? Picture::Kind::Rgb : Picture::Kind::Indexed;
    p.palette = paletteOf(image);
    // Said of the page as the picture readers say it of theirs, so that the
    // writers that can (JPEG, PDF) write a grey page as grey.
    if (p.kind == Picture::Kind::Indexed)
        p.grey = std::all_of(p.palette.begin(), p.palette.end(), [](uint32_t c) {
            // Grey means three equal bytes: 0x808080 passes, 0x808081 does not, and one such entry
            // makes the whole page coloured.
            return (c >> 16 & 0xFF) == (c >> 8 & 0xFF) && (c >> 8 & 0xFF) == (c & 0xFF);
        });
    return p;
}

Picture PcxFile::load(uint32_t page, bool salvage) const {
    const auto image = loadImage(page, salvage);
    Picture p = pictureHeaderOf(*image);
    const int32_t bpp = image->bits_per_pixel;
    p.pixels.resize(size_t(p.width) * size_t(p.height) * p.channels());
    // Indices past the palette read as 0; 1- and 4-bit rows are unpacked a
    // byte at a time through a table of the pixels each byte holds.
    const NativeRows native(bpp, p.palette.size());
    const size_t rowBytes = size_t(p.width) * p.channels();
    for (int32_t y = 0; y < p.height; ++y)
        native.unpack(image->pixels + size_t(y) * image->stride, size_t(p.width),
                      p.pixels.data() + size_t(y) * rowBytes);
    return p;
}

uint32_t pageCount(const std::string& file, bool emptyIsNone) {
    off_t size = 0;
    requireRegularFile(file, &size);
    // With emptyIsNone a file of zero bytes counts as having no pages, where opening it as PCX
    // would be tried otherwise. The file must exist in either case.
    if (emptyIsNone && size == 0) return 0;
    return PcxFile(file).pageCount();
}

const char* paletteName(uint32_t source) {
    return qxpcx_palette_source_name(source);
}

// The result borrows the picture's pixels: the picture must outlive it and keep its buffer, and
// the image must not be given to qxpcx_image_free. The palette is copied.
qxpcx_image imageOf(const Picture& picture) {
    qxpcx_image image{};
    image.width = picture.width;
    image.height = picture.height;
    if (picture.kind == Picture::Kind::Rgb) {
        image.layout = QXPCX_LAYOUT_RGB8;
        image.bits_per_pixel = 24;
        image.stride = uint32_t(picture.width) * 3;
    } else {
        image.layout = QXPCX_LAYOUT_NATIVE;
        image.bits_per_pixel = 8;
        image.stride = uint32_t(picture.width);
        // Colours past the 256th are dropped, as a one-byte index cannot reach them.
        image.palette_count = uint32_t(std::min<size_t>(picture.palette.size(), 256));
        for (uint32_t i = 0; i < image.palette_count; ++i) {
            const uint32_t c = picture.palette[i];
            image.palette[3 * i] = uint8_t(c >> 16);
            image.palette[3 * i + 1] = uint8_t(c >> 8);
            image.palette[3 * i + 2] = uint8_t(c);
        }
    }
    image.x_dpi = picture.xDpi;
    image.y_dpi = picture.yDpi;
    // The cast only satisfies the field's type; the pixels still belong to a const picture and
    // must not be written through it.
    image.pixels = const_cast<uint8_t*>(picture.pixels.data());
    image.size = uint64_t(image.stride) * uint64_t(picture.height);
    return image;
}

// The order of the tests matters. Two colours or fewer give 1 bit even when grey; 3 to 16 give 4
// bits, or 8 when the picture is marked grey; 17 and more give 8.
int32_t naturalDepth(const Picture& p) {
    if (p.kind == Picture::Kind::Rgb) return 24;
    if (p.palette.size() <= 2) return 1;
    if (p.palette.size() <= 16 && !p.grey) return 4;
    return 8;
}

Picture readInput(const std::string& name) {
    try {
        return readPicture(name);
    } catch (const std::runtime_error& e) {
        throw Failure(e.what());
    }
}

void applyResolution(const Resolution& dpi, qxpcx_image& image) {
    // Zero means --dpi was not given. dpiOption sets both numbers or neither, so testing x is
    // enough.
    if (!dpi.x) return;
    image.x_dpi = dpi.x;
    image.y_dpi = dpi.y;
}

namespace {

// Both savePage functions come here when a save fails, and every path throws. The caller must have
// called clearKernelReason before the save, or the reason quoted could be that of an earlier call.
void refuseSave(qxpcx_result r, const qxpcx_image& image, int32_t bits,
                const std::string& shownName, const std::string& what) {
    // A plane-row holds at most 32766 bytes (an even count in a signed 16-bit
    // field), a byte a pixel at 8 and 24 bits; the window, 32768 pixels.
    if (r == QXPCX_BAD_FORMAT) {
        const int32_t widest = bits >= 8 ? 32766 : 32768;
        throw Failure(shownName + ": " + what + ": a " + std::to_string(image.width) + " x " +
                      std::to_string(image.height) + " picture does not fit a PCX page at " +
                      std::to_string(bits) + " bits (1 to " + std::to_string(widest) +
                      " pixels wide, up to 32768 high)");
    }
    // The system's reason, when a file call failed, says more than the
    // module's code ("No space left on device" for a short write).
    const std::string reason = kernelReason();
    // With a system reason the message reads as the reason followed by the result's name and
    // number in brackets; without one it is the library's text for a failed save.
    throw Failure(shownName + ": " + what + ": " +
                  (reason.empty()
                       ? resultText(r, QXPCX_OP_SAVE)
                       : reason + " (" + (qxpcx_result_name(r) ? qxpcx_result_name(r) : "result") +
                             " " + std::to_string(r) + ")"));
}

}  // namespace

void savePage(const std::string& path, const qxpcx_image& image, int32_t bits, qxpcx_save_mode mode,
              int32_t page, const std::string& shownName, const std::string& what) {
    // Must come before the save, so that a reason found afterwards belongs to this call.
    clearKernelReason();
    // The tool's own temporary files, held locked: no journal.
    const qxpcx_result r =
        qxpcx_save(path.c_str(), &image, bits, uint32_t(mode) | QXPCX_NO_JOURNAL, page);
    if (r != QXPCX_OK) refuseSave(r, image, bits, shownName, what);
}

// The same save through an open edit, which stands in for the path, so no mode or journal flag is
// passed. Failures are worded as in the other savePage.
void savePage(Edit& edit, const qxpcx_image& image, int32_t bits, int32_t page,
              const std::string& shownName, const std::string& what) {
    clearKernelReason();
    const qxpcx_result r = qxpcx_edit_save(edit.get(), &image, bits, page);
    if (r != QXPCX_OK) refuseSave(r, image, bits, shownName, what);
}

}  // namespace qxtool
