// tiff.cpp - TIFF pages through libtiff: bilevel, grey, palette and RGB pages
// read as they are stored, anything else through libtiff's RGBA reader;
// pages written as Group 4 fax, palette, grey or RGB pages.
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "tools/formats/formats.h"

#include "tools/budget.h"
#include "tools/temp_file.h"

namespace qxtool {
namespace {

// Turns TIFF pages into Pictures and Pictures into TIFF pages. TiffReader::page() checks a page's
// declared size against the limits and the data in the file before allocating the picture, then
// unpacks simple strip pages itself and leaves the rest to libtiff's RGBA reader. On the writing
// side setPageTags and TiffLines must agree about a page's layout. A page reaches a TiffWriter
// either row by row, through beginPage(), row() and endPage(), or already coded: TiffPageCoder
// writes it as a TIFF in memory and addCoded() copies its strips. Only close() commits the output.
constexpr uint64_t kMaxPixels = uint64_t(1) << 30;
constexpr uint32_t kBlack = 0x000000, kWhite = 0xFFFFFF;

[[noreturn]] void fail(const std::string& name, const std::string& what) {
    throw std::runtime_error(name + ": " + what);
}

// libtiff's messages for one handle, kept for the failure that follows them.
int keepError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    std::string& last = *static_cast<std::string*>(user);
    last = module && *module ? std::string(module) + ": " + text : text;
    // libtiff's text for a failed write does not say why; the system does.
    const int e = errno;
    // errno may be left over from an unrelated call, so it is quoted only when it is one of the
    // reasons a write fails for.
    if (e == ENOSPC || e == EDQUOT || e == EIO || e == EROFS || e == EFBIG)
        last += std::string(" (") + std::strerror(e) + ")";
    // Nonzero tells libtiff the message was dealt with, so its global handler does not print it
    // too.
    return 1;
}

int ignoreWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

// What libtiff says while a file is read: every error and warning, in order,
// for the page being read; the last error for the failure that follows it.
struct TiffMessages {
    std::string lastError;
    std::vector<std::string> errors, warnings;
    void clear() {
        lastError.clear();
        errors.clear();
        warnings.clear();
    }
};

std::string messageText(const char* module, const char* fmt, va_list ap) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    return module && *module ? std::string(module) + ": " + text : text;
}

int keepReadError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto& m = *static_cast<TiffMessages*>(user);
    const int e = errno;
    m.lastError = messageText(module, fmt, ap);
    // libtiff's words for a failed read do not say why; the system does.
    if (e == EIO || e == ENXIO || e == ESTALE)
        m.lastError += std::string(" (") + std::strerror(e) + ")";
    if (m.errors.size() < 64) m.errors.push_back(m.lastError);
    return 1;
}

int keepReadWarning(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto& m = *static_cast<TiffMessages*>(user);
    if (m.warnings.size() < 64) m.warnings.push_back(messageText(module, fmt, ap));
    return 1;
}

// The warnings that say a page is not what its file meant: a tag of its
// directory that could not be read (a colour map cut short reads as grey),
// fax data that end early or run past a row; the first, or empty.
std::string damagingWarning(const std::vector<std::string>& warnings) {
    for (const std::string& w : warnings)
        if (w.find("tag ignored") != std::string::npos ||
            w.find("Premature EO") != std::string::npos ||
            w.find("Line length mismatch") != std::string::npos ||
            w.find("IFD loop") != std::string::npos)
            return w;
    return "";
}

TIFF* openTiff(const std::string& path, const char* mode, std::string& lastError) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    // libtiff keeps this address for as long as the file is open, so the string must outlive the
    // TIFF; the Handle and State destructors close the file before their strings go.
    TIFFOpenOptionsSetErrorHandlerExtR(options, keepError, &lastError);
    TIFFOpenOptionsSetWarningHandlerExtR(options, ignoreWarning, nullptr);
    TIFF* tif = TIFFOpenExt(path.c_str(), mode, options);
    TIFFOpenOptionsFree(options);
    return tif;
}

int32_t dpiOf(float value, uint16_t unit) {
    // Written as a negation so that NaN, for which value > 0 is false, is refused along with zero
    // and negative values.
    if (!(value > 0) || unit == RESUNIT_NONE) return 0;
    // Per-centimetre values are scaled: 118.11 becomes 299.9994 and is rounded to 300. The range
    // is checked before lround, so a huge float never reaches the int32_t cast.
    const double dpi = unit == RESUNIT_CENTIMETER ? double(value) * 2.54 : double(value);
    return dpi < 1 ? 0 : dpi > 65535 ? 65535 : int32_t(std::lround(dpi));
}

bool blackAndWhite(const Picture& p) {
    // The empty palette is excluded by hand, because all_of is true of an empty range.
    return p.kind == Picture::Kind::Indexed && !p.palette.empty() &&
           std::all_of(p.palette.begin(), p.palette.end(),
                       [](uint32_t c) { return c == kBlack || c == kWhite; });
}

}  // namespace

