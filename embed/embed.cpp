// embed.cpp - the library's calls: the module's four entry points with the
// host's bitmap records, row callback and conversions.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "dcx/directory.h"
#include "embed/calls.h"
#include "embed/file_lock.h"
#include "embed/findings.h"
#include "embed/load.h"
#include "embed/module.h"
#include "embed/page_facts.h"
#include "embed/qxpcx_embed.h"
#include "embed/source.h"
#include "kernel/kernel.h"
#include "platform/host/bitmap.h"
#include "platform/host/convert.h"
#include "platform/kernel/bitmap_size.h"
#include "platform/kernel/last_error.h"
#include "platform/kernel/palettes.h"

// An open file: what it reads (the file held open since qxpcx_open, or
// memory), whose kernel name the load requests carry, and the kernel handle
// that fltInfo reads through, closed before it.
struct qxpcx_file {
    std::unique_ptr<qxembed::Source> source;
    int32_t handle = -1;
    bool ownsHandle = true;  // not the source's own descriptor
    uint32_t pages = 0;
    bool dcx = false;
    std::atomic<uint64_t> maxPixels{QXPCX_DEFAULT_MAX_PIXELS};  // a load's pixel budget (0: none)
    // The handle's file position is shared: one probe through it at a time,
    // so that threads describing or loading pages of one open file each
    // read their own page's header.
    mutable std::mutex handleLock;

    qxpcx_file() = default;
    qxpcx_file(const qxpcx_file&) = delete;
    qxpcx_file& operator=(const qxpcx_file&) = delete;
    ~qxpcx_file() {
        if (handle >= 0 && ownsHandle) krnCloseFile(handle);
    }
};

static_assert(QXPCX_MAX_PAGES == qx::DCX_MAX_PAGES, "the directory's page count");

