// writers.cpp - one writer per output format behind PageRows: PNG from the
// loaded rows as they are, the others from the rows as a picture holds them
// (one index a byte, or red, green, blue), unpacked a row at a time.
#include "tools/writers.h"

#include <cctype>
#include <stdexcept>

#include "tools/pages.h"
#include "tools/temp_file.h"

namespace qxtool {
namespace {

// Rows unpacked as the picture of the page holds them, for writers that
// take those: start() has the picture without its pixels.
class PictureRowsBase : public PageRows {
  public:
    // Everything the later calls lean on is made here, so it must run before the first row(): the
    // unpacker from the page's bit depth and palette size, and a line buffer for one unpacked row.
    // A page 200 pixels wide in red, green, blue needs 200 * 3 = 600 bytes, one of indices 200.
    // start() comes last, when the header is complete.
    void begin(const qxpcx_image& page) override {
        header_ = pictureHeaderOf(page);
        native_ = std::make_unique<NativeRows>(page.bits_per_pixel, header_.palette.size());
        line_.resize(size_t(header_.width) * header_.channels());
        start(header_);
    }
    // Each row is unpacked into the same buffer, so the pointer handed to pictureRow() holds that
    // row only until the next call; a writer that needs it longer must copy it, as PictureGather
    // does.
    void row(const uint8_t* native) override {
        native_->unpack(native, size_t(header_.width), line_.data());
        pictureRow(line_.data());
    }

  protected:
    virtual void start(const Picture& header) = 0;
    virtual void pictureRow(const uint8_t* row) = 0;

  private:
    Picture header_;
    std::unique_ptr<NativeRows> native_;
    std::vector<uint8_t> line_;
};

// Takes the native rows without unpacking them, hence PageRows directly as its base. The
// constructor only keeps the name, since the PNG writer needs the size, depth and palette that
// begin() brings.
class PngFile : public PageRows {
  public:
    explicit PngFile(const std::string& name) : name_(name) {}
    void begin(const qxpcx_image& page) override {
        png_ = std::make_unique<PngWriter>(name_, page.width, page.height, page.bits_per_pixel,
                                           paletteOf(page), page.x_dpi, page.y_dpi);
    }
    void row(const uint8_t* native) override { png_->row(native); }
    void end() override { png_->finish(); }

  private:
    std::string name_;
    std::unique_ptr<PngWriter> png_;
};

class PnmFile : public PictureRowsBase {
  public:
    PnmFile(const std::string& name, FileType type) : name_(name), type_(type) {}
    // The file gets its name only here. If the rows stop early through an exception, commit() is
    // not reached and the destructor of file_ removes the temporary file.
    void end() override { file_->commit(); }

  protected:
    void start(const Picture& header) override {
        file_ = std::make_unique<OutputFile>(name_);
        // The stream belongs to file_, whose commit() closes it, so no row may follow end().
        pnm_ = std::make_unique<PnmWriter>(file_->stream(), name_, type_, header);
    }
    void pictureRow(const uint8_t* row) override { pnm_->row(row); }

  private:
    std::string name_;
    FileType type_;
    std::unique_ptr<OutputFile> file_;
    // Declared after file_, so it is destroyed first, while the stream it was given still has its
    // owner.
    std::unique_ptr<PnmWriter> pnm_;
};

class JpegFile : public PictureRowsBase {
  public:
    JpegFile(const std::string& name, const JpegSettings& settings)
        : name_(name), settings_(settings) {}
    void end() override { jpeg_->finish(); }

  protected:
    void start(const Picture& header) override {
        jpeg_ = std::make_unique<JpegRowWriter>(header, name_, settings_);
    }
    void pictureRow(const uint8_t* row) override { jpeg_->row(row); }

  private:
    std::string name_;
    JpegSettings settings_;
    std::unique_ptr<JpegRowWriter> jpeg_;
};

// A TIFF page coded where it is loaded: its strips wait for their turn.
class TiffPageRows : public PictureRowsBase {
  public:
    TiffPageRows(TiffPage& into, const TiffCoding& coding) : into_(into), coding_(coding) {}
    // The caller's page is assigned only once all strips are coded; until then it keeps what it
    // had. It is held by reference and must outlive this object.
    void end() override { into_ = coder_->finish(); }