std::string tiffVersion() {
    // "LIBTIFF, Version 4.5.0\nCopyright ...": the number.
    const std::string v = TIFFGetVersion();
    const size_t at = v.find("Version ");
    if (at == std::string::npos) return "?";
    // 8 is the length of "Version ". When neither a newline nor a space follows, npos as the count
    // takes the rest of the string.
    const size_t end = v.find_first_of("\n ", at + 8);
    return v.substr(at + 8, end == std::string::npos ? end : end - at - 8);
}

int32_t storedDepth(const Picture& p) {
    if (p.kind == Picture::Kind::Rgb) return 24;
    // Two colours or fewer take 1 bit, 3 to 16 take 4, more take 8; a 2-bit page read in with four
    // colours is therefore stored at 4.
    if (p.palette.size() <= 2) return 1;
    return p.palette.size() <= 16 ? 4 : 8;
}

int32_t tiffDepth(const Picture& p, const TiffCoding& coding) {
    if (coding.compression != TiffCompression::Jpeg) return storedDepth(p);
    return p.kind == Picture::Kind::Indexed && p.grey ? 8 : 24;
}

bool tiffCompressionOfWord(const std::string& word, TiffCompression& out) {
    static const std::pair<const char*, TiffCompression> kWords[] = {
        {"g3", TiffCompression::G3},           {"g3-2d", TiffCompression::G3TwoD},
        {"g4", TiffCompression::G4},           {"lzw", TiffCompression::Lzw},
        {"deflate", TiffCompression::Deflate}, {"jpeg", TiffCompression::Jpeg},
        {"none", TiffCompression::None}};
    for (const auto& w : kWords)
        if (word == w.first) {
            out = w.second;
            return true;
        }
    return false;
}

// ---- Reading ----------------------------------------------------------------

struct TiffReader::Handle {
    TIFF* tif = nullptr;
    TiffMessages messages;
    std::vector<std::string> firstWarnings;  // those of the first directory, read on opening
    ~Handle() {
        if (tif) TIFFClose(tif);
    }
};

TiffReader::TiffReader(const std::string& name) : h_(new Handle), name_(name) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options) {
        TIFFOpenOptionsSetErrorHandlerExtR(options, keepReadError, &h_->messages);
        TIFFOpenOptionsSetWarningHandlerExtR(options, keepReadWarning, &h_->messages);
        h_->tif = TIFFOpenExt(name.c_str(), "r", options);
        TIFFOpenOptionsFree(options);
    }
    const std::string& lastError = h_->messages.lastError;
    if (!h_->tif)
        fail(name,
             "not a readable TIFF file" + (lastError.empty() ? std::string() : ": " + lastError));
    h_->firstWarnings = h_->messages.warnings;
    // The chain of directories, one a page: an error on the way (a
    // directory cut short, an offset past the end, a loop) ends it early.
    h_->messages.clear();
    count_ = TIFFNumberOfDirectories(h_->tif);
    if (!h_->messages.errors.empty())
        pagesDamage_ = "its directory cannot be read: " + h_->messages.errors.front();
    else if (const std::string w = damagingWarning(h_->messages.warnings); !w.empty())
        pagesDamage_ = "its directory cannot be read: " + w;
    if (count_ == 0)
        fail(name, "the TIFF file has no page" +
                       (pagesDamage_.empty() ? std::string() : " (" + pagesDamage_ + ")"));
}

TiffReader::~TiffReader() = default;

namespace {

constexpr uint16_t kMostSamples = 8;  // colour and extra samples of one pixel
constexpr uint16_t kMostBits = 32;

}  // namespace