namespace {

using qxembed::FileLock;
using qxembed::guarded;
using qxembed::journalFailure;
using qxembed::LockMode;
using qxembed::Module;
using qxembed::tellNotice;

// The shared lock that one reading call holds on the file, so that an edit
// in progress is waited for and none begins until the call returns.
qxpcx_result lockForReading(const std::string& path, FileLock& lock) {
    try {
        lock =
            FileLock::take(path, LockMode::Shared, /*wait=*/true, /*required=*/false, tellNotice);
    } catch (const qxembed::JournalError& e) {
        return journalFailure(e);
    }
    return QXPCX_OK;
}

constexpr uint32_t kReadBufferSize = 1u << 16;
constexpr int32_t kDefaultDpi = 72;
constexpr int32_t kMaxDpi = 32767;
constexpr uint64_t kPcxHeaderBytes = 128;  // a page's image data follow its header

// The call's lock on an open file and the proof that it is still the file
// opened: the shared lock by its path (none for memory), then its identity.
qxpcx_result lockOpenFile(const qxpcx_file& file, FileLock& lock) {
    if (file.source->isPath()) {
        if (const qxpcx_result r = lockForReading(file.source->lockPath(), lock); r != QXPCX_OK)
            return r;
    }
    return file.source->unchanged();
}
int32_t probe(Module& m, const qxpcx_file& file, uint32_t page, bool count, FileInfo& info) {
    FilterOptions options{};
    options.OptionFlags = count ? OPTFLAG_COUNT_PAGES : 0;
    FilterInfoRequest req{};
    std::lock_guard<std::mutex> hold(file.handleLock);
    req.FileHandle = file.handle;
    req.Info = &info;
    req.PageNumber = page;
    req.Options = &options;
    return m.info(&req);
}

// The probe's verdict on the page and then the library's (embed/load.h),
// before anything is allocated for it; `info` is the probe's description.
// A depth the probe refuses is named in the thread's reason, as the
// library's own refusals are.
qxpcx_result admit(Module& m, const qxpcx_file& file, uint32_t page, uint32_t flags,
                   qxembed::Admit what, FileInfo& info, qxembed::PageAdmission& admitted) {
    info = FileInfo{};
    const int32_t r = probe(m, file, page, false, info);
    if (r == RESULT_BAD_FORMAT)
        qxembed::admitPage(file.source->name(), file.source->shown(), page, 0, 0, 0, 0,
                           qxembed::Admit::Layout, admitted);
    if (r != RESULT_SUCCESS) return r;
    return qxembed::admitPage(file.source->name(), file.source->shown(), page, info.Width,
                              info.Height, file.maxPixels, flags, what, admitted);
}

// What every load begins with: the module, the call's lock on the file (the
// geometry and the rows from one state of it), and the page's admission.
qxpcx_result beginLoad(const qxpcx_file& file, uint32_t page, uint32_t flags, qxembed::Admit what,
                       Module*& m, FileLock& lock, FileInfo& info,
                       qxembed::PageAdmission& admitted) {
    m = qxembed::sharedModule();
    if (!m) return QXPCX_E_MODULE;
    if (const qxpcx_result locked = lockOpenFile(file, lock); locked != QXPCX_OK) return locked;
    return admit(*m, file, page, flags, what, info, admitted);
}

// The verdict on a loaded page that was admitted pending (embed/load.h),
// from what `watch` saw of the load that gave `loaded`; a refusal comes
// first, as it would have before the load, then the load's own result.
qxpcx_result settled(const qxpcx_file& file, uint32_t page, const qxembed::DataWatch& watch,
                     qxembed::PageAdmission& admitted, qxpcx_result loaded) {
    const qxpcx_result verdict = qxembed::settlePage(file.source->name(), file.source->shown(),
                                                     page, &watch, loaded == QXPCX_OK, admitted);
    if (verdict != QXPCX_OK) return verdict;
    // A read of the load's that failed, in the system's words.
    int32_t error = 0;
    if (loaded == QXPCX_READ_FAILED && krnFailedTransfers(&error) != 0 && error != 0)
        qxembed::setReason(file.source->shown() + ": page " + std::to_string(page) + ": " +
                           std::strerror(error));
    return loaded;
}

// A page's facts that could not be read at all, the file not opened for
// them (no descriptor left): not a page of no depth or no header.
qxpcx_result factsUnread(const qxpcx_file& file, const qxembed::PageFacts& facts) {
    qxembed::setReason(file.source->shown() + ": " +
                       std::strerror(facts.openError ? facts.openError : EIO));
    return QXPCX_OPEN_FAILED;
}

// The module's load; a read that failed meanwhile, which the module takes
// for data that end early (or a header that is short), fails it
// (RESULT_READ_FAILED) rather than pass rows of zeros for the page's.
int32_t loadThrough(Module& m, FilterLoadRequest& req) {
    krnClearLastError();
    const int32_t r = m.load(&req);
    return krnLastError() != 0 ? RESULT_READ_FAILED : r;
}

// The layout of a load's layout word, without its flags.
uint32_t layoutPart(uint32_t layout) {
    return layout & ~QXPCX_LOAD_SALVAGE;
}

// The rows of a salvaged page past its data: blank, whatever the module
// left there (zeros, or a plane-merged page's last row again), the same
// for every host: index 0 or black, opaque in RGBA.
void blankPastData(qxpcx_image& image) {
    if (!image.damaged || image.height <= 0 || image.rows_whole >= uint32_t(image.height)) return;
    uint8_t* const first = image.pixels + uint64_t(image.rows_whole) * image.stride;
    const uint64_t rows = uint64_t(image.height) - image.rows_whole;
    std::memset(first, 0, size_t(rows * image.stride));
    if (image.layout != QXPCX_LAYOUT_RGBA8) return;
    for (uint64_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < image.width; ++x)
            first[y * image.stride + 4 * uint64_t(x) + 3] = 255;
}

// What the load says of the page in the image, and, once the image holds
// the pixels, its rows past the data blanked.
void tellAdmission(const qxembed::PageAdmission& admitted, qxpcx_image& image) {
    image.damaged = admitted.damaged ? 1 : 0;
    image.rows_whole = admitted.rowsWhole;
    if (image.pixels) blankPastData(image);
}

bool knownLayout(uint32_t layout) {
    return layout == QXPCX_LAYOUT_NATIVE || layout == QXPCX_LAYOUT_RGB8 ||
           layout == QXPCX_LAYOUT_RGBA8;
}

// Bits per pixel of a page of depth `bpp` laid out as asked.
int32_t layoutBits(uint32_t layout, int32_t bpp) {
    return layout == QXPCX_LAYOUT_RGB8 ? 24 : layout == QXPCX_LAYOUT_RGBA8 ? 32 : bpp;
}

// Bytes of one row of `width` pixels at `bits` per pixel, packed.
uint64_t rowBytes(int32_t width, int32_t bits) {
    return (uint64_t(width > 0 ? width : 0) * uint64_t(bits) + 7) / 8;
}

qxpcx_result checkPage(const qxpcx_file* file, uint32_t page) {
    if (!file) return QXPCX_E_ARGUMENT;
    if (page < 1 || page > file->pages) return QXPCX_E_NO_SUCH_PAGE;
    return QXPCX_OK;
}

// Loads the page into the bitmap, as the host's row callback stores it.
qxpcx_result loadBitmap(const qxpcx_file& file, uint32_t page, host::HostBitmap& bitmap) {
    Module* m = qxembed::sharedModule();
    if (!m || !m->load) return QXPCX_E_MODULE;
    FilterLoadRequest req{};
    req.FileName = file.source->name();
    req.Bitmap = bitmap.handle();
    req.ReceiveRow = host::hostReceiveRow;
    req.PageNumber = int32_t(page);
    req.ReadBufferSize = kReadBufferSize;
    const int32_t r = loadThrough(*m, req);
    if (r == RESULT_READ_FAILED) return r;
    // A header whose window is empty or inverted gives a bitmap of no rows
    // or of a negative width: there is no picture, whatever the load says.
    const BitmapHandle& b = bitmap.record();
    if (b.Width <= 0 || b.Height <= 0) return QXPCX_E_EMPTY_PAGE;
    // Rows refused for want of storage: the kernel could not hold the page.
    if ((r == RESULT_NO_MEMORY || r == RESULT_SUCCESS) && !bitmap.hasStorage())
        return QXPCX_E_TOO_LARGE;
    return r;
}

// The bitmap's palette, as the load set it up, in the image.
void tellPalette(const host::HostBitmap& bitmap, qxpcx_image& image) {
    const std::vector<PaletteEntry> palette = bitmap.palette();
    image.palette_count = uint32_t(palette.size());
    for (size_t i = 0; i < palette.size(); ++i) {
        image.palette[3 * i] = palette[i].Red;
        image.palette[3 * i + 1] = palette[i].Green;
        image.palette[3 * i + 2] = palette[i].Blue;
    }
}

void describeImage(const host::HostBitmap& bitmap, uint32_t layout, uint32_t stride,
                   qxpcx_image& image) {
    const BitmapHandle& b = bitmap.record();
    image = qxpcx_image{};
    image.width = b.Width;
    image.height = b.Height;
    image.bits_per_pixel = layoutBits(layout, b.BitsPerPixel);
    image.layout = layout;
    image.stride = stride;
    image.x_dpi = b.XResolution;
    image.y_dpi = b.YResolution;
    tellPalette(bitmap, image);
    image.size = uint64_t(stride) * uint64_t(b.Height > 0 ? b.Height : 0);
}

// Copies the loaded rows into dst in the image's layout. Palette indices
// without a colour show the first one, or black when there is none.
void copyOut(const host::HostBitmap& bitmap, const qxpcx_image& image, uint8_t* dst) {
    const BitmapHandle& b = bitmap.record();
    const int32_t bpp = b.BitsPerPixel;
    const size_t native = size_t(rowBytes(b.Width, bpp));
    const size_t channels = image.layout == QXPCX_LAYOUT_RGBA8 ? 4 : 3;
    static const uint8_t kBlack[3] = {0, 0, 0};
    for (int32_t y = 0; y < b.Height; ++y) {
        uint8_t* out = dst + size_t(y) * image.stride;
        const uint8_t* row = bitmap.row(y);
        if (image.layout == QXPCX_LAYOUT_NATIVE) {
            if (row)
                std::memcpy(out, row, native);
            else
                std::memset(out, 0, native);
            continue;
        }
        for (int32_t x = 0; x < b.Width; ++x, out += channels) {
            const uint8_t* rgb = kBlack;
            if (row && bpp == 24) {
                rgb = row + 3 * size_t(x);
            } else if (row) {
                uint32_t v = bpp == 1   ? row[x >> 3] >> (7 - (x & 7)) & 1
                             : bpp == 4 ? row[x >> 1] >> ((x & 1) ? 0 : 4) & 0xF
                                        : row[x];
                if (v >= image.palette_count) v = 0;
                if (image.palette_count) rgb = image.palette + 3 * v;
            }
            out[0] = rgb[0];
            out[1] = rgb[1];
            out[2] = rgb[2];
            if (channels == 4) out[3] = 255;
        }
    }
}

// The smallest stride of a loaded page, or 0 when it does not fit 32 bits.
uint32_t minimumStride(const host::HostBitmap& bitmap, uint32_t layout) {
    const BitmapHandle& b = bitmap.record();
    const uint64_t n = rowBytes(b.Width, layoutBits(layout, b.BitsPerPixel));
    return n > UINT32_MAX ? 0 : uint32_t(n);
}

// Rows delivered by the module straight into the caller's pixels, in the
// caller's layout, with no bitmap storage between: the record carries the
// page's size fields as the kernel would give them, marked allocated, and
// the row callback puts each row where the caller's stride says.
struct DirectRows {
    host::HostBitmap* bitmap = nullptr;
    uint8_t* pixels = nullptr;
    uint32_t stride = 0;
    uint32_t layout = QXPCX_LAYOUT_NATIVE;
    size_t native = 0;  // bytes of a packed row at the page's depth
    bool haveColours = false;
    // Red, green, blue for every index: an index without a colour shows the
    // first one, or black when there is none.
    uint8_t colours[3 * 256] = {};
};

void takeColours(DirectRows& sink) {
    const std::vector<PaletteEntry> palette = sink.bitmap->palette();
    for (size_t v = 0; v < 256 && !palette.empty(); ++v) {
        const PaletteEntry& e = palette[v < palette.size() ? v : 0];
        sink.colours[3 * v] = e.Red;
        sink.colours[3 * v + 1] = e.Green;
        sink.colours[3 * v + 2] = e.Blue;
    }
    sink.haveColours = true;
}

int32_t QX_CALL directRow(void* context, BitmapHandle* bitmap, const uint8_t* row, int32_t,
                          int32_t index, int32_t, void*) {
    DirectRows& sink = *static_cast<DirectRows*>(context);
    if (!bitmap || !row || index < 0 || index >= bitmap->Height) return RESULT_NO_MEMORY;
    uint8_t* out = sink.pixels + size_t(index) * sink.stride;
    if (sink.layout == QXPCX_LAYOUT_NATIVE) {
        std::memcpy(out, row, sink.native);
        return RESULT_SUCCESS;
    }
    // The palette is the kernel's before the first row arrives.
    if (!sink.haveColours) takeColours(sink);
    const int32_t width = bitmap->Width;
    const int32_t bpp = bitmap->BitsPerPixel;
    const bool alpha = sink.layout == QXPCX_LAYOUT_RGBA8;
    const size_t channels = alpha ? 4 : 3;
    for (int32_t x = 0; x < width; ++x, out += channels) {
        const uint8_t* rgb;
        if (bpp == 24) {
            rgb = row + 3 * size_t(x);
        } else {
            const uint32_t v = bpp == 1   ? row[x >> 3] >> (7 - (x & 7)) & 1
                               : bpp == 4 ? row[x >> 1] >> ((x & 1) ? 0 : 4) & 0xF
                                          : row[x];
            rgb = sink.colours + 3 * v;
        }
        out[0] = rgb[0];
        out[1] = rgb[1];
        out[2] = rgb[2];
        if (alpha) out[3] = 255;
    }
    return RESULT_SUCCESS;
}

// The page's size fields, as the load would have the kernel set them from
// the probe's description `info`, and the smallest stride in the layout;
// false when the page is one the direct load does not take (the page is
// empty, or the kernel would refuse its storage), which the whole-bitmap
// load then answers.
bool directGeometry(const FileInfo& info, uint32_t layout, host::HostBitmap& bitmap,
                    uint32_t& least) {
    Module* m = qxembed::sharedModule();
    if (!m || !m->load) return false;
    if (info.Width <= 0 || info.Height <= 0) return false;
    if (qx::setBitmapGeometry(bitmap.handle(), info.Width, info.Height, info.BitsPerPixel) == 0)
        return false;
    least = minimumStride(bitmap, layout);
    return least != 0;
}

// Loads the page into `pixels`, rows `stride` bytes apart, which the caller
// has checked hold it: the load's result. On a failure other than a read's
// (RESULT_READ_FAILED, which fails the call), the whole-bitmap load then
// gives the failure in its own terms.
int32_t loadDirect(const qxpcx_file& file, uint32_t page, uint32_t layout, host::HostBitmap& bitmap,
                   uint8_t* pixels, uint32_t stride) {
    Module* m = qxembed::sharedModule();
    if (!m || !m->load) return RESULT_OPEN_FAILED;
    BitmapHandle& b = *bitmap.handle();
    b.Flags = BITMAPFLAG_ALLOCATED;
    DirectRows sink;
    sink.bitmap = &bitmap;
    sink.pixels = pixels;
    sink.stride = stride;
    sink.layout = layout;
    sink.native = size_t(rowBytes(b.Width, b.BitsPerPixel));
    FilterLoadRequest req{};
    req.FileName = file.source->name();
    req.Bitmap = &b;
    req.ReceiveRow = directRow;
    req.HostContext = &sink;
    req.PageNumber = int32_t(page);
    req.ReadBufferSize = kReadBufferSize;
    return loadThrough(*m, req);
}

// The picture as a host bitmap: NATIVE at 1, 4 or 8 bits with its palette,
// or red, green, blue at 24 bits.
// The depth a save at `bits` 0 gives the picture: a NATIVE picture's own;
// for red, green, blue (RGB8, RGBA8) 24, as bits_per_pixel 24, 32 or 0 say,
// or 1, 4 or 8 when bits_per_pixel asks for that, the colours quantized as a
// save at that `bits` quantizes them; 0 for any other bits_per_pixel.
}  // namespace