  protected:
    void start(const Picture& header) override {
        // The depth is chosen by the same call as in TiffDirectRows, so a page gets the same depth
        // whether it is prepared or written directly.
        coder_ = std::make_unique<TiffPageCoder>(header, tiffDepth(header, coding_), coding_);
    }
    void pictureRow(const uint8_t* row) override { coder_->row(row); }

  private:
    TiffPage& into_;
    TiffCoding coding_;
    std::unique_ptr<TiffPageCoder> coder_;
};

// A TIFF page written into the file a strip at a time.
class TiffDirectRows : public PictureRowsBase {
  public:
    TiffDirectRows(TiffWriter& tiff, const TiffCoding& coding) : tiff_(tiff), coding_(coding) {}
    // Ends the page, not the file: TiffFile::close() still has to follow.
    void end() override { tiff_.endPage(); }

  protected:
    void start(const Picture& header) override {
        tiff_.beginPage(header, tiffDepth(header, coding_), coding_);
    }
    void pictureRow(const uint8_t* row) override { tiff_.row(row); }

  private:
    TiffWriter& tiff_;
    TiffCoding coding_;
};

class TiffFile : public PagesFile {
  public:
    TiffFile(const std::string& name, const TiffCoding& coding) : tiff_(name), coding_(coding) {}
    // Const, and it hands out only the caller's page and a copy of the coding, so pages being
    // prepared at the same time share no writer. add() and direct() do use the shared tiff_, and
    // so belong on one thread.
    std::unique_ptr<PageRows> preparer(Prepared& into) const override {
        return std::make_unique<TiffPageRows>(into.tiff, coding_);
    }
    std::unique_ptr<PageRows> direct() override {
        return std::make_unique<TiffDirectRows>(tiff_, coding_);
    }
    void add(const Prepared& page) override { tiff_.addCoded(page.tiff); }
    void close() override { tiff_.close(); }

  private:
    TiffWriter tiff_;
    TiffCoding coding_;
};

// The most a page held whole as a picture may take: what the kernel's
// bitmaps may, 1 GiB.
constexpr uint64_t kMaxPictureBytes = uint64_t{1} << 30;

// A PDF image takes the page whole: its picture, gathered row by row.
class PictureGather : public PictureRowsBase {
  public:
    explicit PictureGather(Picture& into) : into_(into) {}
    void end() override {}

  protected:
    void start(const Picture& header) override {
        // Each factor is widened before multiplying, as the product can pass 32 bits: 40000 x
        // 40000 x 3 is 4,800,000,000. A page of 8000 x 6000 in three channels takes 144,000,000
        // bytes and is accepted; 20000 x 20000 takes 1,200,000,000 and is refused before any
        // memory is reserved.
        const uint64_t bytes =
            uint64_t(header.width) * uint64_t(header.height) * uint64_t(header.channels());
        if (bytes > kMaxPictureBytes)
            throw std::runtime_error("the page is too large for memory (" + std::to_string(bytes) +
                                     " bytes as a picture)");
        // The assignment replaces whatever the picture held, and the header carries no pixels, so
        // the rows are appended from an empty start. Reserving comes after it, and spares the
        // vector from growing and copying as rows arrive.
        into_ = header;
        into_.pixels.reserve(size_t(bytes));
        rowBytes_ = size_t(header.width) * header.channels();
    }
    void pictureRow(const uint8_t* row) override {
        into_.pixels.insert(into_.pixels.end(), row, row + rowBytes_);
    }

  private:
    Picture& into_;
    size_t rowBytes_ = 0;
};

class PdfFile : public PagesFile {
  public:
    PdfFile(const std::string& name, const PdfCoding& coding) : pdf_(name, coding) {}
    std::unique_ptr<PageRows> preparer(Prepared& into) const override {
        return std::make_unique<PictureGather>(into.picture);
    }
    std::unique_ptr<PageRows> direct() override {
        // Gathered, then added when it ends.
        class Direct : public PageRows {
          public:
            // gather_ keeps a reference to page_ in this same object, so the object must stay
            // where it was made.
            explicit Direct(PdfWriter& pdf) : pdf_(pdf), gather_(page_) {}
            void begin(const qxpcx_image& page) override { gather_.begin(page); }
            void row(const uint8_t* native) override { gather_.row(native); }
            void end() override {
                gather_.end();
                pdf_.add(page_);
            }

          private:
            PdfWriter& pdf_;
            Picture page_;
            PictureGather gather_;
        };
        return std::make_unique<Direct>(pdf_);
    }
    void add(const Prepared& page) override { pdf_.add(page.picture); }
    void close() override { pdf_.close(); }

