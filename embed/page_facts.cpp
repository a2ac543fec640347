// page_facts.cpp - the page's bounds, header fields and palette source, as
// the codec library answers them with the loader's own code, over the file
// opened through the kernel.
#include "embed/page_facts.h"

#include <memory>
#include <new>

#include "dcx/directory.h"
#include "dcx/pages.h"
#include "kernel/kernel.h"
#include "pcx/format.h"
#include "platform/kernel/last_error.h"

namespace qxembed {
namespace {

// The scan buffer the trailer search goes through: the size of the read
// buffer the library's loads ask for.
constexpr uint32_t kScanBufferSize = 1u << 16;

// A kernel file handle, closed when it goes, as the codec's reader.
class KernelReader {
  public:
    // By the name itself: a kernel file's name is one by its address.
    explicit KernelReader(const char* name)
        : handle_(krnOpenFile(name, KRN_OPEN_BINARY, KRN_PERM_READ)) {}
    ~KernelReader() {
        if (handle_ >= 0) krnCloseFile(handle_);
    }
    KernelReader(const KernelReader&) = delete;
    KernelReader& operator=(const KernelReader&) = delete;

    bool valid() const { return handle_ >= 0; }
    // The reader carries `this` as its context and owns nothing, so it may be used only while this
    // object lives.
    qx::StreamReader reader() { return {this, &KernelReader::read, &KernelReader::seek}; }

