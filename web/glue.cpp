// glue.cpp - the calls the page's worker makes into the module, the
// stand-in kernel and the host conversions, over files in Emscripten's
// in-memory file system. Each call is one plain C function with integer and
// pointer arguments, so that JavaScript can call it through the exported
// symbol without a binding layer. Every call returns a result code of the
// module (RESULT_*) or of the host (host::HOST_*).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "filter/qxpcx.h"
#include "kernel/kernel.h"
#include "platform/host/bitmap.h"
#include "platform/host/convert.h"
#include "platform/kernel/palettes.h"

#if defined(__EMSCRIPTEN__)
#include <emscripten/emscripten.h>
#define QXW_API extern "C" EMSCRIPTEN_KEEPALIVE
#else
#define QXW_API extern "C"
#endif

namespace {

constexpr uint32_t kDcxMagic = 0x3ADE68B1u;
constexpr int32_t kHeaderSize = 128;
constexpr int32_t kReadBuffer = 1 << 16;

// The kernel file that fltInfo reads, closed when it goes.
class KernelFile {
  public:
    explicit KernelFile(const char* name) : h_(krnOpenFile(name, KRN_OPEN_BINARY, KRN_PERM_READ)) {}
    ~KernelFile() {
        if (h_ >= 0) krnCloseFile(h_);
    }
    KernelFile(const KernelFile&) = delete;
    KernelFile& operator=(const KernelFile&) = delete;
    int32_t handle() const { return h_; }

  private:
    int32_t h_;
};

int32_t probe(const char* path, uint32_t page, bool count, FileInfo& info) {
    KernelFile f(path);
    if (f.handle() < 0) return RESULT_OPEN_FAILED;
    FilterOptions options{};
    options.OptionFlags = count ? OPTFLAG_COUNT_PAGES : 0;
    FilterInfoRequest req{};
    req.FileHandle = f.handle();
    req.Info = &info;
    req.PageNumber = page;
    req.Options = &options;
    return fltInfo(&req);
}

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The page's planes and bits per plane, straight from its header (0 where the
// file is too short to say).
void headerLayout(const char* path, uint32_t page, int32_t& planes, int32_t& bitsPerPlane) {
    planes = bitsPerPlane = 0;
    std::ifstream in(path, std::ios::binary);
    uint8_t b[kHeaderSize] = {};
    uint32_t start = 0;
    if (!in.read(reinterpret_cast<char*>(b), 4)) return;
    if (le32(b) == kDcxMagic) {
        in.seekg(std::streamoff(4) * page);
        if (!in.read(reinterpret_cast<char*>(b), 4)) return;
        start = le32(b);
    }
    in.seekg(start);
    if (!in.read(reinterpret_cast<char*>(b), kHeaderSize)) return;
    bitsPerPlane = int8_t(b[3]);
    planes = int8_t(b[65]);
}

int32_t loadInto(const char* path, int32_t page, host::HostBitmap& bitmap) {
    FilterLoadRequest req{};
    req.FileName = path;
    req.Bitmap = bitmap.handle();
    req.ReceiveRow = host::hostReceiveRow;
    req.PageNumber = page;
    req.ReadBufferSize = kReadBuffer;
    const int32_t r = fltLoad(&req);
    if (r != RESULT_SUCCESS) return r;
    const BitmapHandle& b = bitmap.record();
    if (b.Width <= 0 || b.Height <= 0 || !bitmap.hasStorage()) return RESULT_NO_MEMORY;
    return RESULT_SUCCESS;
}

int32_t saveBitmap(const char* path, host::HostBitmap& bitmap, int32_t bpp, uint32_t pageFlags,
                   int32_t pageNumber, uint32_t saveFlags) {
    FilterSaveRequest req{};
    req.FileName = path;
    req.Bitmap = bitmap.handle();
    req.BitsPerPixel = bpp;
    req.SaveFlags = saveFlags;
    req.PageFlags = pageFlags;
    req.PageNumber = pageNumber;
    host::hostSetSaveCallbacks(req);
    return fltSave(&req);
}

}  // namespace

// The number of pages of a PCX (1) or DCX file.
QXW_API int32_t qxw_page_count(const char* path, int32_t* count) {
    FileInfo info{};
    const int32_t r = probe(path, 1, true, info);
    *count = r == RESULT_SUCCESS ? int32_t(info.TotalPages) : 0;
    return r;
}

// out[0..8]: width, height, bits per pixel, planes, bits per plane,
// horizontal and vertical dots per inch, image size in bytes, page number.
QXW_API int32_t qxw_describe(const char* path, int32_t page, int32_t* out) {
    FileInfo info{};
    const int32_t r = probe(path, uint32_t(page), false, info);
    if (r != RESULT_SUCCESS) return r;
    int32_t planes, bits;
    headerLayout(path, uint32_t(page), planes, bits);
    const int32_t values[] = {info.Width,
                              info.Height,
                              info.BitsPerPixel,
                              planes,
                              bits,
                              info.XResolution,
                              info.YResolution,
                              int32_t(info.ImageSize),
                              int32_t(info.PageNumber)};
    std::memcpy(out, values, sizeof values);
    return RESULT_SUCCESS;
}

