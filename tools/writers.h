// writers.h - the tool's output formats, one writer each, all fed a page's
// rows as the embedding library delivers them (qxpcx_load_rows): PNG, PBM,
// PGM, PPM, PAM and JPEG files of one page, TIFF and PDF files of many. A
// page never has to be held whole, whatever its layout, except where the
// format's library takes it so (a PDF image, a PNG coded in one call).
// Writers throw std::runtime_error naming the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "embed/qxpcx_embed.h"
#include "tools/file_type.h"
#include "tools/formats/formats.h"
#include "tools/image_io.h"

namespace qxtool {

// One page's rows, top row first, into an output.
class PageRows {
  public:
    virtual ~PageRows() = default;
    // Before the first row: the page as loaded (its pixels not looked at).
    virtual void begin(const qxpcx_image& page) = 0;
    // A row as the library lays it out (qxpcx_image's stride bytes).
    virtual void row(const uint8_t* native) = 0;
    // After the last row: the output is complete (a one-page file is
    // written; a page of a many-page file is ready to be added).
    virtual void end() = 0;
};

// A TIFF or PDF file: its pages prepared on any thread, each from its rows,
// and added in order on one.
class PagesFile {
  public:
    struct Prepared {
        Picture picture;  // PDF
        TiffPage tiff;
    };
    virtual ~PagesFile() = default;
    // The rows of a page into `into`, to be added later; on any thread.
    virtual std::unique_ptr<PageRows> preparer(Prepared& into) const = 0;
    // The rows of a page straight into the file, which then has it: for a
    // file of one page, nothing held but a strip.
    virtual std::unique_ptr<PageRows> direct() = 0;
    virtual void add(const Prepared& page) = 0;
    // Writes the file out; a failure throws.
    virtual void close() = 0;
};

// What an output is written as, and how.
struct OutputFormat {
    FileType type = FileType::Unknown;
    std::string extension;  // ".png", ".tif", …
    bool manyPages() const { return type == FileType::Tiff || type == FileType::Pdf; }
    bool known() const { return type != FileType::Unknown; }
};
// "png", "pbm", "pgm", "ppm", "pam", "tif", "tiff", "jpg", "jpeg", "pdf"
// (case ignored); FileType::Unknown for anything else, "pcx" and "dcx" too.
OutputFormat outputFormatOfWord(const std::string& word);
// The format the name's extension says.
OutputFormat outputFormatOfName(const std::string& name);

struct WriteOptions {
    JpegSettings jpeg;  // JPEG files and JPEG in PDF; its quality JPEG in TIFF's too
    TiffCoding tiff;    // its quality is jpeg's
    PdfCompression pdf = PdfCompression::Auto;
};

// The writer of a one-page file of the format ("-" is standard output).
std::unique_ptr<PageRows> pageFile(const OutputFormat& format, const std::string& name,
                                   const WriteOptions& options);
// The writer of a TIFF or PDF file.
std::unique_ptr<PagesFile> pagesFile(const OutputFormat& format, const std::string& name,
                                     const WriteOptions& options = WriteOptions());

// The picture's rows into `rows`, as if the library delivered them: 8-bit
// indices with its palette, or red, green, blue.
void feedPicture(const Picture& picture, PageRows& rows);

// Writes one picture as a file of the format, a TIFF or PDF file of one
// page included; "-" is standard output. Throws std::runtime_error.
void writeOutput(const Picture& picture, const OutputFormat& format, const std::string& name,
                 const WriteOptions& options);

}  // namespace qxtool