Picture TiffReader::page(uint32_t number, ReadReport* report) {
    TIFF* tif = h_->tif;
    TiffMessages& m = h_->messages;
    const std::string& lastError = m.lastError;
    const std::string where = name_ + ": page " + std::to_string(number);
    m.clear();
    if (number < 1 || number > count_) fail(where, "there is no such page");
    if (!TIFFSetDirectory(tif, tdir_t(number - 1))) {
        const std::string why =
            "cannot be read" + (lastError.empty() ? std::string() : ": " + lastError);
        if (!report || !report->keepDamaged) fail(where, why);
        // Nothing to keep: an empty picture, and why.
        report->damage = why;
        return Picture();
    }
    // A directory read with errors, or with a tag ignored, is damage: the
    // page is not what the file meant. So is image data that cannot be
    // read; a page so damaged keeps the rows before the damage, the others
    // white, when the report asks for them.
    std::string damage;
    if (number == 1)
        m.warnings.insert(m.warnings.end(), h_->firstWarnings.begin(), h_->firstWarnings.end());
    if (!m.errors.empty())
        damage = "its directory is damaged: " + m.errors.front();
    else if (const std::string w = damagingWarning(m.warnings); !w.empty())
        damage = "its directory is damaged: " + w;
    const bool keep = report && report->keepDamaged;
    if (!damage.empty() && !keep) fail(where, damage);
    const auto damaged = [&](const std::string& why) {
        if (!keep) fail(where, why);
        if (damage.empty()) damage = why;
    };
    uint32_t width = 0, height = 0;
    uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISWHITE,
             planar = PLANARCONFIG_CONTIG;
    uint16_t orientation = ORIENTATION_TOPLEFT, unit = RESUNIT_INCH, format = SAMPLEFORMAT_UINT;
    float xres = 0, yres = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres);
    if (width == 0 || height == 0 || width > 0x7FFFFFFF / 4 || height > 0x7FFFFFFF / 4 ||
        uint64_t(width) * height > kMaxPixels)
        fail(where, "bad or too large picture size");
    // The declared size against the budget before anything is allocated for
    // it; the picture is then decoded row by row (a blank Group 4 page holds
    // millions of pixels in a few hundred bytes).
    if (const std::string over = overBudget(width, height); !over.empty()) fail(where, over);
    if (samples > kMostSamples || bits > kMostBits)
        fail(where, std::to_string(samples) + " samples of " + std::to_string(bits) +
                        " bits a pixel are more than this reader takes");

    Picture p;
    p.width = int32_t(width);
    p.height = int32_t(height);
    if (const int32_t x = dpiOf(xres, unit)) {
        const int32_t y = dpiOf(yres, unit);
        p.xDpi = x;
        p.yDpi = y ? y : x;
    }

    // Rows are read as stored, and the picture then turned as the page's
    // Orientation says (libtiff's RGBA reader mirrors rows and columns but
    // never transposes them: orientations 5 to 8 came out mirrored).
    const int turn = report && report->storedOrientation ? 1 : int(orientation);
    const bool plain = !TIFFIsTiled(tif) && format == SAMPLEFORMAT_UINT &&
                       (planar == PLANARCONFIG_CONTIG || samples == 1);
    const bool indexedKind =
        samples == 1 && (bits == 1 || bits == 2 || bits == 4 || bits == 8) &&
        (photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK ||
         photometric == PHOTOMETRIC_PALETTE);
    const bool rgbKind = samples == 3 && bits == 8 && photometric == PHOTOMETRIC_RGB;
    if (plain && (indexedKind || rgbKind)) {
        const tmsize_t lineSize = TIFFScanlineSize(tif);
        const uint64_t needed = (uint64_t(width) * bits * samples + 7) / 8;
        if (lineSize <= 0 || uint64_t(lineSize) < needed) fail(where, "bad scan-line size");
        std::vector<uint8_t> line(static_cast<size_t>(lineSize));
        if (rgbKind) {
            p.kind = Picture::Kind::Rgb;
        } else {
            p.kind = Picture::Kind::Indexed;
            const uint32_t levels = 1u << bits;
            if (photometric == PHOTOMETRIC_PALETTE) {
                uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
                if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b))
                    fail(where, "a palette page without its colour map");
                // Colour maps are 16-bit; some writers put 8-bit values there.
                bool eightBit = true;
                for (uint32_t i = 0; i < levels; ++i)
                    if (r[i] > 255 || g[i] > 255 || b[i] > 255) eightBit = false;
                for (uint32_t i = 0; i < levels; ++i) {
                    const auto v = [&](uint16_t c) { return uint32_t(eightBit ? c : c >> 8); };
                    p.palette.push_back(v(r[i]) << 16 | v(g[i]) << 8 | v(b[i]));
                }
            } else {
                p.palette = greyRamp(levels);
                if (photometric == PHOTOMETRIC_MINISWHITE)
                    std::reverse(p.palette.begin(), p.palette.end());
            }
            p.grey = std::all_of(p.palette.begin(), p.palette.end(), [](uint32_t c) {
                return (c >> 16 & 0xFF) == (c >> 8 & 0xFF) && (c >> 8 & 0xFF) == (c & 0xFF);
            });
        }
        p.pixels.resize(size_t(width) * height * p.channels());
        for (uint32_t y = 0; y < height; ++y) {
            const size_t warned = m.warnings.size();
            const bool read = TIFFReadScanline(tif, line.data(), y, 0) >= 0;
            const std::string w = damagingWarning(
                std::vector<std::string>(m.warnings.begin() + ptrdiff_t(warned), m.warnings.end()));
            if (!read || !w.empty()) {
                const std::string why = "damaged TIFF data at row " + std::to_string(y + 1) + ": " +
                                        (read                ? w
                                         : lastError.empty() ? std::string("it cannot be read")
                                                             : lastError);
                if (y == 0) fail(where, why);  // no row to keep
                damaged(why);
                blankRows(p, int32_t(y));
                break;
            }
            uint8_t* out = p.pixels.data() + size_t(y) * width * p.channels();
            if (rgbKind || bits == 8) {
                std::memcpy(out, line.data(), size_t(width) * p.channels());
                continue;
            }
            const uint32_t perByte = 8 / bits, mask = (1u << bits) - 1;
            for (uint32_t x = 0; x < width; ++x) {
                const uint32_t shift = 8 - bits * (x % perByte + 1);
                out[x] = uint8_t(line[x / perByte] >> shift & mask);
            }
        }
        if (!damage.empty()) report->damage = damage;
        return oriented(std::move(p), turn);
    }

    // Every other kind of page, as libtiff composes it in RGBA. It goes on
    // past a strip or tile that cannot be read, which stays transparent,
    // and so white; an error on the way is damage.
    std::vector<uint32_t> rgba(size_t(width) * height);
    const size_t erred = m.errors.size(), warned = m.warnings.size();
    // Asked for in the page's own orientation, the raster comes as stored.
    if (!TIFFReadRGBAImageOriented(
            tif, width, height, rgba.data(),
            orientation >= 1 && orientation <= 8 ? orientation : ORIENTATION_TOPLEFT, 0))
        fail(where, "this kind of TIFF page cannot be read" +
                        (lastError.empty() ? std::string() : ": " + lastError));
    if (m.errors.size() > erred)
        damaged("damaged TIFF data: " + m.errors[erred]);
    else if (const std::string w = damagingWarning(std::vector<std::string>(
                 m.warnings.begin() + ptrdiff_t(warned), m.warnings.end()));
             !w.empty())
        damaged("damaged TIFF data: " + w);
    p.kind = Picture::Kind::Rgb;
    p.pixels.resize(rgba.size() * 3);
    // libtiff delivers colours premultiplied by alpha (it premultiplies
    // unassociated alpha itself), so white shows through as 255 - alpha.
    for (size_t i = 0; i < rgba.size(); ++i) {
        const uint32_t c = rgba[i], a = TIFFGetA(c);
        const auto over = [a](uint32_t v) { return uint8_t(std::min<uint32_t>(255, v + 255 - a)); };
        p.pixels[3 * i] = over(TIFFGetR(c));
        p.pixels[3 * i + 1] = over(TIFFGetG(c));
        p.pixels[3 * i + 2] = over(TIFFGetB(c));
    }
    if (!damage.empty()) report->damage = damage;
    return oriented(std::move(p), turn);
}