namespace qxembed {

int32_t savedDepth(const qxpcx_image& image) {
    const int32_t b = image.bits_per_pixel;
    if (image.layout == QXPCX_LAYOUT_NATIVE) return b;
    if (b == 0 || b == 24 || b == 32) return 24;
    return b == 1 || b == 4 || b == 8 ? b : 0;
}

qxpcx_result bitmapOf(const qxpcx_image& image, host::HostBitmap& bitmap) {
    if (!image.pixels || image.width <= 0 || image.height <= 0 || !knownLayout(image.layout))
        return QXPCX_E_ARGUMENT;
    int32_t bpp = 24;
    if (image.layout == QXPCX_LAYOUT_NATIVE) {
        bpp = image.bits_per_pixel;
        if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24) return QXPCX_E_ARGUMENT;
        if (bpp != 24 && (image.palette_count == 0 || image.palette_count > 256))
            return QXPCX_E_ARGUMENT;
    } else if (savedDepth(image) == 0) {
        return QXPCX_E_ARGUMENT;  // no depth a picture of colours is saved at
    }
    const int32_t inBits = layoutBits(image.layout, bpp);
    const uint64_t inRow = rowBytes(image.width, inBits);
    if (image.stride < inRow) return QXPCX_E_BUFFER;
    // A size given (not 0) bounds what is read: the last row ends within it.
    if (image.size != 0 && image.size < uint64_t(image.stride) * uint64_t(image.height - 1) + inRow)
        return QXPCX_E_BUFFER;
    if (!bitmap.allocate(image.width, image.height, bpp)) return QXPCX_E_TOO_LARGE;
    BitmapHandle& b = *bitmap.handle();
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* in = image.pixels + size_t(y) * image.stride;
        uint8_t* out = host::storedRow(b, y);
        if (!out) return QXPCX_E_INTERNAL;
        if (image.layout != QXPCX_LAYOUT_RGBA8) {
            std::memcpy(out, in, size_t(inRow));
            continue;
        }
        for (int32_t x = 0; x < image.width; ++x, in += 4, out += 3) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
        }
    }
    // The header holds a resolution in 16 bits, read as signed: a larger one
    // is saved as the most it holds rather than wrapped.
    const auto resolution = [](int32_t dpi) {
        return dpi > 0 ? std::min(dpi, kMaxDpi) : kDefaultDpi;
    };
    b.XResolution = resolution(image.x_dpi);
    b.YResolution = resolution(image.y_dpi);
    if (bpp != 24) {
        std::vector<PaletteEntry> entries;
        for (uint32_t i = 0; i < image.palette_count; ++i)
            entries.push_back(PaletteEntry{image.palette[3 * i + 2], image.palette[3 * i + 1],
                                           image.palette[3 * i], 0});
        b.ColorCount = int32_t(entries.size());
        b.Palette = krnCreatePalette(entries.data(), b.ColorCount);
    }
    return QXPCX_OK;
}

}  // namespace qxembed

