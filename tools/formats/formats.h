// formats.h - TIFF (libtiff), JPEG (libjpeg-turbo) and PDF (libharu) files
// for the tool's pictures, and the depth a picture's content asks for.
// Readers and writers throw std::runtime_error with a message that names the
// file. Every one of them works on a named file: the caller spools standard
// input and output through a temporary file, since TIFF and PDF need to seek.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/image_io.h"

namespace qxtool {

// ---- Depth by content -------------------------------------------------------

// What the pixels of a picture hold, as ImageMagick's identify names a
// picture's type: only pure black and white (Bilevel), only greys
// (Grayscale), at most 256 colours (Palette), or more (TrueColor).
enum class ContentType { Bilevel, Grayscale, Palette, TrueColor };
const char* contentTypeName(ContentType type);

struct ContentDepth {
    ContentType type = ContentType::TrueColor;
    uint32_t colours = 0;       // distinct colours, counted up to 257
    int32_t bitsPerPixel = 24;  // 1, 4, 8 or 24
};

// All black and white: 1 bit; at most 16 colours: 4; at most 256 (every
// grey picture among them): 8; otherwise 24.
ContentDepth depthByContent(const Picture& picture);

// ---- TIFF -------------------------------------------------------------------

// The pages of a TIFF file, one directory at a time.
class TiffReader {
  public:
    explicit TiffReader(const std::string& name);
    ~TiffReader();
    TiffReader(const TiffReader&) = delete;
    TiffReader& operator=(const TiffReader&) = delete;

    // The pages whose directories can be read, up to the first that cannot.
    uint32_t pageCount() const { return count_; }
    // Why the directory after the last page cannot be read (cut short, an
    // offset past the end, a loop); empty when the chain ends as it should.
    const std::string& pagesDamage() const { return pagesDamage_; }
    // Page 1 to pageCount(). Bilevel, grey and palette pages come out indexed
    // with their own colours; every other kind as red, green, blue (alpha
    // composed over white). A directory read with an error or a tag ignored,
    // or image data that cannot be read, is damage (see ReadReport); a
    // directory that cannot be read at all, kept, gives an empty picture
    // (width 0).
    Picture page(uint32_t number, ReadReport* report = nullptr);

  private:
    struct Handle;
    std::unique_ptr<Handle> h_;
    std::string name_;
    uint32_t count_ = 0;
    std::string pagesDamage_;
};

// How TIFF pages are compressed: Auto is CCITT Group 4 for pages of black
// and white and LZW for the others. G3 (one-dimensional), G3TwoD and G4
// code 1-bit pages only (two colours other than black and white become
// black and white by their lightness); JPEG codes grey pages as grey and
// every other page as YCbCr 4:2:0 from red, green, blue, at `quality`.
enum class TiffCompression { Auto, G3, G3TwoD, G4, Lzw, Deflate, Jpeg, None };
struct TiffCoding {
    TiffCompression compression = TiffCompression::Auto;
    int quality = 90;  // JPEG's, 1 to 100
};
// "g3", "g3-2d", "g4", "lzw", "deflate", "jpeg", "none": false for others.
bool tiffCompressionOfWord(const std::string& word, TiffCompression& out);
// Whether the compression codes only 1-bit pages.
inline bool onlyOneBit(TiffCompression c) {
    return c == TiffCompression::G3 || c == TiffCompression::G3TwoD || c == TiffCompression::G4;
}

// Bytes held in blocks of 1 MiB, so that growing them neither copies them
// nor reserves twice their size.
struct BlockBytes {
    static constexpr size_t kBlock = size_t(1) << 20;
    std::vector<std::vector<uint8_t>> blocks;
    uint64_t size = 0;
    void write(uint64_t at, const uint8_t* from, size_t n);  // grows to at + n
    size_t read(uint64_t at, uint8_t* to, size_t n) const;   // what lies below size
};

// A page coded for a TIFF file, which any thread can make: its tags' source
// (the picture without its pixels), its depth and its compressed strips
// (where each lies in `coded`, and its size).
struct TiffPage {
    Picture header;
    int32_t bitsPerPixel = 0;
    TiffCoding coding;
    BlockBytes coded;
    std::vector<std::pair<uint64_t, uint64_t>> strips;
};
// Codes the page as TiffWriter::add would; throws std::runtime_error.
TiffPage encodeTiffPage(const Picture& picture, int32_t bitsPerPixel,
                        const TiffCoding& coding = {});

// The same, from the page's rows one at a time, as the picture would hold
// them (one index a byte, or red, green, blue): `header` is the picture
// without its pixels. Memory: the coded strips and a line.
class TiffPageCoder {
  public:
    TiffPageCoder(const Picture& header, int32_t bitsPerPixel, const TiffCoding& coding = {});
    ~TiffPageCoder();
    TiffPageCoder(const TiffPageCoder&) = delete;
    TiffPageCoder& operator=(const TiffPageCoder&) = delete;
    void row(const uint8_t* pictureRow);  // top row first, height rows in all
    TiffPage finish();

  private:
    struct State;
    std::unique_ptr<State> s_;
};

// A TIFF file of one or many pages, each coded as its TiffCoding says (by
// default two-colour black and white pages CCITT Group 4, other pages LZW):
// 4- and 8-bit indexed pages as palette TIFF (grey ramps as grey), 24-bit
// pages as RGB with the horizontal predictor. Each page keeps its
// resolution, and its PageNumber tag holds its number and the page count.
class TiffWriter {
  public:
    explicit TiffWriter(const std::string& name);
    ~TiffWriter();
    TiffWriter(const TiffWriter&) = delete;
    TiffWriter& operator=(const TiffWriter&) = delete;