// Loads a page and expands it to 8-bit red, green, blue, alpha (alpha 255),
// top row first, into a block the caller releases with qxw_free.
// out[0..3]: width, height, the page's bits per pixel, its palette's size.
QXW_API int32_t qxw_load_rgba(const char* path, int32_t page, uint8_t** rgba, int32_t* out) {
    *rgba = nullptr;
    host::HostBitmap bitmap;
    const int32_t r = loadInto(path, page, bitmap);
    if (r != RESULT_SUCCESS) return r;
    const BitmapHandle& b = bitmap.record();
    const std::vector<PaletteEntry> palette = bitmap.palette();
    const size_t w = size_t(b.Width), h = size_t(b.Height);
    uint8_t* pixels = static_cast<uint8_t*>(std::malloc(w * h * 4));
    if (!pixels) return RESULT_NO_MEMORY;
    for (size_t y = 0; y < h; ++y) {
        const uint8_t* row = bitmap.row(int32_t(y));
        uint8_t* o = pixels + y * w * 4;
        for (size_t x = 0; x < w; ++x, o += 4) {
            o[3] = 255;
            if (b.BitsPerPixel == 24) {
                std::memcpy(o, row + 3 * x, 3);
                continue;
            }
            uint32_t i;
            if (b.BitsPerPixel == 1)
                i = row[x >> 3] >> (7 - (x & 7)) & 1;
            else if (b.BitsPerPixel == 4)
                i = row[x >> 1] >> ((x & 1) ? 0 : 4) & 0xF;
            else
                i = row[x];
            const PaletteEntry e = i < palette.size() ? palette[i] : PaletteEntry{};
            o[0] = e.Red;
            o[1] = e.Green;
            o[2] = e.Blue;
        }
    }
    *rgba = pixels;
    out[0] = b.Width;
    out[1] = b.Height;
    out[2] = b.BitsPerPixel;
    out[3] = int32_t(palette.size());
    return RESULT_SUCCESS;
}

// Saves a picture at `bpp` bits: red, green, blue bytes when paletteCount is
// 0, else one index per pixel into paletteCount red, green, blue triples.
// pageFlags, pageNumber and saveFlags go into the save request as they are:
// 0, 0, 0 writes a new PCX file; SAVEFLAG_APPEND_PAGE adds a DCX page.
QXW_API int32_t qxw_save(const char* path, const uint8_t* pixels, int32_t width, int32_t height,
                         const uint8_t* paletteRgb, int32_t paletteCount, int32_t bpp,
                         uint32_t pageFlags, int32_t pageNumber, uint32_t saveFlags) {
    if (paletteCount < 0 || paletteCount > 256) return host::HOST_BAD_BITMAP;
    const int32_t depth = paletteCount ? 8 : 24;
    host::HostBitmap bitmap;
    if (!bitmap.allocate(width, height, depth)) return host::HOST_NO_MEMORY;
    BitmapHandle& b = *bitmap.handle();
    const size_t rowBytes = size_t(width) * (paletteCount ? 1 : 3);
    for (int32_t y = 0; y < height; ++y)
        std::memcpy(host::storedRow(b, y), pixels + size_t(y) * rowBytes, rowBytes);
    b.XResolution = b.YResolution = 72;
    if (paletteCount) {
        PaletteEntry entries[256] = {};
        for (int32_t i = 0; i < paletteCount; ++i)
            entries[i] =
                PaletteEntry{paletteRgb[3 * i + 2], paletteRgb[3 * i + 1], paletteRgb[3 * i], 0};
        b.ColorCount = paletteCount;
        b.Palette = krnCreatePalette(entries, paletteCount);
    }
    return saveBitmap(path, bitmap, bpp, pageFlags, pageNumber, saveFlags);
}

// Saves page `page` of `from` into `to` at the page's own depth, with the
// save request's page fields as in qxw_save.
QXW_API int32_t qxw_copy_page(const char* from, int32_t page, const char* to, uint32_t pageFlags,
                              int32_t pageNumber, uint32_t saveFlags) {
    host::HostBitmap bitmap;
    const int32_t r = loadInto(from, page, bitmap);
    if (r != RESULT_SUCCESS) return r;
    return saveBitmap(to, bitmap, bitmap.record().BitsPerPixel, pageFlags, pageNumber, saveFlags);
}

// Removes page `page` (-1: the last) from a DCX file's directory.
QXW_API int32_t qxw_delete_page(const char* path, int32_t page) {
    FilterDeleteRequest req{};
    req.FileName = path;
    req.PageNumber = page;
    return fltDeletePage(&req);
}

// The host's text for one of its own failure values, or null.
QXW_API const char* qxw_host_text(int32_t result) {
    return host::hostResultText(result);
}

// Decodes the page `repeats` times at its own depth into one bitmap that the
// host allocates first (so that the figure is the decode, not the system's
// page faults of a new block), and gives the fastest time in milliseconds
// (negative: the failing result code).
QXW_API double qxw_time_load(const char* path, int32_t page, int32_t repeats) {
    FileInfo info{};
    const int32_t probed = probe(path, uint32_t(page), false, info);
    if (probed != RESULT_SUCCESS) return probed < 0 ? probed : -1000;
    host::HostBitmap bitmap;
    if (!bitmap.allocate(info.Width, info.Height, info.BitsPerPixel)) return RESULT_NO_MEMORY;
    double best = -1;
    for (int32_t i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const int32_t r = loadInto(path, page, bitmap);
        const auto stop = std::chrono::steady_clock::now();
        if (r != RESULT_SUCCESS) return r < 0 ? r : -1000;
        const double ms = std::chrono::duration<double, std::milli>(stop - start).count();
        if (best < 0 || ms < best) best = ms;
    }
    return best;
}

QXW_API void* qxw_malloc(uint32_t size) {
    return std::malloc(size ? size : 1);
}

QXW_API void qxw_free(void* block) {
    std::free(block);
}