// ---- Writing ----------------------------------------------------------------

namespace {

// Whether the page is coded as black on white, 1 a black pixel: a 1-bit
// page of black and white, or any 1-bit page that CCITT coding is asked for
// (its darker colour then black).
bool bilevelPage(const Picture& p, int32_t bitsPerPixel, TiffCompression c) {
    return bitsPerPixel == 1 && (blackAndWhite(p) || c == TiffCompression::G3 ||
                                 c == TiffCompression::G3TwoD || c == TiffCompression::G4);
}

// The colour's luminance, 0 to 255.
uint32_t luminance(uint32_t c) {
    return ((c >> 16 & 0xFF) * 299 + (c >> 8 & 0xFF) * 587 + (c & 0xFF) * 114) / 1000;
}

// The tags of a page: its size, layout, resolution, coding and palette,
// and its number in the file (0 first; the total is filled in on closing).
// `map` keeps the colour map's storage until the directory is written.
void setPageTags(TIFF* tif, const Picture& p, int32_t bitsPerPixel, const TiffCoding& coding,
                 uint16_t pageNumber, std::vector<uint16_t> (&map)[3]) {
    const uint32_t width = uint32_t(p.width), height = uint32_t(p.height);
    const TiffCompression c = coding.compression;
    const bool rgb = bitsPerPixel == 24;
    const bool fax = bilevelPage(p, bitsPerPixel, c);
    const bool jpeg = c == TiffCompression::Jpeg;
    const bool grey = !rgb && bitsPerPixel == 8 && (p.palette == greyRamp(256) || (jpeg && p.grey));
    const uint16_t bits = rgb ? 8 : uint16_t(bitsPerPixel);
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, pageNumber, uint16_t(0));
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(rgb ? 3 : 1));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    if (p.xDpi > 0 && p.yDpi > 0) {
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(p.xDpi));
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(p.yDpi));
    }
    uint16_t scheme = COMPRESSION_LZW;
    switch (c) {
        case TiffCompression::Auto:
            scheme = fax ? COMPRESSION_CCITTFAX4 : COMPRESSION_LZW;
            break;
        case TiffCompression::G3:
        case TiffCompression::G3TwoD:
            scheme = COMPRESSION_CCITTFAX3;
            break;
        case TiffCompression::G4:
            scheme = COMPRESSION_CCITTFAX4;
            break;
        case TiffCompression::Lzw:
            scheme = COMPRESSION_LZW;
            break;
        case TiffCompression::Deflate:
            scheme = COMPRESSION_ADOBE_DEFLATE;
            break;
        case TiffCompression::Jpeg:
            scheme = COMPRESSION_JPEG;
            break;
        case TiffCompression::None:
            scheme = COMPRESSION_NONE;
            break;
    }
    TIFFSetField(tif, TIFFTAG_COMPRESSION, scheme);
    const bool ccitt = scheme == COMPRESSION_CCITTFAX3 || scheme == COMPRESSION_CCITTFAX4;
    if (scheme == COMPRESSION_CCITTFAX3)
        TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS,
                     uint32_t(c == TiffCompression::G3TwoD ? GROUP3OPT_2DENCODING : 0));
    // Predictors help LZW and Deflate on photos and grey ramps.
    const bool predicted =
        (scheme == COMPRESSION_LZW || scheme == COMPRESSION_ADOBE_DEFLATE) && (rgb || grey);
    if (predicted) TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (jpeg) {
        // Every strip a whole JPEG stream with its own tables, so that a
        // page's coded strips can be copied into the file as they are.
        TIFFSetField(tif, TIFFTAG_JPEGTABLESMODE, 0);
        TIFFSetField(tif, TIFFTAG_JPEGQUALITY, std::clamp(coding.quality, 1, 100));
    }
    if (fax) {
        // Fax pages: 1 is black; CCITT pages are one strip.
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, ccitt ? height : TIFFDefaultStripSize(tif, 0));
        return;
    }
    if (rgb && jpeg) {
        // Coded as YCbCr 4:2:0 from red, green, blue lines.
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
        TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, uint16_t(2), uint16_t(2));
        static float referenceBlackWhite[6] = {0, 255, 128, 255, 128, 255};
        TIFFSetField(tif, TIFFTAG_REFERENCEBLACKWHITE, referenceBlackWhite);
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    } else if (rgb) {
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    } else if (grey) {
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    } else {
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
        const size_t levels = size_t(1) << bits;
        for (int k = 0; k < 3; ++k) {
            map[k].assign(levels, 0);
            for (size_t i = 0; i < levels && i < p.palette.size(); ++i)
                map[k][i] = uint16_t((p.palette[i] >> (16 - 8 * k) & 0xFF) * 257);
        }
        TIFFSetField(tif, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
    }
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
}