  private:
    // Static, to fit a plain function pointer; `self` is the context that reader() stored, cast
    // back to reach the handle.
    static int32_t read(void* self, void* buffer, uint32_t count) noexcept {
        return krnReadFile(static_cast<KernelReader*>(self)->handle_, buffer, count);
    }
    static int32_t seek(void* self, uint32_t offset, int32_t origin) noexcept {
        return krnSeekFile(static_cast<KernelReader*>(self)->handle_, offset, origin);
    }
    int32_t handle_;
};

qxpcx_palette_source sourceOf(qx::PaletteSource source) {
    switch (source) {
        case qx::PaletteSource::BlackAndWhite:
            return QXPCX_PALETTE_BLACK_WHITE;
        case qx::PaletteSource::HeaderTwoColours:
            return QXPCX_PALETTE_HEADER_2;
        case qx::PaletteSource::Generated:
            return QXPCX_PALETTE_GENERATED_8;
        case qx::PaletteSource::HeaderSixteen:
            return QXPCX_PALETTE_HEADER_16;
        case qx::PaletteSource::OwnTrailer:
            return QXPCX_PALETTE_TRAILER_AFTER_DATA;
        case qx::PaletteSource::EndTrailer:
            return QXPCX_PALETTE_TRAILER;
        case qx::PaletteSource::GreyRamp:
            return QXPCX_PALETTE_GREY_RAMP;
        case qx::PaletteSource::None:
            break;
    }
    // Reached for None and for a value that no case names.
    return QXPCX_PALETTE_NONE;
}

// dcxDescribePage without the pass over the page's data that finds where
// they end: the bounds, the header and the palette, each by the codec's
// own rule. The palette alone reads the data, where the loader's does (an
// 8-bit page listed in a directory, whose trailer may follow its data).
void describeWithoutDataEnd(const qx::StreamReader& in, uint8_t* directory, uint32_t page,
                            uint8_t* buffer, uint32_t capacity, qx::PageFacts& out) {
    out = qx::PageFacts{};
    qx::DcxDirectory dir(directory);
    out.extent = qx::dcxLocatePage(in, dir, page);
    out.pageCount = dir.isDcx() ? dir.pageCount() : 1;
    qx::seekUnexamined(in, out.extent.StartOffset);
    uint8_t bytes[qx::kPcxHeaderSize];
    if (in.read(in.context, bytes, qx::kPcxHeaderSize) != int32_t{qx::kPcxHeaderSize}) return;
    out.hasHeader = true;
    out.header = qx::PcxHeader::parse(bytes);
    if (out.header.Manufacturer != qx::kPcxManufacturer) return;
    out.layout = qx::pcxPageLayout(out.header);
    qx::seekUnexamined(in, out.extent.StartOffset + qx::kPcxHeaderSize);
    qx::pcxPagePalette(in, out.extent, out.header, buffer, capacity, out.palette);
}

}  // namespace

PageFacts pageFacts(const std::string& path, uint32_t page) {
    return pageFacts(path.c_str(), page);
}

PageFacts pageFacts(const char* name, uint32_t page) {
    return pageFacts(name, page, true);
}

PageFacts pageFacts(const char* name, uint32_t page, bool dataEnd) {
    PageFacts facts;
    krnClearLastError();
    KernelReader file(name);
    if (!file.valid()) {
        facts.openError = krnLastError();
        return facts;
    }
    facts.opened = true;
    // A failed read shows as a short one to the codec: the kernel says which.
    krnClearLastError();
    const std::unique_ptr<uint8_t[]> directory(new uint8_t[qx::DCX_DIRECTORY_SIZE]());
    const std::unique_ptr<uint8_t[]> scan(new uint8_t[kScanBufferSize]);
    qx::PageFacts found{};
    if (dataEnd)
        qx::dcxDescribePage(file.reader(), directory.get(), page, scan.get(), kScanBufferSize,
                            found);
    else
        describeWithoutDataEnd(file.reader(), directory.get(), page, scan.get(), kScanBufferSize,
                               found);
    facts.readError = krnLastError();
    facts.start = found.extent.StartOffset;
    facts.end = found.extent.EndOffset;
    if (!found.hasHeader) return facts;
    facts.haveHeader = true;
    facts.version = found.header.Version;
    facts.encoding = found.header.Encoding;
    facts.bitsPerPlane = found.header.BitsPerPlane;
    facts.planes = found.header.PlaneCount;
    facts.knownLayout = found.layout.known;
    facts.palette = sourceOf(found.palette.source);
    facts.dataComplete = found.hasDataEnd;
    facts.dataEnd = found.hasDataEnd ? found.dataEnd : facts.end;
    return facts;
}

bool pageHeader(const char* name, uint32_t page, qx::PcxHeader& out, int& readError) {
    readError = 0;
    KernelReader file(name);
    if (!file.valid()) return false;
    krnClearLastError();
    const qx::StreamReader in = file.reader();
    const std::unique_ptr<uint8_t[]> directory(new uint8_t[qx::DCX_DIRECTORY_SIZE]());
    qx::DcxDirectory dir(directory.get());
    const qx::PageExtent extent = qx::dcxLocatePage(in, dir, page);
    uint8_t bytes[qx::kPcxHeaderSize];
    const bool read = qx::seekExactly(in, extent.StartOffset) &&
                      in.read(in.context, bytes, qx::kPcxHeaderSize) == int32_t{qx::kPcxHeaderSize};
    readError = krnLastError();
    if (!read || readError) return false;
    out = qx::PcxHeader::parse(bytes);
    return true;
}

bool pageIntegrityHead(const char* name, uint32_t page, qx::PageIntegrity& out,
                       qx::PageDataScan& scan, int& readError) {
    readError = 0;
    KernelReader file(name);
    if (!file.valid()) return false;
    krnClearLastError();
    const qx::StreamReader in = file.reader();
    const int32_t end = qx::seekToEnd(in);
    const uint32_t size = end == -1 ? 0 : uint32_t(end);
    const std::unique_ptr<uint8_t[]> directory(new uint8_t[qx::DCX_DIRECTORY_SIZE]());
    const std::unique_ptr<uint8_t[]> buffer(new uint8_t[kScanBufferSize]);
    qx::DcxDirectory dir(directory.get());
    const qx::PageExtent extent = qx::dcxLocatePage(in, dir, page);
    out = qx::pcxCheckPageHead(in, size, extent, buffer.get(), kScanBufferSize, scan);
    readError = krnLastError();
    return readError == 0;
}

bool pageDataReach(const char* name, const qx::PageDataScan& scan, qx::CodedReach& out,
                   int& readError) {
    readError = 0;
    KernelReader file(name);
    if (!file.valid()) return false;
    krnClearLastError();
    const std::unique_ptr<uint8_t[]> buffer(new uint8_t[kScanBufferSize]);
    out = qx::pcxScanPageData(file.reader(), scan, buffer.get(), kScanBufferSize);
    readError = krnLastError();
    return readError == 0;
}

qxpcx_kind sniff(const std::string& path) {
    return sniff(path.c_str());
}

qxpcx_kind sniff(const char* name) {
    KernelReader file(name);
    if (!file.valid()) return QXPCX_KIND_OTHER;
    uint8_t magic[4] = {};
    const qx::StreamReader in = file.reader();
    const int32_t n = in.read(in.context, magic, sizeof magic);
    if (n == int32_t{sizeof magic} && qx::DcxDirectory(magic).isDcx()) return QXPCX_KIND_DCX;
    if (n >= 1 && magic[0] == qx::kPcxManufacturer) return QXPCX_KIND_PCX;
    return QXPCX_KIND_OTHER;
}

}  // namespace qxembed
