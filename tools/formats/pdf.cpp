// pdf.cpp - PDF files through libharu: one page per picture, sized in points
// from the picture's resolution, black and white pages as CCITT Group 4.
#include <hpdf.h>
#include <hpdf_pages.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "tools/formats/formats.h"
#include "tools/temp_file.h"

namespace qxtool {
namespace {

constexpr double kPointsPerInch = 72;
constexpr double kMaxPagePoints = 14400;  // the largest page side PDF readers must take

[[noreturn]] void fail(const std::string& name, const std::string& what) {
    throw std::runtime_error(name + ": " + what);
}

// libharu reports failures through this handler and the calls' results; the
// handler only keeps the codes, since nothing may be thrown through C frames.
struct Errors {
    HPDF_STATUS error = 0, detail = 0;
};

void keepError(HPDF_STATUS error, HPDF_STATUS detail, void* user) {
    Errors& e = *static_cast<Errors*>(user);
    if (!e.error) {
        e.error = error;
        e.detail = detail;
    }
}

// Sets the page's width (side 2 of its MediaBox) or height (side 3).
// libharu's setters refuse a side under 3 points, its least page size, but
// a page of a few pixels at its resolution is smaller than that: such a
// side goes into the MediaBox as it is, so that the page keeps its size.
bool setPageSide(HPDF_Page page, HPDF_UINT side, double points) {
    constexpr double kLeastSetterPoints = 3;
    if (points >= kLeastSetterPoints)
        return (side == 2 ? HPDF_Page_SetWidth(page, HPDF_REAL(points))
                          : HPDF_Page_SetHeight(page, HPDF_REAL(points))) == HPDF_OK;
    return HPDF_Page_SetBoxValue(page, "MediaBox", side, HPDF_REAL(points)) == HPDF_OK;
}

}  // namespace

std::string pdfVersion() {
    return HPDF_GetVersion();
}

struct PdfWriter::Handle {
    Errors errors;
    HPDF_Doc pdf = nullptr;
    uint32_t pages = 0;
    ~Handle() {
        if (pdf) HPDF_Free(pdf);
    }
    std::string text() const {
        char b[64];
        std::snprintf(b, sizeof b, "libharu error 0x%04X (detail %u)", unsigned(errors.error),
                      unsigned(errors.detail));
        return b;
    }
};

bool pdfCompressionOfWord(const std::string& word, PdfCompression& out) {
    if (word == "flate")
        out = PdfCompression::Flate;
    else if (word == "jpeg")
        out = PdfCompression::Jpeg;
    else if (word == "g4")
        out = PdfCompression::G4;
    else
        return false;
    return true;
}

PdfWriter::PdfWriter(const std::string& name, const PdfCoding& coding)
    : h_(new Handle), name_(name), coding_(coding) {
    h_->pdf = HPDF_New(keepError, &h_->errors);
    if (!h_->pdf) fail(name, "cannot start the PDF writer");
    HPDF_SetCompressionMode(h_->pdf, HPDF_COMP_ALL);
    HPDF_SetInfoAttr(h_->pdf, HPDF_INFO_CREATOR, "qxpcx");
}

PdfWriter::~PdfWriter() = default;

void PdfWriter::add(const Picture& p) {
    const std::string where = name_ + ": page " + std::to_string(h_->pages + 1);
    HPDF_Doc pdf = h_->pdf;
    const size_t w = size_t(p.width), h = size_t(p.height);
    HPDF_Image image = nullptr;
    const bool blackAndWhite = p.kind == Picture::Kind::Indexed && !p.palette.empty() &&
                               std::all_of(p.palette.begin(), p.palette.end(), [](uint32_t c) {
                                   return c == 0x000000 || c == 0xFFFFFF;
                               });
    const PdfCompression c = coding_.compression;
    const bool g4 = c == PdfCompression::G4 || (blackAndWhite && c != PdfCompression::Flate);
    const bool grey = p.kind == Picture::Kind::Indexed && p.grey;
    // A colour darker than mid-grey is black in Group 4.
    const auto black = [&](uint8_t v) {
        if (v >= p.palette.size()) return false;
        const uint32_t k = p.palette[v];
        return blackAndWhite
                   ? k == 0x000000
                   : ((k >> 16 & 0xFF) * 299 + (k >> 8 & 0xFF) * 587 + (k & 0xFF) * 114) / 1000 <
                         128;
    };
    std::vector<uint8_t> raw;
    if (g4) {
        const size_t line = (w + 7) / 8;
        raw.assign(line * h, 0);
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                if (black(p.pixels[y * w + x])) raw[y * line + x / 8] |= uint8_t(0x80 >> (x % 8));
            }
        image = HPDF_Image_LoadRaw1BitImageFromMem(pdf, raw.data(), HPDF_UINT(w), HPDF_UINT(h),
                                                   HPDF_UINT(line), HPDF_FALSE, HPDF_TRUE);
    } else if (c == PdfCompression::Jpeg) {
        try {
            raw = encodeJpeg(p, coding_.jpeg);
        } catch (const std::runtime_error& e) {
            fail(where, e.what());
        }
        image = HPDF_LoadJpegImageFromMem(pdf, raw.data(), HPDF_UINT(raw.size()));
    } else {
        const size_t channels = grey ? 1 : 3;
        const uint8_t* samples = p.pixels.data();
        if (p.kind == Picture::Kind::Indexed) {
            raw.resize(w * h * channels);
            for (size_t i = 0; i < w * h; ++i) {
                const uint8_t v = p.pixels[i];
                const uint32_t c = v < p.palette.size() ? p.palette[v] : 0;
                if (grey) {
                    raw[i] = uint8_t(c);
                } else {
                    raw[3 * i] = uint8_t(c >> 16);
                    raw[3 * i + 1] = uint8_t(c >> 8);
                    raw[3 * i + 2] = uint8_t(c);
                }
            }
            samples = raw.data();
        }
        image = HPDF_LoadRawImageFromMem(pdf, samples, HPDF_UINT(w), HPDF_UINT(h),
                                         grey ? HPDF_CS_DEVICE_GRAY : HPDF_CS_DEVICE_RGB, 8);
    }
    if (!image) fail(where, "cannot be embedded: " + h_->text());