// Rows as a picture holds them (one index a byte, or red, green, blue) made
// the page's TIFF lines: indices packed at the stored depth (1 for black on
// fax pages), or red, green, blue.
class TiffLines {
  public:
    TiffLines(const Picture& p, int32_t bitsPerPixel, const TiffCoding& coding)
        : width_(uint32_t(p.width)),
          rgb_(bitsPerPixel == 24),
          fax_(bilevelPage(p, bitsPerPixel, coding.compression)),
          bw_(blackAndWhite(p)),
          greys_(coding.compression == TiffCompression::Jpeg && bitsPerPixel == 8 &&
                 p.palette != greyRamp(256)),
          bits_(rgb_ ? 8 : uint32_t(bitsPerPixel)),
          fromRgb_(p.kind == Picture::Kind::Rgb),
          palette_(p.palette),
          line_(rgb_ ? size_t(width_) * 3 : (size_t(width_) * bits_ + 7) / 8) {}

    // A line of the class's own: libtiff's predictor codes it in place.
    const uint8_t* line(const uint8_t* in) {
        if (greys_) {
            // A grey page coded as JPEG: each index its grey.
            for (uint32_t x = 0; x < width_; ++x)
                line_[x] = in[x] < palette_.size() ? uint8_t(palette_[in[x]]) : 0;
        } else if (rgb_ ? fromRgb_ : bits_ == 8) {
            std::memcpy(line_.data(), in, line_.size());
        } else if (rgb_) {
            for (uint32_t x = 0; x < width_; ++x) {
                const uint32_t c = in[x] < palette_.size() ? palette_[in[x]] : 0;
                line_[3 * x] = uint8_t(c >> 16);
                line_[3 * x + 1] = uint8_t(c >> 8);
                line_[3 * x + 2] = uint8_t(c);
            }
        } else {
            std::fill(line_.begin(), line_.end(), 0);
            const uint32_t perByte = 8 / bits_;
            for (uint32_t x = 0; x < width_; ++x) {
                uint32_t v = in[x];
                if (fax_)
                    v = v >= palette_.size() ? 0
                        : bw_                ? palette_[v] == kBlack
                                             : luminance(palette_[v]) < 128;
                line_[x / perByte] |= uint8_t(v << (8 - bits_ * (x % perByte + 1)));
            }
        }
        return line_.data();
    }