namespace {

// Counts the pages of the source, which the file then reads.
qxpcx_result openSource(std::unique_ptr<qxembed::Source> source, qxpcx_file** file) {
    Module* m = qxembed::sharedModule();
    if (!m) return QXPCX_E_MODULE;
    auto f = std::make_unique<qxpcx_file>();
    f->source = std::move(source);
    // A file of the system is probed through the descriptor it is held by
    // (the loads read it at their own offsets, which move no position), so
    // that an open file holds one descriptor.
    f->handle = f->source->descriptor();
    f->ownsHandle = f->handle < 0;
    if (f->ownsHandle) f->handle = krnOpenFile(f->source->name(), KRN_OPEN_BINARY, KRN_PERM_READ);
    if (f->handle < 0) return QXPCX_OPEN_FAILED;
    FileInfo info{};
    int32_t r = probe(*m, *f, 1, true, info);
    f->dcx = qxembed::sniff(f->source->name()) == QXPCX_KIND_DCX;
    // A DCX file whose first page is damaged still has its others: the
    // count comes with the first page that the probe recognises.
    for (uint32_t page = 2; r != RESULT_SUCCESS && f->dcx && page <= QXPCX_MAX_PAGES; ++page) {
        FileInfo other{};
        if (probe(*m, *f, page, true, other) == RESULT_SUCCESS) {
            r = RESULT_SUCCESS;
            info = other;
        }
    }
    if (r != RESULT_SUCCESS) return r;
    f->pages = info.TotalPages;
    *file = f.release();
    return QXPCX_OK;
}

}  // namespace