    // bitsPerPixel is the depth the page is stored at (1, 4, 8 or 24); the
    // picture's indices must fit it.
    void add(const Picture& picture, int32_t bitsPerPixel, const TiffCoding& coding = {});
    // Adds a page coded by encodeTiffPage: the same file as add() makes.
    void addCoded(const TiffPage& page);
    // The same page again, its rows written to the file as they come (a
    // strip at a time): beginPage with the picture without its pixels, then
    // row() for each row as the picture would hold it, then endPage().
    void beginPage(const Picture& header, int32_t bitsPerPixel, const TiffCoding& coding = {});
    void row(const uint8_t* pictureRow);
    void endPage();
    // Flushes and closes the file; a failure throws. Without it the
    // destructor closes the file quietly.
    void close();

  private:
    struct Handle;
    std::unique_ptr<Handle> h_;
    std::string name_;
    uint32_t pages_ = 0;
};

// The depth a page is stored at in TIFF, PDF or PCX: 24 for red, green,
// blue pictures, else the smallest of 1, 4 and 8 that holds the palette.
int32_t storedDepth(const Picture& picture);
// The depth a page is stored at in TIFF under the coding: storedDepth, but
// for JPEG 8 (grey) for grey pages and 24 for the others.
int32_t tiffDepth(const Picture& picture, const TiffCoding& coding);

// ---- JPEG -------------------------------------------------------------------

// A JPEG file: grey files come out indexed over the grey ramp, the others as
// red, green, blue. The JFIF density becomes the resolution. Every warning of
// the decoder is weighed: data that end early (within a scan, or before a
// progressive file's last scan), corrupt entropy data, stray bytes before a
// marker and an inconsistent progression are damage (see ReadReport); a file
// that lacks only its end marker, or has bytes after it, is read whole with a
// note. More than 1000 scans, or scans that make the decoder pass over the
// picture far more often than the file's bytes pay for, are refused.
Picture readJpeg(const std::string& name, ReadReport* report = nullptr);

// Writes red, green, blue pictures as colour JPEG and grey ones as grey
// JPEG, at the quality (1 to 100), with the resolution as JFIF density.
// Other indexed pictures are written in colour.
void writeJpeg(const Picture& picture, const std::string& name, int quality = 90);

// How JPEG data are coded: the quality (1 to 100), the chroma sampling
// (444, 422 or 420; grey has none) and whether the scans are progressive.
struct JpegSettings {
    int quality = 90;
    int subsampling = 444;
    bool progressive = false;
};

// The picture as JPEG data in memory, coded as writeJpeg codes it with the
// settings; throws std::runtime_error.
std::vector<uint8_t> encodeJpeg(const Picture& picture, const JpegSettings& settings);

// The same file from the picture's rows one at a time (`header` is the
// picture without its pixels), coded scanline by scanline into the file
// (under a temporary name until finish()): memory of the order of a row.
class JpegRowWriter {
  public:
    JpegRowWriter(const Picture& header, const std::string& name, int quality = 90);
    JpegRowWriter(const Picture& header, const std::string& name, const JpegSettings& settings);
    ~JpegRowWriter();
    JpegRowWriter(const JpegRowWriter&) = delete;
    JpegRowWriter& operator=(const JpegRowWriter&) = delete;
    void row(const uint8_t* pictureRow);  // top row first, height rows in all
    void finish();

    struct State;  // libjpeg's handlers reach it

  private:
    std::unique_ptr<State> s_;
};

// ---- PDF --------------------------------------------------------------------

// How PDF images are compressed. Auto: black and white pages as CCITT
// Group 4, the others with Deflate. Flate: every page with Deflate (black
// and white as grey). Jpeg: grey and colour pages (palette pages as colour)
// as JPEG data, black and white pages still Group 4. G4: every page Group 4,
// 1-bit pages only (two colours other than black and white become black and
// white by their lightness).
enum class PdfCompression { Auto, Flate, Jpeg, G4 };
struct PdfCoding {
    PdfCompression compression = PdfCompression::Auto;
    JpegSettings jpeg;
};
// "flate", "jpeg", "g4": false for others.
bool pdfCompressionOfWord(const std::string& word, PdfCompression& out);

// A PDF file of one page per picture, each page the picture's size at its
// resolution (72 dpi when it has none). Grey pages are embedded as grey and
// the others as red, green, blue, compressed as the coding says.
class PdfWriter {
  public:
    explicit PdfWriter(const std::string& name, const PdfCoding& coding = {});
    ~PdfWriter();
    PdfWriter(const PdfWriter&) = delete;
    PdfWriter& operator=(const PdfWriter&) = delete;

    void add(const Picture& picture);
    // Writes the file; a failure throws.
    void close();

  private:
    struct Handle;
    std::unique_ptr<Handle> h_;
    std::string name_;
    PdfCoding coding_;
};

// The versions of the libraries these formats use.
struct LibraryVersions {
    std::string tiff, jpeg, pdf;
};
const LibraryVersions& formatLibraryVersions();
std::string tiffVersion();  // each from its own unit
std::string jpegVersion();
std::string pdfVersion();

// ---- By name ---------------------------------------------------------------

// The file's kind from its first bytes: Tiff, Jpeg, Pdf, Pcx, Dcx or what
// image_io reads (Png, Pnm), Unknown otherwise.
FileType fileKindOf(const std::string& name);
// The same of a file's first `n` bytes (8 are enough).
FileType fileKindOfBytes(const uint8_t* b, size_t n);

}  // namespace qxtool