  private:
    uint32_t width_;
    bool rgb_, fax_, bw_, greys_;
    uint32_t bits_;
    bool fromRgb_;
    std::vector<uint32_t> palette_;
    std::vector<uint8_t> line_;
};

// One line more of the page, coded by libtiff as the tags say (a strip goes
// out whenever one is full).
void writeLine(TIFF* tif, const uint8_t* line, uint32_t y, const std::string& where,
               const std::string& lastError) {
    if (TIFFWriteScanline(tif, const_cast<uint8_t*>(line), y, 0) < 0)
        fail(where, "cannot be written" + (lastError.empty() ? std::string() : ": " + lastError));
}

// A TIFF file in memory, for libtiff's client interface.
struct MemoryFile {
    BlockBytes bytes;
    uint64_t at = 0;

    static tmsize_t read(thandle_t h, void* buf, tmsize_t n) {
        MemoryFile& m = *static_cast<MemoryFile*>(h);
        if (n < 0) return 0;
        const size_t count = m.bytes.read(m.at, static_cast<uint8_t*>(buf), size_t(n));
        m.at += count;
        return tmsize_t(count);
    }
    static tmsize_t write(thandle_t h, void* buf, tmsize_t n) {
        MemoryFile& m = *static_cast<MemoryFile*>(h);
        if (n < 0) return -1;
        m.bytes.write(m.at, static_cast<const uint8_t*>(buf), size_t(n));
        m.at += uint64_t(n);
        return n;
    }
    static toff_t seek(thandle_t h, toff_t off, int whence) {
        MemoryFile& m = *static_cast<MemoryFile*>(h);
        const uint64_t base = whence == SEEK_CUR ? m.at : whence == SEEK_END ? m.bytes.size : 0;
        // toff_t is unsigned, so a negative offset arrives as a huge number and the addition wraps
        // to the right place: -8 from the end gives size - 8.
        m.at = base + off;
        return m.at;
    }
    // Closing leaves the bytes alone, since finish() opens them again for reading.
    static int close(thandle_t) { return 0; }
    static toff_t size(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes.size; }
    static int map(thandle_t, void**, toff_t*) { return 0; }
    static void unmap(thandle_t, void*, toff_t) {}
};

TIFF* openMemory(MemoryFile& m, const char* mode, std::string& lastError) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, keepError, &lastError);
    TIFFOpenOptionsSetWarningHandlerExtR(options, ignoreWarning, nullptr);
    // libtiff keeps the address of m, which must neither move nor go before the handle is closed.
    TIFF* tif = TIFFClientOpenExt("memory", mode, &m, MemoryFile::read, MemoryFile::write,
                                  MemoryFile::seek, MemoryFile::close, MemoryFile::size,
                                  MemoryFile::map, MemoryFile::unmap, options);
    TIFFOpenOptionsFree(options);
    return tif;
}

// Writes the page count into every page's PageNumber tag, which the pages
// were written with as 0 ("not known"): the file's directories are walked
// from its header, each one's tag 297 (two SHORTs, held in the entry)
// patched in place. A directory past what this build's file offsets reach
// (2 GiB with a 32-bit off_t) keeps "not known", as do those after it.
// False, with errno set, when the file cannot be so read or written.
bool setPageTotals(const std::string& path, uint16_t total) {
    errno = 0;
    FILE* f = std::fopen(path.c_str(), "r+b");
    if (!f) return false;
    const auto seek = [f](uint64_t at) {
        return at <= uint64_t(std::numeric_limits<off_t>::max()) &&
               fseeko(f, off_t(at), SEEK_SET) == 0;
    };
    uint8_t header[8] = {};
    bool ok = std::fread(header, 1, 8, f) == 8;
    const bool little = header[0] == 'I';
    const auto get = [little](const uint8_t* b, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v |= uint32_t(b[little ? i : n - 1 - i]) << (8 * i);
        return v;
    };
    uint64_t at = ok ? get(header + 4, 4) : 0;
    for (uint16_t page = 0; ok && at != 0 && page < total; ++page) {
        uint8_t count[2];
        // Beyond the offsets' reach: the rest stay "not known".
        if (at + 2 + 0xFFFF * 12 + 4 > uint64_t(std::numeric_limits<off_t>::max())) break;
        ok = seek(at) && std::fread(count, 1, 2, f) == 2;
        const uint32_t entries = ok ? get(count, 2) : 0;
        for (uint32_t e = 0; ok && e < entries; ++e) {
            uint8_t entry[12];
            const uint64_t where = at + 2 + uint64_t(e) * 12;
            ok = seek(where) && std::fread(entry, 1, 12, f) == 12;
            if (ok && get(entry, 2) == TIFFTAG_PAGENUMBER && get(entry + 4, 4) == 2) {
                const uint8_t value[2] = {uint8_t(little ? total : total >> 8),
                                          uint8_t(little ? total >> 8 : total)};
                ok = seek(where + 10) && std::fwrite(value, 1, 2, f) == 2;
            }
        }
        uint8_t next[4];
        ok = ok && seek(at + 2 + uint64_t(entries) * 12) && std::fread(next, 1, 4, f) == 4;
        at = ok ? get(next, 4) : 0;
    }
    if (!ok && errno == 0) errno = EIO;
    const int error = errno;
    const bool closed = std::fclose(f) == 0;
    if (!ok) errno = error;
    return ok && closed;
}

}  // namespace