extern "C" {

const char* qxpcx_module_error(void) {
    return qxembed::moduleError();
}

qxpcx_result qxpcx_open(const char* path, qxpcx_file** file) {
    qxembed::callBegins();
    if (!file) return QXPCX_E_ARGUMENT;
    *file = nullptr;
    if (!path) return QXPCX_E_ARGUMENT;
    return guarded([&]() -> qxpcx_result {
        struct stat st;
        if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return QXPCX_E_NO_FILE;
        // An edit that was interrupted is rolled back before the file is read.
        try {
            qxembed::recoverFile(path, tellNotice);
        } catch (const qxembed::JournalError& e) {
            return journalFailure(e);
        }
        if (!qxembed::sharedModule()) return QXPCX_E_MODULE;
        FileLock lock;
        if (const qxpcx_result locked = lockForReading(path, lock); locked != QXPCX_OK)
            return locked;
        // Opened under the lock: the version every later call reads.
        std::unique_ptr<qxembed::Source> source;
        if (const qxpcx_result r = qxembed::Source::ofPath(path, source); r != QXPCX_OK) return r;
        return openSource(std::move(source), file);
    });
}

qxpcx_result qxpcx_open_memory(const void* data, size_t size, qxpcx_file** file) {
    qxembed::callBegins();
    if (!file) return QXPCX_E_ARGUMENT;
    *file = nullptr;
    if (!data && size) return QXPCX_E_ARGUMENT;
    // No buffer runs past the end of the address space, or holds a file of
    // a size no file has.
    if (qxembed::noFileHasSize(size) || uintptr_t(data) + size < uintptr_t(data))
        return QXPCX_E_ARGUMENT;
    return guarded([&]() -> qxpcx_result {
        std::unique_ptr<qxembed::Source> source;
        if (const qxpcx_result r = qxembed::Source::ofMemory(data, size, source); r != QXPCX_OK)
            return r;
        return openSource(std::move(source), file);
    });
}

qxpcx_result qxpcx_open_reader(qxpcx_read_fn read, void* user, uint64_t size, qxpcx_file** file) {
    qxembed::callBegins();
    if (!file) return QXPCX_E_ARGUMENT;
    *file = nullptr;
    if (!read || qxembed::noFileHasSize(size)) return QXPCX_E_ARGUMENT;
    return guarded([&]() -> qxpcx_result {
        std::unique_ptr<qxembed::Source> source;
        if (const qxpcx_result r = qxembed::Source::ofReader(read, user, size, source);
            r != QXPCX_OK)
            return r;
        return openSource(std::move(source), file);
    });
}

qxpcx_result qxpcx_read(qxpcx_file* file, uint64_t offset, void* buffer, size_t count,
                        size_t* got) {
    qxembed::callBegins();
    if (!file || !got || (!buffer && count)) return QXPCX_E_ARGUMENT;
    *got = 0;
    return guarded([&]() -> qxpcx_result {
        if (const qxpcx_result r = file->source->unchanged(); r != QXPCX_OK) return r;
        int error = 0;
        const qxpcx_result r = file->source->readAt(offset, buffer, count, *got, error);
        if (r == QXPCX_E_IO) qxembed::ioError = errno = error;
        return r;
    });
}

uint64_t qxpcx_file_size(const qxpcx_file* file) {
    return file ? file->source->size() : 0;
}

int qxpcx_io_error(void) {
    return qxembed::ioError;
}

void qxpcx_close(qxpcx_file* file) {
    delete file;
}

qxpcx_kind qxpcx_sniff(const char* path) {
    qxembed::callBegins();
    if (!path) return QXPCX_KIND_OTHER;
    try {
        // Without a lock when it cannot be had: the answer has no failure.
        FileLock lock;
        // Nor words of one.
        if (lockForReading(path, lock) != QXPCX_OK) qxembed::editReason.clear();
        return qxembed::sniff(path);
    } catch (...) {
        return QXPCX_KIND_OTHER;
    }
}

uint32_t qxpcx_page_count(const qxpcx_file* file) {
    return file ? file->pages : 0;
}

int qxpcx_is_dcx(const qxpcx_file* file) {
    return file && file->dcx ? 1 : 0;
}

qxpcx_result qxpcx_set_max_pixels(qxpcx_file* file, uint64_t pixels) {
    qxembed::callBegins();
    if (!file) return QXPCX_E_ARGUMENT;
    file->maxPixels = pixels;
    return QXPCX_OK;
}

uint64_t qxpcx_max_pixels(const qxpcx_file* file) {
    return file ? file->maxPixels.load() : 0;
}

qxpcx_result qxpcx_describe(qxpcx_file* file, uint32_t page, qxpcx_page_info* info) {
    qxembed::callBegins();
    if (!info) return QXPCX_E_ARGUMENT;
    if (const qxpcx_result r = checkPage(file, page); r != QXPCX_OK) return r;
    return guarded([&]() -> qxpcx_result {
        Module* m = qxembed::sharedModule();
        if (!m) return QXPCX_E_MODULE;
        FileLock lock;
        if (const qxpcx_result locked = lockOpenFile(*file, lock); locked != QXPCX_OK)
            return locked;
        FileInfo probed{};
        const int32_t r = probe(*m, *file, page, false, probed);
        // A depth the probe refuses is still described: its size, planes
        // and bits.
        if (r != RESULT_SUCCESS && r != RESULT_BAD_FORMAT) return r;
        qxpcx_page_info out{};
        out.page = page;
        out.width = probed.Width;
        out.height = probed.Height;
        out.bits_per_pixel = probed.BitsPerPixel;
        out.x_dpi = probed.XResolution;
        out.y_dpi = probed.YResolution;
        out.image_size = probed.ImageSize;
        std::memcpy(out.compression, probed.Compression,
                    strnlen(probed.Compression, sizeof probed.Compression));
        out.palette_count = probed.BitsPerPixel == 1   ? 2
                            : probed.BitsPerPixel == 4 ? 16
                            : probed.BitsPerPixel == 8 ? 256
                                                       : 0;
        // Not where the data end, which the description does not give.
        const qxembed::PageFacts facts = qxembed::pageFacts(file->source->name(), page, false);
        if (!facts.opened) return factsUnread(*file, facts);
        if (facts.readError) return QXPCX_READ_FAILED;
        out.page_offset = facts.start;
        out.page_end = facts.end;
        out.version = facts.version;
        out.encoding = facts.encoding;
        out.planes = facts.planes;
        out.bits_per_plane = facts.bitsPerPlane;
        out.palette_source = facts.palette;
        if (r == RESULT_BAD_FORMAT || !facts.knownLayout) {
            // No layout of the format: described as what it is, and refused
            // as every load of it is.
            out.bits_per_pixel = facts.planes * facts.bitsPerPlane;
            out.image_size = 0;
            out.palette_count = 0;
            out.palette_source = QXPCX_PALETTE_NONE;
            qxembed::PageAdmission ignored;
            qxembed::admitPage(file->source->name(), file->source->shown(), page, 0, 0, 0, 0,
                               qxembed::Admit::Layout, ignored);
            *info = out;
            return QXPCX_BAD_FORMAT;
        }
        *info = out;
        return QXPCX_OK;
    });
}

}  // extern "C"