  private:
    PdfWriter pdf_;
};

// The formats, each with the words that name it and the extension it is
// written with.
struct Format {
    FileType type;
    // The second word is null for a format with a single name; the lookup skips it.
    const char* words[2];
    const char* extension;
};
constexpr Format kFormats[] = {
    {FileType::Png, {"png", nullptr}, ".png"}, {FileType::Pbm, {"pbm", nullptr}, ".pbm"},
    {FileType::Pgm, {"pgm", nullptr}, ".pgm"}, {FileType::Ppm, {"ppm", nullptr}, ".ppm"},
    {FileType::Pam, {"pam", nullptr}, ".pam"}, {FileType::Tiff, {"tif", "tiff"}, ".tif"},
    {FileType::Jpeg, {"jpg", "jpeg"}, ".jpg"}, {FileType::Pdf, {"pdf", nullptr}, ".pdf"},
};

}  // namespace

OutputFormat outputFormatOfWord(const std::string& word) {
    std::string w;
    // The cast matters because tolower is undefined for negative values, which a plain char beyond
    // ASCII can have.
    for (char c : word) w += char(std::tolower(static_cast<unsigned char>(c)));
    for (const Format& f : kFormats)
        for (const char* name : f.words)
            if (name && w == name) {
                OutputFormat out;
                out.type = f.type;
                // The extension as given for the picture formats ("x.PPM"
                // numbered "x-1.ppm"), the usual one for the others.
                out.extension = f.words[1] ? f.extension : "." + w;
                return out;
            }
    // An unknown word is no error here: the caller gets a format whose known() is false.
    return OutputFormat{};
}

// Only the last dot counts, and only when no slash follows it: "a.b/page.TIFF" gives the word
// "TIFF" and so TIFF with ".tif", while "scan.v2/page", "page." and "-" give an unknown format.
OutputFormat outputFormatOfName(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return OutputFormat{};
    return outputFormatOfWord(name.substr(dot + 1));
}

// Nothing is opened yet: these writers create their output in begin(). TIFF, PDF and unknown
// formats end in the exception.
std::unique_ptr<PageRows> pageFile(const OutputFormat& format, const std::string& name,
                                   const WriteOptions& options) {
    switch (format.type) {
        case FileType::Png:
            return std::make_unique<PngFile>(name);
        case FileType::Pbm:
        case FileType::Pgm:
        case FileType::Ppm:
        case FileType::Pam:
            return std::make_unique<PnmFile>(name, format.type);
        case FileType::Jpeg:
            return std::make_unique<JpegFile>(name, options.jpeg);
        default:
            throw std::runtime_error(name + ": no one-page format to write");
    }
}

std::unique_ptr<PagesFile> pagesFile(const OutputFormat& format, const std::string& name,
                                     const WriteOptions& options) {
    if (format.type == FileType::Tiff) {
        // A copy, because the options are const and the quality has to be replaced: with 60 in
        // options.tiff and 80 in options.jpeg, the file is coded with 80.
        TiffCoding coding = options.tiff;
        coding.quality = options.jpeg.quality;
        return std::make_unique<TiffFile>(name, coding);
    }
    if (format.type == FileType::Pdf)
        return std::make_unique<PdfFile>(name, PdfCoding{options.pdf, options.jpeg});
    throw std::runtime_error(name + ": no many-page format to write");
}

void feedPicture(const Picture& picture, PageRows& rows) {
    const qxpcx_image image = imageOf(picture);
    rows.begin(image);
    // The offset is computed as size_t, since a large picture passes the range of int: row 50000
    // with a stride of 60000 starts at byte 3,000,000,000.
    for (int32_t y = 0; y < picture.height; ++y) rows.row(image.pixels + size_t(y) * image.stride);
    rows.end();
}

void writeOutput(const Picture& picture, const OutputFormat& format, const std::string& name,
                 const WriteOptions& options) {
    if (!format.manyPages()) {
        feedPicture(picture, *pageFile(format, name, options));
        return;
    }
    const std::unique_ptr<PagesFile> file = pagesFile(format, name, options);
    // The page writer refers to the file's own writer. As a temporary it is gone at the end of
    // this statement, before close() and before the file itself.
    feedPicture(picture, *file->direct());
    file->close();
}

}  // namespace qxtool