struct TiffWriter::Handle {
    OutputFile out;
    TIFF* tif = nullptr;
    std::string lastError;
    // The page that beginPage started.
    std::unique_ptr<TiffLines> lines;
    std::vector<uint16_t> map[3];
    uint32_t row = 0;
    explicit Handle(const std::string& name) : out(name) {}
    ~Handle() {
        if (tif) TIFFClose(tif);
    }
};

TiffWriter::TiffWriter(const std::string& name) : h_(new Handle(name)), name_(name) {
    h_->tif = openTiff(h_->out.path(), "w", h_->lastError);
    if (!h_->tif) {
        // libtiff names the file it opened: the temporary one's descriptor.
        const std::string& opened = h_->out.path();
        std::string& e = h_->lastError;
        if (e.compare(0, opened.size() + 2, opened + ": ") == 0) e.erase(0, opened.size() + 2);
        fail(name, "cannot be written" + (e.empty() ? std::string() : ": " + e));
    }
}

TiffWriter::~TiffWriter() = default;

void BlockBytes::write(uint64_t at, const uint8_t* from, size_t n) {
    const uint64_t end = at + n;
    while (uint64_t(blocks.size()) * kBlock < end) blocks.emplace_back(kBlock, 0);
    while (n > 0) {
        // Each pass stops at a block's end: were kBlock 100, 30 bytes at 90 would go as 10 into
        // the first block and 20 into the next.
        const size_t in = size_t(at % kBlock), count = std::min(n, kBlock - in);
        std::memcpy(blocks[size_t(at / kBlock)].data() + in, from, count);
        at += count;
        from += count;
        n -= count;
    }
    // libtiff goes back to patch bytes it has written, so a write before the end must not shrink
    // the file.
    size = std::max(size, end);
}

size_t BlockBytes::read(uint64_t at, uint8_t* to, size_t n) const {
    if (at >= size) return 0;
    // Cut at size and not at the last block's end, whose unused bytes are not part of the file.
    n = size_t(std::min<uint64_t>(n, size - at));
    const size_t total = n;
    while (n > 0) {
        const size_t in = size_t(at % kBlock), count = std::min(n, kBlock - in);
        std::memcpy(to, blocks[size_t(at / kBlock)].data() + in, count);
        at += count;
        to += count;
        n -= count;
    }
    return total;
}

struct TiffPageCoder::State {
    MemoryFile file;
    std::string lastError;
    TIFF* tif = nullptr;
    std::vector<uint16_t> map[3];
    TiffLines lines;
    TiffPage page;
    uint32_t y = 0;
    State(const Picture& p, int32_t bitsPerPixel, const TiffCoding& coding)
        : lines(p, bitsPerPixel, coding) {}
    ~State() {
        if (tif) TIFFClose(tif);
    }
};

TiffPageCoder::TiffPageCoder(const Picture& p, int32_t bitsPerPixel, const TiffCoding& coding)
    : s_(new State(p, bitsPerPixel, coding)) {
    s_->page.bitsPerPixel = bitsPerPixel;
    s_->page.coding = coding;
    s_->page.header = p;
    s_->page.header.pixels.clear();
    s_->page.header.pixels.shrink_to_fit();
    // The page is written as a TIFF file in memory, and its coded strips read back.
    s_->tif = openMemory(s_->file, "w", s_->lastError);
    if (!s_->tif) fail("TIFF page", "cannot be coded: " + s_->lastError);
    setPageTags(s_->tif, p, bitsPerPixel, coding, 0, s_->map);
}

TiffPageCoder::~TiffPageCoder() = default;

void TiffPageCoder::row(const uint8_t* pictureRow) {
    writeLine(s_->tif, s_->lines.line(pictureRow), s_->y++, "TIFF page", s_->lastError);
}

