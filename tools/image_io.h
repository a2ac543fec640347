// image_io.h - pictures in memory, and their PNG (libpng) and PNM (PBM, PGM,
// PPM, PAM) files. Readers and writers throw std::runtime_error with a
// message that names the file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/file_type.h"

namespace qxtool {

// A picture: one palette index per pixel (Indexed) or red, green, blue bytes
// per pixel (Rgb), rows packed without padding, top row first. Grey pictures
// are indexed through a grey palette.
struct Picture {
    enum class Kind { Indexed, Rgb };
    Kind kind = Kind::Rgb;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> palette;  // 0xRRGGBB, Indexed only
    std::vector<uint8_t> pixels;
    bool grey = false;  // every colour is grey (readers set it; writers may use it)
    // Dots per inch; PNG files carry it (pHYs), PNM files do not.
    int32_t xDpi = 72, yDpi = 72;

    size_t channels() const { return kind == Kind::Rgb ? 3 : 1; }
    uint32_t colour(int32_t x, int32_t y) const {
        const uint8_t* p = pixels.data() + (size_t(y) * size_t(width) + size_t(x)) * channels();
        if (kind == Kind::Indexed) return *p < palette.size() ? palette[*p] : 0;
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
};

// The format that a file name's extension names (case ignored).
FileType formatOfName(const std::string& name);
// "png", "pbm", … as given on a command line; Unknown for anything else.
FileType formatOfWord(const std::string& word);
const char* formatName(FileType format);

// `levels` greys from black to white, evenly spaced, as 0xRRGGBB: the
// palette of a grey picture with that many levels.
std::vector<uint32_t> greyRamp(uint32_t levels);

// What a reader found wrong with the file it read. Without one, a reader
// refuses a damaged file (std::runtime_error naming the file and the damage)
// and keeps its warnings to itself.
struct ReadReport {
    // Asked by the caller (--salvage): a damaged file gives the picture its
    // data make, the rows they do not reach white, and `damage` says why.
    bool keepDamaged = false;
    std::string damage;
    // Faults that leave the picture whole (a JPEG file without its end
    // marker, bytes after it), for warnings.
    std::vector<std::string> notes;
    // Asked by the caller (--orient=none): the raster as stored, whatever a
    // TIFF page's Orientation or a JPEG file's EXIF orientation says.
    bool storedOrientation = false;
};

// The picture as displayed when its rows are stored as TIFF's Orientation
// tag says (EXIF numbers them alike), the 0th row and column being: 1 top,
// left (as stored); 2 top, right (mirrored); 3 bottom, right (turned half
// round); 4 bottom, left (flipped); 5 left, top (transposed); 6 right, top
// (turned a quarter clockwise to be seen); 7 right, bottom (transposed the
// other way); 8 left, bottom (turned a quarter anticlockwise). The
// resolution's axes follow the rows'. Any other value leaves it as stored.
Picture oriented(Picture stored, int orientation);

// The file's bytes, up to what the pixel budget reads (inputByteBudget):
// more is refused, so that an endless input (the zero device) stops there.
// "-" reads standard input.
std::vector<uint8_t> readFileBytes(const std::string& name);

// Sets the rows from `from` on to white (the palette's lightest colour): the
// rows that a damaged file's data do not reach.
void blankRows(Picture& picture, int32_t from);

// Reads a PNG (every colour type and depth; alpha is composed over white in
// sRGB values, as browsers show it; the resolution from pHYs) or a PNM file
// (P1 to P7), chosen by the file's first bytes. "-" reads standard input.
// A plain PNM raster cut short, even within its last sample, is damage.
Picture readPicture(const std::string& name, ReadReport* report = nullptr);

// Writes the picture as a PNG, PBM, PGM, PPM or PAM file under a temporary
// name beside it, then renamed (see OutputFile), so that a failure leaves no
// half-written file under the name; "-" writes to standard output. PBM keeps
// black for dark pixels; PNG files get the resolution (pHYs) when it is
// above 0. Indices the palette lacks are written as 0.
void writePictureFile(const Picture& picture, FileType format, const std::string& name);

// The rows of a page as the library loads it (palette indices packed at 1
// or 4 bits, the left pixel in the high bits, or 8 bits; or red, green, blue
// at 24) as a picture holds them: one index a byte, the indices that the
// palette of `paletteSize` colours lacks read as 0.
class NativeRows {
  public:
    NativeRows(int bits, size_t paletteSize);
    // `width` pixels into `out` (width bytes, or 3 x width at 24 bits).
    void unpack(const uint8_t* row, size_t width, uint8_t* out) const;

  private:
    int bits_;
    uint8_t kept_[256];
    uint8_t unpacked_[256][8];  // at 1 and 4 bits: the pixels of each byte
};

// Above this size of its filtered rows (about the page's at its own depth:
// 144 MB for 8000 x 6000 at 24 bits), a PNG file is coded a row at a time
// through zlib, in memory of the order of a row; up to it, the filtered rows
// are held and libdeflate codes them in one call, several times faster and,
// on photographs, up to a third smaller than the unfiltered rows.
constexpr uint64_t kWholePngUpTo = uint64_t{256} << 20;

// A PNG file from a page's rows as the library delivers them (`bits` 1, 4,
// 8 or 24, as NativeRows takes them, with `palette`): the same file for a
// page and for its picture (writePictureFile). It holds the rows filtered
// for the compressor (about a byte per pixel at 8 bits and an eighth at 1
// bit) and the row above, or, when they would be more than `wholeUpTo`
// bytes, a row.
class PngWriter {
  public:
    PngWriter(const std::string& name, int32_t width, int32_t height, int bits,
              const std::vector<uint32_t>& palette, int32_t xDpi, int32_t yDpi,
              uint64_t wholeUpTo = kWholePngUpTo);
    ~PngWriter();
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;
    void row(const uint8_t* native);  // top row first, height rows in all
    // After the last row: the file is complete under its name.
    void finish();
    // Instead of finish(), the same bytes to an open stream, for a host that
    // names and renames its files itself (the Python package's batch); only
    // for a file coded whole (a `wholeUpTo` its rows are within).
    void write(FILE* out);

    struct State;

  private:
    std::unique_ptr<State> s_;
};

// A PBM, PGM, PPM or PAM file written a row at a time from the rows of a
// picture (`header` without its pixels): one index a byte, or red, green,
// blue.
class PnmWriter {
  public:
    PnmWriter(FILE* out, const std::string& name, FileType format, const Picture& header);
    void row(const uint8_t* pictureRow);

  private:
    FILE* out_;
    std::string name_;
    FileType format_;
    Picture header_;
    std::vector<uint8_t> row_;
};

}  // namespace qxtool