    const double xDpi = p.xDpi > 0 ? p.xDpi : kPointsPerInch;
    const double yDpi = p.yDpi > 0 ? p.yDpi : xDpi;
    double width = double(w) * kPointsPerInch / xDpi, height = double(h) * kPointsPerInch / yDpi;
    const double scale = std::min(1.0, kMaxPagePoints / std::max(width, height));
    width *= scale;
    height *= scale;
    HPDF_Page page = HPDF_AddPage(pdf);
    if (!page || !setPageSide(page, 2, width) || !setPageSide(page, 3, height) ||
        HPDF_Page_DrawImage(page, image, 0, 0, HPDF_REAL(width), HPDF_REAL(height)) != HPDF_OK)
        fail(where, "cannot be added: " + h_->text());
    ++h_->pages;
}

void PdfWriter::close() {
    if (!h_->pdf) return;
    OutputFile out(name_);
    errno = 0;
    if (HPDF_SaveToFile(h_->pdf, out.path().c_str()) != HPDF_OK)
        // A failed write leaves its reason in errno; libharu's code says less.
        fail(name_,
             "cannot be written: " + (errno ? std::string(std::strerror(errno)) : h_->text()));
    // libharu does not check that the file closes, so the last buffer's
    // failed write on a full disk passes for success: the file must end as
    // every PDF file does, or it was cut short.
    const int error = errno;
    char tail[32] = {};
    size_t got = 0;
    if (FILE* f = std::fopen(out.path().c_str(), "rb")) {
        if (std::fseek(f, -long(sizeof tail), SEEK_END) != 0) std::fseek(f, 0, SEEK_SET);
        got = std::fread(tail, 1, sizeof tail, f);
        std::fclose(f);
    }
    if (std::string(tail, got).find("%%EOF") == std::string::npos)
        fail(name_, std::string("cannot be written: ") + std::strerror(error ? error : EIO));
    HPDF_Free(h_->pdf);
    h_->pdf = nullptr;
    out.commit();
}

}  // namespace qxtool