TiffPage TiffPageCoder::finish() {
    State& s = *s_;
    // Writes out the last strip and the directory. The result is looked at only after the file is
    // closed and tif cleared, so the destructor cannot close it twice.
    const bool written = TIFFWriteDirectory(s.tif) != 0;
    TIFFClose(s.tif);
    s.tif = nullptr;
    if (!written) fail("TIFF page", "cannot be coded: " + s.lastError);
    s.file.at = 0;
    s.tif = openMemory(s.file, "r", s.lastError);
    if (!s.tif) fail("TIFF page", "cannot be coded: " + s.lastError);
    // The strips stay where libtiff wrote them, in the file's bytes: the
    // page's coded data are held once.
    const uint32_t strips = TIFFNumberOfStrips(s.tif);
    uint64_t *offsets = nullptr, *counts = nullptr;
    if (!TIFFGetField(s.tif, TIFFTAG_STRIPOFFSETS, &offsets) ||
        !TIFFGetField(s.tif, TIFFTAG_STRIPBYTECOUNTS, &counts) || !offsets || !counts)
        fail("TIFF page", "cannot be coded: " + s.lastError);
    for (uint32_t k = 0; k < strips; ++k) {
        // Compared by subtraction, after the offset is known to be inside, because offset + count
        // could wrap round and pass.
        if (offsets[k] > s.file.bytes.size || counts[k] > s.file.bytes.size - offsets[k])
            fail("TIFF page", "cannot be coded: a strip lies past the coded bytes");
        s.page.strips.push_back({offsets[k], counts[k]});
    }
    // offsets and counts belong to the handle and end with it; it also reads from the bytes, so it
    // is closed before they are moved away.
    TIFFClose(s.tif);
    s.tif = nullptr;
    s.page.coded = std::move(s.file.bytes);
    // The page is moved out, so a coder can be finished only once.
    return std::move(s.page);
}

TiffPage encodeTiffPage(const Picture& p, int32_t bitsPerPixel, const TiffCoding& coding) {
    TiffPageCoder coder(p, bitsPerPixel, coding);
    const size_t rowBytes = size_t(p.width) * p.channels();
    for (int32_t y = 0; y < p.height; ++y) coder.row(p.pixels.data() + size_t(y) * rowBytes);
    return coder.finish();
}

void TiffWriter::add(const Picture& p, int32_t bitsPerPixel, const TiffCoding& coding) {
    addCoded(encodeTiffPage(p, bitsPerPixel, coding));
}

void TiffWriter::addCoded(const TiffPage& page) {
    TIFF* tif = h_->tif;
    const std::string where = name_ + ": page " + std::to_string(pages_ + 1);
    if (!tif) fail(where, "the file is closed");
    std::vector<uint16_t> map[3];
    setPageTags(tif, page.header, page.bitsPerPixel, page.coding, uint16_t(pages_), map);
    std::vector<uint8_t> strip;
    for (size_t s = 0; s < page.strips.size(); ++s) {
        strip.resize(size_t(page.strips[s].second));
        page.coded.read(page.strips[s].first, strip.data(), strip.size());
        if (TIFFWriteRawStrip(tif, uint32_t(s), strip.data(), tmsize_t(strip.size())) < 0)
            fail(where, "cannot be written" +
                            (h_->lastError.empty() ? std::string() : ": " + h_->lastError));
    }
    if (!TIFFWriteDirectory(tif))
        fail(where,
             "cannot be written" + (h_->lastError.empty() ? std::string() : ": " + h_->lastError));
    ++pages_;
}

void TiffWriter::beginPage(const Picture& header, int32_t bitsPerPixel, const TiffCoding& coding) {
    const std::string where = name_ + ": page " + std::to_string(pages_ + 1);
    if (!h_->tif) fail(where, "the file is closed");
    h_->lines.reset(new TiffLines(header, bitsPerPixel, coding));
    h_->row = 0;
    setPageTags(h_->tif, header, bitsPerPixel, coding, uint16_t(pages_), h_->map);
}

void TiffWriter::row(const uint8_t* pictureRow) {
    writeLine(h_->tif, h_->lines->line(pictureRow), h_->row++,
              name_ + ": page " + std::to_string(pages_ + 1), h_->lastError);
}

void TiffWriter::endPage() {
    // Ends the page: the last strip goes out and the next tags set belong to a new directory.
    if (!TIFFWriteDirectory(h_->tif))
        fail(name_ + ": page " + std::to_string(pages_ + 1),
             "cannot be written" + (h_->lastError.empty() ? std::string() : ": " + h_->lastError));
    h_->lines.reset();
    ++pages_;
}

void TiffWriter::close() {
    if (!h_->tif) return;
    TIFF* tif = h_->tif;
    h_->tif = nullptr;
    errno = 0;
    const bool flushed = TIFFFlush(tif) != 0;
    const int error = errno;
    TIFFClose(tif);
    if (!flushed)
        fail(name_, std::string("cannot be written: ") + std::strerror(error ? error : EIO));
    if (pages_ > 0 && !setPageTotals(h_->out.path(), uint16_t(pages_)))
        fail(name_, std::string("cannot be written: ") + std::strerror(errno ? errno : EIO));
    h_->out.commit();
}

}  // namespace qxtool
