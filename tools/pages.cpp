// pages.cpp - page probes through fltInfo, and the tool's own look at the
// headers for what the probe does not report.
#include "tools/pages.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "kernel/kernel.h"

namespace qxtool {
namespace {

constexpr uint32_t kDcxMagic = 0x3ADE68B1u;
constexpr uint32_t kDcxMaxPages = 1023;
constexpr uint32_t kHeaderSize = 128;
constexpr uint32_t kTrailerSize = 769;  // the 0x0C marker and 256 red, green, blue triples

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::vector<uint8_t> readAt(std::ifstream& in, uint64_t offset, size_t count) {
    std::vector<uint8_t> bytes(count, 0);
    in.clear();
    in.seekg(std::streamoff(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(count));
    bytes.resize(size_t(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

// The kernel handle that fltInfo needs, closed when it goes.
class KernelFile {
  public:
    explicit KernelFile(const std::string& name)
        : h_(krnOpenFile(name.c_str(), KRN_OPEN_BINARY, KRN_PERM_READ)) {
        if (h_ < 0) fail(name + ": cannot be opened: " + std::strerror(errno));
    }
    ~KernelFile() { krnCloseFile(h_); }
    int32_t handle() const { return h_; }

  private:
    int32_t h_;
};

int32_t probe(Module& m, int32_t file, uint32_t page, bool count, FileInfo& info) {
    FilterOptions options{};
    options.OptionFlags = count ? OPTFLAG_COUNT_PAGES : 0;
    FilterInfoRequest req{};
    req.FileHandle = file;
    req.Info = &info;
    req.PageNumber = page;
    req.Options = &options;
    return m.info(&req);
}

// The start and end of each page, as the directory (or the file size) gives them.
std::vector<std::pair<uint64_t, uint64_t>> pageBounds(std::ifstream& in, uint64_t size) {
    const std::vector<uint8_t> dir = readAt(in, 0, 4 * (kDcxMaxPages + 1));
    std::vector<uint32_t> offsets;
    if (dir.size() >= 4 && le32(dir.data()) == kDcxMagic) {
        for (size_t i = 1; i <= kDcxMaxPages && 4 * i + 4 <= dir.size(); ++i) {
            const uint32_t o = le32(&dir[4 * i]);
            if (!o) break;
            offsets.push_back(o);
        }
    } else {
        offsets.push_back(0);
    }
    std::vector<std::pair<uint64_t, uint64_t>> bounds;
    for (uint32_t start : offsets) {
        uint64_t end = size;
        for (uint32_t o : offsets)
            if (o > start && o < end) end = o;
        bounds.emplace_back(start, end);
    }
    return bounds;
}

std::string paletteKind(const std::vector<uint8_t>& h, std::ifstream& in, uint64_t end) {
    if (h.size() < kHeaderSize) return "unknown";
    const int32_t bits = int8_t(h[3]), planes = int8_t(h[65]);
    const int32_t product = bits * planes;
    if (product == 1)
        return std::memcmp(&h[16], &h[19], 3) == 0 ? "black and white" : "2-colour header";
    if (product == 3 && h[1] == 4) return "generated 8-colour";
    if (product >= 2 && product <= 4) return "16-colour header";
    if (product == 8) {
        if (end >= kTrailerSize) {
            const std::vector<uint8_t> marker = readAt(in, end - kTrailerSize, 1);
            if (marker.size() == 1 && marker[0] == 0x0C) return "256-colour trailer";
        }
        return "grey ramp (no trailer)";
    }
    return "none";
}

std::string resultFailure(const std::string& file, uint32_t page, int32_t r) {
    return file + ": page " + std::to_string(page) + ": " + resultText(r, Call::Info);
}

}  // namespace

uint32_t pageCount(Module& m, const std::string& file, bool emptyIsNone) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) fail(file + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) fail(file + ": not a regular file");
    if (emptyIsNone && st.st_size == 0) return 0;
    KernelFile f(file);
    FileInfo info{};
    const int32_t r = probe(m, f.handle(), 1, true, info);
    if (r != RESULT_SUCCESS) fail(resultFailure(file, 1, r));
    return info.TotalPages;
}

std::vector<PageInfo> describePages(Module& m, const std::string& file) {
    const uint32_t count = pageCount(m, file);
    KernelFile f(file);
    std::ifstream in(file, std::ios::binary);
    in.seekg(0, std::ios::end);
    const uint64_t size = uint64_t(std::max<std::streamoff>(in.tellg(), 0));
    const auto bounds = pageBounds(in, size);
    std::vector<PageInfo> pages;
    for (uint32_t p = 1; p <= count; ++p) {
        FileInfo info{};
        const int32_t r = probe(m, f.handle(), p, false, info);
        if (r != RESULT_SUCCESS) fail(resultFailure(file, p, r));
        PageInfo page;
        page.page = p;
        page.width = info.Width;
        page.height = info.Height;
        page.bitsPerPixel = info.BitsPerPixel;
        page.xDpi = info.XResolution;
        page.yDpi = info.YResolution;
        page.imageSize = info.ImageSize;
        page.compression.assign(info.Compression,
                                strnlen(info.Compression, sizeof info.Compression));
        if (p <= bounds.size()) {
            const std::vector<uint8_t> h = readAt(in, bounds[p - 1].first, kHeaderSize);
            if (h.size() == kHeaderSize) {
                page.bitsPerPlane = int8_t(h[3]);
                page.planes = int8_t(h[65]);
            }
            page.palette = paletteKind(h, in, bounds[p - 1].second);
        }
        pages.push_back(page);
    }
    return pages;
}

bool isDcxFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> b = readAt(in, 0, 4);
    return b.size() == 4 && le32(b.data()) == kDcxMagic;
}

bool looksLikePcx(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> b = readAt(in, 0, 4);
    return (b.size() == 4 && le32(b.data()) == kDcxMagic) || (!b.empty() && b[0] == 0x0A);
}

}  // namespace qxtool