namespace {

// The palette as the loader sets it up, of a page already admitted.
qxpcx_result paletteOf(Module& m, const qxpcx_file* file, uint32_t page, uint8_t* rgb,
                       uint32_t* count) {
    if (!m.load) return QXPCX_E_MODULE;
    // A bitmap the host has "allocated" at no rows: the load sets up the
    // palette as for a whole page, then has no row to deliver.
    host::HostBitmap bitmap;
    bitmap.handle()->Flags = BITMAPFLAG_ALLOCATED;
    FilterLoadRequest req{};
    req.FileName = file->source->name();
    req.Bitmap = bitmap.handle();
    req.ReceiveRow = host::hostReceiveRow;
    req.PageNumber = int32_t(page);
    req.ReadBufferSize = kReadBufferSize;
    const int32_t r = loadThrough(m, req);
    if (r != RESULT_SUCCESS) return r;
    const std::vector<PaletteEntry> palette = bitmap.palette();
    for (size_t i = 0; i < palette.size(); ++i) {
        rgb[3 * i] = palette[i].Red;
        rgb[3 * i + 1] = palette[i].Green;
        rgb[3 * i + 2] = palette[i].Blue;
    }
    *count = uint32_t(palette.size());
    return QXPCX_OK;
}

}  // namespace

extern "C" {

qxpcx_result qxpcx_palette(qxpcx_file* file, uint32_t page, uint8_t* rgb, uint32_t* count) {
    qxembed::callBegins();
    if (!rgb || !count) return QXPCX_E_ARGUMENT;
    *count = 0;
    if (const qxpcx_result r = checkPage(file, page); r != QXPCX_OK) return r;
    return guarded([&]() -> qxpcx_result {
        Module* m = qxembed::sharedModule();
        if (!m || !m->load) return QXPCX_E_MODULE;
        FileLock lock;
        if (const qxpcx_result locked = lockOpenFile(*file, lock); locked != QXPCX_OK)
            return locked;
        FileInfo info;
        qxembed::PageAdmission admitted;
        if (const qxpcx_result r =
                admit(*m, *file, page, 0, qxembed::Admit::Layout, info, admitted);
            r != QXPCX_OK)
            return r;
        return paletteOf(*m, file, page, rgb, count);
    });
}

namespace {

struct RowSink {
    qxpcx_row_fn row = nullptr;
    void* user = nullptr;
    uint32_t bytes = 0;
    uint32_t blankFrom = UINT32_MAX;  // the first row past a salvaged page's data
    std::vector<uint8_t> blank;
    bool stopped = false;
    // The caller's image, given the palette that the load set up on the
    // bitmap before its first row, as the callback may read it there.
    qxpcx_image* image = nullptr;
    const host::HostBitmap* bitmap = nullptr;
};

int32_t QX_CALL sinkRow(void* context, BitmapHandle*, const uint8_t* row, int32_t, int32_t index,
                        int32_t, void*) {
    RowSink& sink = *static_cast<RowSink*>(context);
    if (sink.image) {
        tellPalette(*sink.bitmap, *sink.image);
        sink.image = nullptr;
    }
    // A salvaged page's rows past its data arrive blank, as a load's are.
    if (uint32_t(index) >= sink.blankFrom) {
        if (sink.blank.empty()) sink.blank.assign(sink.bytes, 0);
        row = sink.blank.data();
    }
    if (sink.row(sink.user, uint32_t(index), row, sink.bytes) == 0) return RESULT_SUCCESS;
    sink.stopped = true;
    return 0;
}

}  // namespace

qxpcx_result qxpcx_load_rows(qxpcx_file* file, uint32_t page, qxpcx_row_fn row, void* user,
                             qxpcx_image* image) {
    return qxpcx_load_rows_ex(file, page, 0, row, user, image);
}

qxpcx_result qxpcx_load_rows_ex(qxpcx_file* file, uint32_t page, uint32_t flags, qxpcx_row_fn row,
                                void* user, qxpcx_image* image) {
    qxembed::callBegins();
    if (!row || (flags & ~QXPCX_LOAD_SALVAGE) != 0) return QXPCX_E_ARGUMENT;
    if (const qxpcx_result r = checkPage(file, page); r != QXPCX_OK) return r;
    // One lock for the probe, the palette and the rows, which the calls
    // inside stand on.
    FileLock lock;
    if (const qxpcx_result r = guarded([&]() -> qxpcx_result { return lockOpenFile(*file, lock); });
        r != QXPCX_OK)
        return r;
    return guarded([&]() -> qxpcx_result {
        Module* m = qxembed::sharedModule();
        if (!m) return QXPCX_E_MODULE;
        // The probe's size and depth are all the load needs beside its
        // admission: not the page's facts.
        FileInfo info{};
        qxembed::PageAdmission admitted;
        if (const qxpcx_result r =
                admit(*m, *file, page, flags, qxembed::Admit::Load, info, admitted);
            r != QXPCX_OK)
            return r;
        const uint64_t bytes = rowBytes(info.Width, info.BitsPerPixel);
        if (bytes > UINT32_MAX / 2) return QXPCX_E_TOO_LARGE;
        if (!m->load) return QXPCX_E_MODULE;
        // A bitmap the host has "allocated" without storage: the loader never
        // writes into it, and hands every row to the callback instead.
        host::HostBitmap bitmap;
        BitmapHandle& b = *bitmap.handle();
        b.Flags = BITMAPFLAG_ALLOCATED;
        b.Width = info.Width;
        b.Height = info.Height;
        b.BitsPerPixel = info.BitsPerPixel;
        b.BytesPerLine = int32_t(bytes);
        RowSink sink;
        sink.row = row;
        sink.user = user;
        sink.bytes = uint32_t(bytes);
        if (admitted.damaged) sink.blankFrom = admitted.rowsWhole;
        FilterLoadRequest req{};
        req.FileName = file->source->name();
        req.Bitmap = &b;
        req.ReceiveRow = sinkRow;
        req.HostContext = &sink;
        req.PageNumber = int32_t(page);
        req.ReadBufferSize = kReadBufferSize;
        if (image) {
            *image = qxpcx_image{};
            image->width = info.Width;
            image->height = info.Height;
            image->bits_per_pixel = info.BitsPerPixel;
            image->layout = QXPCX_LAYOUT_NATIVE;
            image->stride = uint32_t(bytes);
            image->x_dpi = info.XResolution;
            image->y_dpi = info.YResolution;
            tellAdmission(admitted, *image);
            // The palette from this load itself, before its first row: no
            // load of the page's palette of its own, which reads an 8-bit
            // DCX page's data through to find its trailer.
            sink.image = image;
            sink.bitmap = &bitmap;
        }
        // The rows go to the caller as they come: on a page the check found
        // whole, a read of them that gave nothing before the file's end (a
        // reader that faltered, a file cut meanwhile) fails the call at its
        // end, as a failed read does, rather than call rows of zeros whole.
        const qxembed::DataWatch watch(*file->source, admitted);
        const int32_t r = loadThrough(*m, req);
        if (sink.stopped) return QXPCX_E_ARGUMENT;
        if (r == RESULT_SUCCESS && watch.cutShort() && !admitted.damaged)
            return qxembed::cutShortLoad(*file->source, page);
        return r == RESULT_SUCCESS ? QXPCX_OK : r;
    });
}

qxpcx_result qxpcx_data_extent(qxpcx_file* file, uint32_t page, uint64_t* start, uint64_t* end,
                               int32_t* complete) {
    qxembed::callBegins();
    if (!start || !end || !complete) return QXPCX_E_ARGUMENT;
    if (const qxpcx_result r = checkPage(file, page); r != QXPCX_OK) return r;
    return guarded([&]() -> qxpcx_result {
        FileLock lock;
        if (const qxpcx_result locked = lockOpenFile(*file, lock); locked != QXPCX_OK)
            return locked;
        const qxembed::PageFacts facts = qxembed::pageFacts(file->source->name(), page);
        if (!facts.opened) return factsUnread(*file, facts);
        if (facts.readError) return QXPCX_READ_FAILED;
        if (!facts.haveHeader) return QXPCX_BAD_FORMAT;
        *start = facts.start + kPcxHeaderBytes;
        *end = facts.dataEnd;
        *complete = facts.dataComplete ? 1 : 0;
        return QXPCX_OK;
    });
}

qxpcx_result qxpcx_load_size(qxpcx_file* file, uint32_t page, uint32_t layout, uint32_t* stride,
                             uint64_t* size) {
    qxembed::callBegins();
    if (!stride || !size || !knownLayout(layoutPart(layout))) return QXPCX_E_ARGUMENT;
    if (const qxpcx_result r = checkPage(file, page); r != QXPCX_OK) return r;
    return guarded([&]() -> qxpcx_result {
        Module* m = nullptr;
        FileLock lock;
        FileInfo probed{};
        qxembed::PageAdmission admitted;
        // A salvaging load refuses no damage: its size needs no scan of the
        // data (the load that follows finds their reach).
        const qxembed::Admit what =
            (layout & QXPCX_LOAD_SALVAGE) ? qxembed::Admit::Watched : qxembed::Admit::Load;
        if (const qxpcx_result r = beginLoad(*file, page, layout, what, m, lock, probed, admitted);
            r != QXPCX_OK)
            return r;
        const uint64_t n =
            rowBytes(probed.Width, layoutBits(layoutPart(layout), probed.BitsPerPixel));
        if (n > UINT32_MAX) return QXPCX_E_TOO_LARGE;
        *stride = uint32_t(n);
        *size = n * uint64_t(probed.Height);
        return QXPCX_OK;
    });
}

qxpcx_result qxpcx_load(qxpcx_file* file, uint32_t page, uint32_t layout, void* buffer, size_t size,
                        uint32_t stride, qxpcx_image* image) {
    qxembed::callBegins();
    const uint32_t flags = layout;
    layout = layoutPart(layout);
    if (!buffer || !knownLayout(layout)) return QXPCX_E_ARGUMENT;
    if (const qxpcx_result r = checkPage(file, page); r != QXPCX_OK) return r;
    return guarded([&]() -> qxpcx_result {
        Module* m = nullptr;
        FileLock lock;
        FileInfo info;
        qxembed::PageAdmission admitted;
        if (const qxpcx_result r =
                beginLoad(*file, page, flags, qxembed::Admit::Watched, m, lock, info, admitted);
            r != QXPCX_OK)
            return r;
        // The caller sees the rows only once the call returns: whether the
        // data cover them is read from the load's own reads, a watch for
        // each load. Straight into the caller's buffer when it holds the
        // page.
        {
            const qxembed::DataWatch watch(*file->source, admitted);
            host::HostBitmap direct;
            uint32_t least = 0;
            if (directGeometry(info, layout, direct, least)) {
                const uint32_t pitch = stride ? stride : least;
                const uint64_t need = uint64_t(pitch) * uint64_t(direct.record().Height);
                const int32_t loaded = pitch >= least && need <= size
                                           ? loadDirect(*file, page, layout, direct,
                                                        static_cast<uint8_t*>(buffer), pitch)
                                           : RESULT_NO_MEMORY;
                // A read that failed is not tried again.
                if (loaded == RESULT_READ_FAILED)
                    return settled(*file, page, watch, admitted, QXPCX_READ_FAILED);
                if (loaded == RESULT_SUCCESS) {
                    if (const qxpcx_result r = settled(*file, page, watch, admitted, QXPCX_OK);
                        r != QXPCX_OK)
                        return r;
                    qxpcx_image described;
                    describeImage(direct, layout, pitch, described);
                    described.pixels = static_cast<uint8_t*>(buffer);
                    tellAdmission(admitted, described);
                    if (image) *image = described;
                    return QXPCX_OK;
                }
            }
        }
        host::HostBitmap bitmap;
        const qxembed::DataWatch watch(*file->source, admitted);
        const qxpcx_result r =
            settled(*file, page, watch, admitted, loadBitmap(*file, page, bitmap));
        if (r != QXPCX_OK) return r;
        const uint32_t least = minimumStride(bitmap, layout);
        if (!least) return QXPCX_E_TOO_LARGE;
        if (!stride) stride = least;
        qxpcx_image described;
        describeImage(bitmap, layout, stride, described);
        if (stride < least || described.size > size) return QXPCX_E_BUFFER;
        described.pixels = static_cast<uint8_t*>(buffer);
        copyOut(bitmap, described, described.pixels);
        tellAdmission(admitted, described);
        if (image) *image = described;
        return QXPCX_OK;
    });
}

qxpcx_result qxpcx_load_image(qxpcx_file* file, uint32_t page, uint32_t layout,
                              qxpcx_image** image) {
    qxembed::callBegins();
    if (!image) return QXPCX_E_ARGUMENT;
    *image = nullptr;
    const uint32_t flags = layout;
    layout = layoutPart(layout);
    if (!knownLayout(layout)) return QXPCX_E_ARGUMENT;
    if (const qxpcx_result r = checkPage(file, page); r != QXPCX_OK) return r;
    const qxpcx_result r = guarded([&]() -> qxpcx_result {
        // Nothing is allocated for a page that the load refuses before it
        // reads the data; one it refuses after is given back.
        Module* m = nullptr;
        FileLock lock;
        FileInfo info;
        qxembed::PageAdmission admitted;
        if (const qxpcx_result r =
                beginLoad(*file, page, flags, qxembed::Admit::Watched, m, lock, info, admitted);
            r != QXPCX_OK)
            return r;
        // Straight into the pixels allocated for it.
        {
            const qxembed::DataWatch watch(*file->source, admitted);
            host::HostBitmap direct;
            uint32_t least = 0;
            if (directGeometry(info, layout, direct, least)) {
                std::unique_ptr<qxpcx_image> out(new (std::nothrow) qxpcx_image);
                if (out) {
                    describeImage(direct, layout, least, *out);
                    if (out->size <= SIZE_MAX)
                        out->pixels = static_cast<uint8_t*>(std::malloc(size_t(out->size)));
                    const int32_t loaded =
                        out->pixels ? loadDirect(*file, page, layout, direct, out->pixels, least)
                                    : RESULT_NO_MEMORY;
                    // A read that failed is not tried again.
                    if (loaded == RESULT_READ_FAILED) {
                        std::free(out->pixels);
                        return settled(*file, page, watch, admitted, QXPCX_READ_FAILED);
                    }
                    if (loaded == RESULT_SUCCESS) {
                        if (const qxpcx_result r = settled(*file, page, watch, admitted, QXPCX_OK);
                            r != QXPCX_OK) {
                            std::free(out->pixels);
                            return r;
                        }
                        // The resolution and palette are the load's.
                        uint8_t* pixels = out->pixels;
                        describeImage(direct, layout, least, *out);
                        out->pixels = pixels;
                        tellAdmission(admitted, *out);
                        *image = out.release();
                        return QXPCX_OK;
                    }
                    std::free(out->pixels);
                }
            }
        }
        host::HostBitmap bitmap;
        const qxembed::DataWatch watch(*file->source, admitted);
        const qxpcx_result r =
            settled(*file, page, watch, admitted, loadBitmap(*file, page, bitmap));
        if (r != QXPCX_OK) return r;
        const uint32_t stride = minimumStride(bitmap, layout);
        if (!stride) return QXPCX_E_TOO_LARGE;
        std::unique_ptr<qxpcx_image> out(new (std::nothrow) qxpcx_image);
        if (!out) return QXPCX_NO_MEMORY;
        describeImage(bitmap, layout, stride, *out);
        if (out->size > SIZE_MAX) return QXPCX_E_TOO_LARGE;
        out->pixels = static_cast<uint8_t*>(std::malloc(size_t(out->size)));
        if (!out->pixels) return QXPCX_E_TOO_LARGE;
        copyOut(bitmap, *out, out->pixels);
        tellAdmission(admitted, *out);
        *image = out.release();
        return QXPCX_OK;
    });
    // A call that failed after the image was made (a read that the kernel
    // saw fail on the way, and then succeed) gives none.
    if (r != QXPCX_OK && *image) {
        qxpcx_image_free(*image);
        *image = nullptr;
    }
    return r;
}

void qxpcx_image_free(qxpcx_image* image) {
    if (!image) return;
    std::free(image->pixels);
    delete image;
}

char* qxpcx_check(const char* path) {
    qxembed::callBegins();
    if (!path) return nullptr;
    try {
        FileLock lock;
        const std::string text =
            lockForReading(path, lock) == QXPCX_OK
                ? qxembed::checkReport(path)
                : "{\"error\": " + qxembed::jsonString(qxembed::editReason) + "}";
        char* out = static_cast<char*>(std::malloc(text.size() + 1));
        if (out) std::memcpy(out, text.c_str(), text.size() + 1);
        return out;
    } catch (...) {
        return nullptr;
    }
}

char* qxpcx_check_file(qxpcx_file* file) {
    qxembed::callBegins();
    if (!file) return nullptr;
    try {
        FileLock lock;
        std::string text;
        if (const qxpcx_result r = guarded([&] { return lockOpenFile(*file, lock); });
            r != QXPCX_OK)
            text = "{\"error\": " + qxembed::jsonString(qxpcx_strerror(r)) + "}";
        else
            text = qxembed::checkReport(file);
        char* out = static_cast<char*>(std::malloc(text.size() + 1));
        if (out) std::memcpy(out, text.c_str(), text.size() + 1);
        return out;
    } catch (...) {
        return nullptr;
    }
}

}  // extern "C"
