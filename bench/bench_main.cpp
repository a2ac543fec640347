// bench_main.cpp - the codec's speed against memcpy, the write calls alone,
// and the peers: libavcodec's PCX codec and FreeImage's PCX reader in
// process, Pillow's in a process of its own (peer_pillow.py).
//
// Four kinds of page (photo, document, fax, 16-colour drawing; 8000 x 6000
// unless QXPCX_BENCH_SIZE=WxH says otherwise) are made once and written to a
// temporary folder: QXPCX_BENCH_DIR, else /dev/shm where it can, else TMPDIR
// or /tmp. For each kind it times, single-threaded:
//   load/K/ours      fltLoad through the stand-in kernel, file in the page
//                    cache, ReceiveRow storing every row into a bitmap
//   decode/K/ours    the decoder (and plane assembly) alone, data in memory
//   decode/K/by-X    the same by each decoder path X this processor runs
//   save/K/ours      fltSave, FetchRow copying rows from memory, to a file
//   save/K/floor     the same kernel calls as that save (open, each write of
//                    the same size, close) with the coded bytes ready
//   save/K/fetch     the same host FetchRow calls as that save, alone
//   save/K/floor+fetch  the floor's writes with those FetchRow calls between
//                    them, as the save makes them
//   encode/K/ours    the row coder alone, plane-rows in memory
//   encode/K/by-X    the same by each coder path X this processor runs
//   load/K/P         peer P reading the file and decoding it
//   decode/K/P       peer P decoding the file's bytes held in memory
//   save/K/P         peer P coding the page and writing the file
//   encode/K/P       peer P coding the page into memory
//   memcpy/K         memcpy of the page's decoded bytes: the ceiling
// Rates are MB/s (10^6 bytes) of decoded data: the bytes a host holds of the
// page at its own depth. Every page is checked, ours and each peer's, before
// anything is timed; a peer that decodes a page otherwise is left out of it.
// Each case runs --benchmark_repetitions times (5 unless given); the tables
// give the best, the median and the spread of the repetitions, the peak RSS
// each case added to the process, and the ratios against the fastest peer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "abi/qxpcx.h"
#include "bench/pages.h"
#include "filter/internal.h"
#include "kernel/kernel.h"
#include "pcx/decoder.h"
#include "pcx/encoder.h"
#include "pcx/io.h"
#include "pcx/paths.h"
#include "pcx/planes.h"
#if defined(QXPCX_BENCH_AVCODEC) || defined(QXPCX_BENCH_FREEIMAGE)
#include "bench/peer.h"
#endif

namespace bench {
namespace {

constexpr uint32_t kReadBufferSize = 64 * 1024;
constexpr size_t kPcxHeaderBytes = 128;

struct Page {
    Image image;
    PcxLayout layout;
    std::string path;           // the PCX file in the temporary folder
    std::string savePath;       // where the save cases write
    std::vector<uint8_t> file;  // its bytes, for the in-memory cases
    // What our save writes, and the size of each of its writes in turn.
    std::vector<uint8_t> saved;
    std::vector<uint32_t> writes;
    // The peers that decode the page as made, and that code it so that it
    // loads back as made.
    std::vector<std::string> decoders, encoders;
};

std::string gFolder;
std::vector<Page> gPages;
int gRepetitions = 5;

// ---- A host of the benchmark's own ----------------------------------------

// A host-allocated bitmap for a page, storage kept across iterations so that
// every load writes into pages that are already mapped.
struct HostBitmap {
    BitmapHandle handle{};
    explicit HostBitmap(const Image& image) {
        handle.Width = image.width;
        handle.Height = image.height;
        handle.BitsPerPixel = image.depth;
        handle.BytesPerLine = image.rowBytes;
        handle.Flags = BITMAPFLAG_ALLOCATED;
        handle.Storage = static_cast<uint8_t*>(std::calloc(image.pixels.size(), 1));
    }
    ~HostBitmap() { std::free(handle.Storage); }
    HostBitmap(const HostBitmap&) = delete;
    HostBitmap& operator=(const HostBitmap&) = delete;
};

int32_t QX_CALL storeRow(void*, BitmapHandle* bitmap, const uint8_t* row, int32_t, int32_t index,
                         int32_t, void*) {
    std::memcpy(bitmap->Storage + size_t(index) * size_t(bitmap->BytesPerLine), row,
                size_t(bitmap->BytesPerLine));
    return 1;
}

int32_t QX_CALL discardRow(void*, BitmapHandle*, const uint8_t*, int32_t, int32_t, int32_t, void*) {
    return 1;
}

// Through the module's export, or, with a codec path, through the load
// behind it with that path forced.
int32_t loadPage(const char* path, BitmapHandle& bitmap, ReceiveRowFn receive,
                 const qx::CodecPath* by = nullptr) {
    FilterLoadRequest request{};
    request.FileName = path;
    request.Bitmap = &bitmap;
    request.ReceiveRow = receive;
    request.PageNumber = 1;
    request.ReadBufferSize = kReadBufferSize;
    return by ? qx::pcxLoadBy(request, *by) : fltLoad(&request);
}

// The conversion a save asks for: the page as it is, rows copied from memory.
struct SaveHost {
    const Image* image;
    BitmapHandle view{};
    ConversionPalette palette{};
    std::vector<uint8_t> rowBuffer;
    explicit SaveHost(const Image& page) : image(&page), rowBuffer(size_t(page.rowBytes) + 16) {
        view.Width = page.width;
        view.Height = page.height;
        view.BitsPerPixel = page.depth;
        view.BytesPerLine = page.rowBytes;
        view.XResolution = view.YResolution = 300;
        for (size_t i = 0; i < page.palette.size() / 3 && i < 256; ++i) {
            palette.Entries[i].Red = page.palette[3 * i];
            palette.Entries[i].Green = page.palette[3 * i + 1];
            palette.Entries[i].Blue = page.palette[3 * i + 2];
        }
    }
};
SaveHost* gSaveHost = nullptr;  // the host of the save being run

int32_t QX_CALL prepareConversion(BitmapHandle*, BitmapHandle** view, int32_t, uint32_t*,
                                  uint8_t** rowBuffer, int32_t, uint32_t, uint32_t,
                                  ConversionPalette** palette) {
    *view = &gSaveHost->view;
    *rowBuffer = gSaveHost->rowBuffer.data();
    *palette = &gSaveHost->palette;
    return 1;
}

int32_t QX_CALL releaseConversion(BitmapHandle*, BitmapHandle**, uint32_t*, uint8_t**,
                                  ConversionPalette**) {
    return 1;
}

int32_t QX_CALL fetchRow(BitmapHandle*, BitmapHandle*, uint8_t* rowBuffer, int32_t index, int32_t,
                         uint32_t, uint32_t, uint32_t, ConversionPalette*) {
    std::memcpy(rowBuffer, gSaveHost->image->row(index), size_t(gSaveHost->image->rowBytes));
    return 1;
}

int32_t savePage(SaveHost& host, const char* path, const qx::CodecPath* by = nullptr) {
    BitmapHandle bitmap = host.view;
    FilterSaveRequest request{};
    request.FileName = path;
    request.Bitmap = &bitmap;
    request.BitsPerPixel = host.image->depth;
    request.PageNumber = 1;
    request.PrepareConversion = prepareConversion;
    request.ReleaseConversion = releaseConversion;
    request.FetchRow = fetchRow;
    gSaveHost = &host;
    return by ? qx::pcxSaveBy(request, *by) : fltSave(&request);
}

// ---- The cases --------------------------------------------------------------

void setRate(benchmark::State& state, const Page& page) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(page.image.decodedBytes()));
}

// Through fltLoad, or by a forced path of the codec.
void loadBy(benchmark::State& state, const Page& page, const qx::CodecPath* path) {
    HostBitmap bitmap(page.image);
    for (auto _ : state)
        if (loadPage(page.path.c_str(), bitmap.handle, storeRow, path) != RESULT_SUCCESS)
            state.SkipWithError("fltLoad");
    setRate(state, page);
}

void loadOurs(benchmark::State& state, const Page& page) {
    loadBy(state, page, nullptr);
}

// The decoder on the page's coded bytes in memory: the read buffer holds all
// of them, so it never refills until the data ends.
void decodeBy(benchmark::State& state, const Page& page, const qx::CodecPath& path) {
    std::vector<uint8_t> coded(page.file.begin() + 128, page.file.end());
    const int32_t planeBytes = page.layout.planeBytes, planes = page.layout.planes;
    const int32_t product = planes * page.layout.bitsPerPlane;
    std::vector<uint8_t> decoded(size_t(planeBytes) * size_t(planes) + 8);
    std::vector<uint8_t> packed(size_t(planeBytes) * size_t(planes) + 20 + size_t(planeBytes));
    // Nothing beyond the buffer: the refill at the data's end reads 0 bytes.
    qx::MemoryReader nothing(nullptr, 0);
    const qx::StreamReader none = nothing.reader();
    for (auto _ : state) {
        qx::RleDecodeState s{};
        s.ReadBuffer = coded.data();
        s.Filled = uint32_t(coded.size());
        s.Position = 0;
        s.Usable = s.Filled;
        s.PageLeft = qx::kRleUnbounded;
        for (int32_t y = 0; y < page.image.height; ++y) {
            int32_t n = 0;
            for (int32_t p = 0; p < planes; ++p)
                n = path.decode(decoded.data() + size_t(p) * size_t(planeBytes), none, planeBytes,
                                s);
            if (planes > 1)
                qx::pcxAssemblePlanes(decoded.data(), planeBytes, n, product, packed.data(),
                                      path.interleave);
        }
        benchmark::DoNotOptimize(packed.data());
        benchmark::DoNotOptimize(decoded.data());
    }
    setRate(state, page);
}

void decodeOurs(benchmark::State& state, const Page& page) {
    decodeBy(state, page, qx::pcxChoosePath());
}

// Every path this processor runs, for the same case side by side.
std::vector<const qx::CodecPath*> runnablePaths() {
    std::vector<const qx::CodecPath*> paths{&qx::kBaselinePath};
#if QX_SSSE3_PATH
    if (qx::simd::cpuHasSsse3()) paths.push_back(&qx::kSsse3Path);
#endif
#if QX_AVX2_PATH
    if (qx::simd::cpuHasAvx2()) paths.push_back(&qx::kAvx2Path);
    if (qx::simd::cpuHasAvx512()) paths.push_back(&qx::kAvx512Path);
#endif
    return paths;
}

void saveBy(benchmark::State& state, const Page& page, const qx::CodecPath* path) {
    SaveHost host(page.image);
    for (auto _ : state)
        if (savePage(host, page.savePath.c_str(), path) != RESULT_SUCCESS)
            state.SkipWithError("fltSave");
    setRate(state, page);
}

void saveOurs(benchmark::State& state, const Page& page) {
    saveBy(state, page, nullptr);
}

// The row coder alone on the plane-rows a save codes (24-bit rows split into
// their three planes beforehand), without the writes.
void encodeBy(benchmark::State& state, const Page& page, const qx::CodecPath& path) {
    const Image& image = page.image;
    const int32_t length = qx::pcxPlaneRowLength(image.width, image.depth);
    const int32_t planes = image.depth == 24 ? 3 : 1;
    std::vector<uint8_t> rows(size_t(planes) * size_t(length) * size_t(image.height));
    for (int32_t y = 0; y < image.height; ++y) {
        uint8_t* at = rows.data() + size_t(y) * size_t(planes) * size_t(length);
        if (planes == 3)
            splitPlanes(image, y, at);
        else
            std::memcpy(at, image.row(y), size_t(length));
    }
    std::vector<uint8_t> encodeBuffer(qx::pcxEncodeBufferSize(image.width));
    for (auto _ : state) {
        for (size_t at = 0; at < rows.size(); at += size_t(length))
            benchmark::DoNotOptimize(path.encode(rows.data() + at, length, encodeBuffer.data()));
        benchmark::ClobberMemory();
    }
    setRate(state, page);
}

void encodeOurs(benchmark::State& state, const Page& page) {
    encodeBy(state, page, qx::pcxChoosePath());
}

void copyCeiling(benchmark::State& state, const Page& page) {
    const size_t bytes = size_t(page.image.decodedBytes());
    std::vector<uint8_t> from(page.image.pixels), to(bytes, 1);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    setRate(state, page);
}

bool sameRows(const Image& image, const uint8_t* storage, int32_t stride, const char* what);

// The host's part of our save alone: the same FetchRow callback, called as
// the saver calls it (once a row, in order, into the conversion's row buffer).
void fetchAlone(benchmark::State& state, const Page& page) {
    SaveHost host(page.image);
    gSaveHost = &host;
    BitmapHandle bitmap = host.view;
    for (auto _ : state) {
        for (int32_t y = 0; y < page.image.height; ++y)
            if (fetchRow(&bitmap, &host.view, host.rowBuffer.data(), y, 1, 0, 0, 0,
                         &host.palette) != RESULT_SUCCESS)
                state.SkipWithError("FetchRow");
        benchmark::DoNotOptimize(host.rowBuffer.data());
        benchmark::ClobberMemory();
    }
    setRate(state, page);
}

// The kernel calls of our save alone: the same open, writes of the same sizes
// in the same order, the same close, with the coded bytes ready. With
// `fetching`, the host's FetchRow call of each row goes before the writes of
// its plane-rows, as in the save: the copies' cost between write calls.
void writeFloorOf(benchmark::State& state, const Page& page, bool fetching) {
    constexpr int32_t kOpenNewFile =
        KRN_OPEN_BINARY | KRN_OPEN_TRUNCATE | KRN_OPEN_CREATE | KRN_OPEN_READWRITE;
    SaveHost host(page.image);
    gSaveHost = &host;
    BitmapHandle bitmap = host.view;
    const size_t planes = page.image.depth == 24 ? 3 : 1;
    for (auto _ : state) {
        const int32_t file = krnOpenFile(page.savePath.c_str(), kOpenNewFile, KRN_PERM_WRITE);
        bool ok = file >= 0;
        const uint8_t* at = page.saved.data();
        for (size_t i = 0; i < page.writes.size(); ++i) {
            // Writes 1 to planes x height are the plane-rows, row by row.
            if (fetching && i >= 1 && (i - 1) % planes == 0 &&
                (i - 1) / planes < size_t(page.image.height))
                ok = ok &&
                     fetchRow(&bitmap, &host.view, host.rowBuffer.data(), int32_t((i - 1) / planes),
                              1, 0, 0, 0, &host.palette) == RESULT_SUCCESS;
            ok = ok && krnWriteFile(file, at, page.writes[i]) == int32_t(page.writes[i]);
            at += page.writes[i];
        }
        if (file >= 0) krnCloseFile(file);
        benchmark::DoNotOptimize(host.rowBuffer.data());
        if (!ok) state.SkipWithError("krnWriteFile");
    }
    setRate(state, page);
}

void writeFloor(benchmark::State& state, const Page& page) {
    writeFloorOf(state, page, false);
}
void writeFloorFetching(benchmark::State& state, const Page& page) {
    writeFloorOf(state, page, true);
}

// A peer's decoded rows against the page. libavcodec gives 1-bit and 16-colour
// pages one byte per pixel; FreeImage keeps the packed bits and gives 24-bit
// pixels as blue, green, red.
template <typename RowOf>
bool samePixels(const Image& image, RowOf rowOf, bool unpacked, bool bgr) {
    const size_t bytes = size_t((image.width * image.depth + 7) / 8);
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* row = rowOf(y);
        const uint8_t* want = image.row(y);
        if (image.depth < 8 && unpacked) {
            const int32_t perByte = 8 / image.depth, mask = (1 << image.depth) - 1;
            for (int32_t x = 0; x < image.width; ++x) {
                const int32_t shift = (perByte - 1 - x % perByte) * image.depth;
                if (row[x] != ((want[x / perByte] >> shift) & mask)) return false;
            }
        } else if (image.depth == 24 && bgr) {
            for (int32_t x = 0; x < image.width; ++x)
                if (row[3 * x] != want[3 * x + 2] || row[3 * x + 1] != want[3 * x + 1] ||
                    row[3 * x + 2] != want[3 * x])
                    return false;
        } else if (image.depth == 1 || image.depth == 4) {
            // The bits past the width are the reader's own.
            const int32_t full = image.width * image.depth / 8,
                          rest = image.width * image.depth % 8;
            if (std::memcmp(row, want, size_t(full)) != 0) return false;
            const uint8_t keep = uint8_t(0xFF00 >> rest);
            if (rest && ((row[full] ^ want[full]) & keep)) return false;
        } else if (std::memcmp(row, want, bytes) != 0) {
            return false;
        }
    }
    return true;
}

// A page saved by a peer must load back through our module as the page.
bool loadsAsMade(const Page& page, const char* who) {
    HostBitmap bitmap(page.image);
    return loadPage(page.savePath.c_str(), bitmap.handle, storeRow) == RESULT_SUCCESS &&
           sameRows(page.image, bitmap.handle.Storage, page.image.rowBytes, who);
}

void noteLeftOut(const Page& page, const char* who, const char* what) {
    std::printf("%s: %s the %s page otherwise; its %s cases are left out\n", who, what,
                kindName(page.image.kind), what[0] == 'd' ? "decode" : "encode");
}

#ifdef QXPCX_BENCH_AVCODEC
void checkAvcodec(Page& page) {
    const Image& image = page.image;
    PeerDecoder decoder;
    if (decoder.hold(page.file.data(), page.file.size()) && decoder.decodeHeld() &&
        samePixels(
            image, [&](int32_t y) { return decoder.row(y); }, true, false))
        page.decoders.push_back("avcodec");
    else
        noteLeftOut(page, "libavcodec", "decodes");
    PeerEncoder encoder(image);
    if (!encoder.ok()) return;
    if (encoder.encode(page.savePath.c_str()) && loadsAsMade(page, "libavcodec's file"))
        page.encoders.push_back("avcodec");
    else
        noteLeftOut(page, "libavcodec", "encodes");
}

void decodeAvcodec(benchmark::State& state, const Page& page, bool fromFile) {
    PeerDecoder decoder;
    if (!decoder.hold(page.file.data(), page.file.size())) state.SkipWithError("av_new_packet");
    for (auto _ : state)
        if (!(fromFile ? decoder.decodeFile(page.path.c_str(), page.file.size())
                       : decoder.decodeHeld()))
            state.SkipWithError("avcodec decode");
    setRate(state, page);
}

void encodeAvcodec(benchmark::State& state, const Page& page, bool toFile) {
    PeerEncoder encoder(page.image);
    for (auto _ : state)
        if (!encoder.encode(toFile ? page.savePath.c_str() : nullptr))
            state.SkipWithError("avcodec encode");
    setRate(state, page);
}
#endif

#ifdef QXPCX_BENCH_FREEIMAGE
void checkFreeImage(Page& page) {
    const Image& image = page.image;
    FreeImageDecoder decoder;
    if (decoder.decode(page.file.data(), page.file.size()) && decoder.depth() == image.depth &&
        samePixels(
            image, [&](int32_t y) { return decoder.row(y); }, false, true))
        page.decoders.push_back("freeimage");
    else
        noteLeftOut(page, "FreeImage", "decodes");
}

void decodeFreeImage(benchmark::State& state, const Page& page, bool fromFile) {
    FreeImageDecoder decoder;
    for (auto _ : state)
        if (!(fromFile ? decoder.decodeFile(page.path.c_str())
                       : decoder.decode(page.file.data(), page.file.size())))
            state.SkipWithError("FreeImage decode");
    setRate(state, page);
}
#endif

// ---- Checks before timing -----------------------------------------------------

bool sameRows(const Image& image, const uint8_t* storage, int32_t stride, const char* what) {
    const size_t bytes = size_t((image.width * image.depth + 7) / 8);
    for (int32_t y = 0; y < image.height; ++y)
        if (std::memcmp(storage + size_t(y) * size_t(stride), image.row(y), bytes) != 0) {
            std::fprintf(stderr, "%s: %s page differs at row %d\n", what, kindName(image.kind), y);
            return false;
        }
    return true;
}

// The plane-rows a save codes, in order, for one scanline: the three planes
// of a 24-bit row, else the row itself (the drawing saved in one plane).
int32_t planeRowsOf(const Image& image, int32_t y, uint8_t* into) {
    const int32_t length = qx::pcxPlaneRowLength(image.width, image.depth);
    if (image.depth == 24) {
        splitPlanes(image, y, into);
        return 3;
    }
    std::memcpy(into, image.row(y), size_t(length));
    return 1;
}

// Our load must give back the generated pixels, and our save the generator's
// coded bytes (both code by the same rules). The save's bytes and the size of
// each of its writes (the header, one per plane-row, the trailer's marker and
// colours) are kept for the write floor.
bool checkOurs(Page& page) {
    const Image& image = page.image;
    HostBitmap bitmap(image);
    if (loadPage(page.path.c_str(), bitmap.handle, storeRow) != RESULT_SUCCESS ||
        !sameRows(image, bitmap.handle.Storage, image.rowBytes, "fltLoad"))
        return false;
    SaveHost host(image);
    if (savePage(host, page.savePath.c_str()) != RESULT_SUCCESS) return false;
    FILE* f = std::fopen(page.savePath.c_str(), "rb");
    page.saved.assign(page.file.size() * 2 + 1024, 0);
    const size_t got = f ? std::fread(page.saved.data(), 1, page.saved.size(), f) : 0;
    if (f) std::fclose(f);
    page.saved.resize(got);

    const int32_t length = qx::pcxPlaneRowLength(image.width, image.depth);
    std::vector<uint8_t> rows(3 * size_t(length)), coded(qx::pcxEncodeBufferSize(image.width));
    page.writes = {uint32_t(kPcxHeaderBytes)};
    size_t total = kPcxHeaderBytes;
    for (int32_t y = 0; y < image.height; ++y) {
        const int32_t planes = planeRowsOf(image, y, rows.data());
        for (int32_t p = 0; p < planes; ++p) {
            const int32_t n = qx::pcxEncodeScanline(rows.data() + size_t(p) * size_t(length),
                                                    length, coded.data());
            page.writes.push_back(uint32_t(n));
            total += size_t(n);
        }
    }
    if (image.depth == 8) {
        page.writes.push_back(1);
        page.writes.push_back(768);
        total += 769;
    }
    if (total != got) {
        std::fprintf(stderr, "fltSave: the %s page's writes are not the ones expected\n",
                     kindName(image.kind));
        return false;
    }
    // The drawing is saved at 4 bits in one plane, not in the four planes of
    // its file.
    if (image.depth == 4) return true;
    if (got != page.file.size() ||
        std::memcmp(page.saved.data() + 128, page.file.data() + 128, got - 128) != 0) {
        std::fprintf(stderr, "fltSave: %s page is not coded as expected\n", kindName(image.kind));
        return false;
    }
    return true;
}

// ---- Pillow, in a process of its own -------------------------------------------

bool has(const std::vector<std::string>& peers, const char* peer);

std::string pillowCommand(const std::string& what, const Page& page, int repetitions) {
    const Image& image = page.image;
    const bool encode = image.depth != 4 && (what == "check" || has(page.encoders, "pillow"));
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, " %d %d %d %d %d %d", image.width, image.height,
                  image.depth, image.rowBytes, repetitions, encode ? 1 : 0);
    const std::string raw = page.path + ".raw";
    return std::string(
               "MALLOC_MMAP_THRESHOLD_=262144 MALLOC_TRIM_THRESHOLD_=262144 "
               "/usr/bin/python3 '" QXPCX_BENCH_PILLOW_SCRIPT "' ") +
           what + " " + kindName(image.kind) + " '" + page.path + "' '" + raw + "' '" +
           page.savePath + "'" + numbers + (what == "check" ? " 2>&1" : "");
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes);

bool pillowThere() {
    return std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0;
}

void checkPillow(Page& page) {
    if (!writeFile(page.path + ".raw", page.image.pixels)) return;
    FILE* child = ::popen(pillowCommand("check", page, 1).c_str(), "r");
    if (!child) return;
    char line[512];
    while (std::fgets(line, sizeof line, child)) std::fputs(line, stdout);
    if (::pclose(child) != 0) {
        noteLeftOut(page, "Pillow", "decodes");
        return;
    }
    page.decoders.push_back("pillow");
    if (page.image.depth == 4) return;
    if (loadsAsMade(page, "Pillow's file"))
        page.encoders.push_back("pillow");
    else
        noteLeftOut(page, "Pillow", "encodes");
}

// ---- Peak memory of each case -------------------------------------------------

long statusKiB(const char* field) {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    long kib = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, status))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            kib = std::strtol(line + n + 1, nullptr, 10);
            break;
        }
    std::fclose(status);
    return kib;
}

// name -> KiB: the most a case's run raised the process's peak RSS above the
// RSS it started with (Linux resets the peak to the current RSS when 5 is
// written to clear_refs).
std::map<std::string, long> gPeakKiB;

struct PeakScope {
    std::string name;
    long start = -1;
    explicit PeakScope(std::string caseName) : name(std::move(caseName)) {
        if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", f);
            std::fclose(f);
            start = statusKiB("VmRSS");
        }
    }
    ~PeakScope() {
        const long peak = statusKiB("VmHWM");
        if (start >= 0 && peak >= 0) gPeakKiB[name] = std::max(gPeakKiB[name], peak - start);
    }
};

// ---- The tables ----------------------------------------------------------------

class TableReporter : public benchmark::ConsoleReporter {
  public:
    // name -> MB/s of each repetition.
    std::map<std::string, std::vector<double>> rates;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (run.error_occurred || it == run.counters.end() || run.run_type != Run::RT_Iteration)
                continue;
            rates[run.run_name.function_name].push_back(it->second.value / 1e6);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

struct Figures {
    double best = 0, median = 0, spread = 0;  // spread: (highest - lowest) / median
    bool there() const { return best > 0; }
};

std::map<std::string, std::vector<double>>* gRates = nullptr;

Figures figures(const std::string& name) {
    Figures f;
    auto it = gRates->find(name);
    if (it == gRates->end() || it->second.empty()) return f;
    std::vector<double> r = it->second;
    std::sort(r.begin(), r.end());
    const size_t n = r.size();
    f.best = r.back();
    f.median = n % 2 ? r[n / 2] : (r[n / 2 - 1] + r[n / 2]) / 2;
    f.spread = f.median > 0 ? (r.back() - r.front()) / f.median : 0;
    return f;
}

const char* const kPeers[] = {"avcodec", "freeimage", "pillow"};

void printCases() {
    std::printf("\n%-26s %10s %10s %8s %12s\n", "case (MB/s)", "best", "median", "spread",
                "peak RSS MiB");
    for (const char* op : {"load", "decode", "save", "encode"})
        for (const Page& page : gPages) {
            const std::string prefix = std::string(op) + "/" + kindName(page.image.kind) + "/";
            std::vector<std::string> who = {"ours"};
            if (std::strcmp(op, "save") == 0) {
                who.push_back("floor");
                who.push_back("fetch");
                who.push_back("floor+fetch");
            }
            for (const qx::CodecPath* path : runnablePaths())
                who.push_back(std::string("by-") + path->name);
            for (const char* peer : kPeers) who.push_back(peer);
            for (const std::string& w : who) {
                const Figures f = figures(prefix + w);
                if (!f.there()) continue;
                const auto peak = gPeakKiB.find(prefix + w);
                std::printf("%-26s %10.0f %10.0f %7.1f%% %12.1f\n", (prefix + w).c_str(), f.best,
                            f.median, 100 * f.spread,
                            peak == gPeakKiB.end() ? 0.0 : double(peak->second) / 1024);
            }
        }
}

// The fastest peer of one case: the highest best repetition.
std::string fastestPeer(const std::string& prefix) {
    std::string fastest;
    double best = 0;
    for (const char* peer : kPeers) {
        const Figures f = figures(prefix + peer);
        if (f.best > best) best = f.best, fastest = peer;
    }
    return fastest;
}

// Ours (`who`: "ours", the path the module picks, or "by-X", path X forced)
// against the fastest peer's best, in memory and file to file; for a path,
// its save against the write floor as well.
void printAgainstPeers(const std::string& who) {
    const bool forced = who != "ours";
    std::printf(
        "\n%s (median, through the kernel, file to file) against the fastest peer's best:\n"
        "%-9s %-9s %8s | %-9s %8s %8s %7s | %-9s %8s %7s%s\n",
        forced ? ("path " + who.substr(3)).c_str() : "ours", "ours", "page", "median", "in memory",
        "best", "median", "ratio", "to file", "best", "ratio", forced ? "  | floor" : "");
    const std::pair<const char*, const char*> pairs[] = {{"load", "decode"}, {"save", "encode"}};
    for (const auto& [ours, memory] : pairs)
        for (const Page& page : gPages) {
            const std::string kind = kindName(page.image.kind);
            const Figures o = figures(std::string(ours) + "/" + kind + "/" + who);
            const std::string memoryPrefix = std::string(memory) + "/" + kind + "/";
            const std::string filePrefix = std::string(ours) + "/" + kind + "/";
            const std::string inMemory = fastestPeer(memoryPrefix),
                              toFile = fastestPeer(filePrefix);
            if (!o.there() || inMemory.empty()) continue;
            const Figures m = figures(memoryPrefix + inMemory), f = figures(filePrefix + toFile);
            std::printf("%-9s %-9s %8.0f | %-9s %8.0f %8.0f %6.2fx | %-9s %8.0f %6.2fx", ours,
                        kind.c_str(), o.median, inMemory.c_str(), m.best, m.median,
                        o.median / m.best, toFile.c_str(), f.best,
                        f.there() ? o.median / f.best : 0.0);
            const Figures floor = figures("save/" + kind + "/floor");
            if (forced && ours[1] == 'a' && floor.there())
                std::printf("  | %5.2fx", floor.median / o.median);
            std::printf("\n");
        }
}

void printAgainstFloor() {
    std::printf("\nsave (median) against its write floor (median): time over the floor's\n");
    for (const Page& page : gPages) {
        const std::string kind = kindName(page.image.kind);
        const Figures o = figures("save/" + kind + "/ours"), f = figures("save/" + kind + "/floor");
        if (!o.there() || !f.there()) continue;
        std::printf("  %-9s %8.0f MB/s, floor %8.0f MB/s (%zu writes): %.2fx\n", kind.c_str(),
                    o.median, f.median, page.writes.size(), f.median / o.median);
    }
    // The save in ms beside its parts, each timed alone: the floor; the
    // host's FetchRow calls alone and between the floor's writes (where they
    // cost more: each row is copied after a system call); the coder; what is
    // left (plane split, the saver's per-row work, the coder's own cost
    // between write calls). 1.5x the floor leaves half the floor for the rest.
    std::printf(
        "\nsave (median ms) and its parts (medians): the floor, the host's FetchRow calls\n"
        "alone and between the writes, the coder alone, the rest; parts: their sum over\n"
        "the floor; 1.5x the floor leaves half the floor for all but the writes:\n"
        "%-9s %8s %8s %8s %8s %8s %8s %8s %8s\n",
        "page", "save", "floor", "fetch", "between", "coder", "rest", "parts", "half fl");
    for (const Page& page : gPages) {
        const std::string kind = kindName(page.image.kind);
        const Figures o = figures("save/" + kind + "/ours"), f = figures("save/" + kind + "/floor"),
                      c = figures("save/" + kind + "/fetch"),
                      b = figures("save/" + kind + "/floor+fetch"),
                      e = figures("encode/" + kind + "/ours");
        if (!o.there() || !f.there() || !c.there() || !b.there() || !e.there()) continue;
        const double mb = double(page.image.decodedBytes()) / 1e6;  // ms at 1000 MB/s
        const double save = 1000 * mb / o.median, floor = 1000 * mb / f.median,
                     fetch = 1000 * mb / c.median, between = 1000 * mb / b.median - floor,
                     coder = 1000 * mb / e.median;
        std::printf("%-9s %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %7.2fx %8.2f\n", kind.c_str(), save,
                    floor, fetch, between, coder, save - floor - between - coder,
                    (floor + between + coder) / floor, 0.5 * floor);
    }
}

void printMemcpy() {
    std::printf("\nof memcpy (medians):\n");
    for (const Page& page : gPages) {
        const std::string kind = kindName(page.image.kind);
        const Figures c = figures("memcpy/" + kind);
        if (!c.there()) continue;
        std::printf("  %-9s memcpy %6.0f MB/s:", kind.c_str(), c.median);
        for (const char* op : {"load", "decode", "save", "encode"}) {
            const Figures o = figures(std::string(op) + "/" + kind + "/ours");
            if (o.there()) std::printf("  %s %.1f%%", op, 100 * o.median / c.median);
        }
        std::printf("\n");
    }
}

// Pillow's cases, each timed in a process of its own: its line is added to
// the rates.
void timePillow(const Page& page, const char* op) {
    FILE* child =
        ::popen(pillowCommand(std::string("time ") + op, page, gRepetitions).c_str(), "r");
    if (!child) return;
    char line[1024];
    while (std::fgets(line, sizeof line, child)) {
        char name[128];
        long peak = 0;
        int used = 0;
        if (std::sscanf(line, "RESULT %127s %ld%n", name, &peak, &used) != 2) continue;
        std::vector<double>& rates = (*gRates)[name];
        gPeakKiB[name] = peak;
        double rate;
        int more = 0;
        for (const char* at = line + used; std::sscanf(at, "%lf%n", &rate, &more) == 1; at += more)
            rates.push_back(rate);
        std::printf("%-26s %s", name, line + used);
    }
    ::pclose(child);
}

// Peak RSS of a process that only loads the page with a host that keeps no
// rows, against one that starts and loads nothing. The child reports its own
// high-water mark: a parent's RSS would count in a child's ru_maxrss.
long peakRss(const std::string& self, const char* path) {
    std::string command = "'" + self + "' --stream-load";
    if (path) command += std::string(" '") + path + "'";
    FILE* child = ::popen(command.c_str(), "r");
    if (!child) return -1;
    long kib = -1;
    if (std::fscanf(child, "%ld", &kib) != 1) kib = -1;
    return ::pclose(child) == 0 ? kib : -1;
}

void printRss() {
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return;
    self[length] = 0;
    const long base = peakRss(self, nullptr);
    std::printf(
        "\npeak RSS of a streaming load (host keeps no rows), KiB; a process that loads nothing: "
        "%ld\n",
        base);
    for (const Page& page : gPages) {
        const long peak = peakRss(self, page.path.c_str());
        std::printf("  %-9s %8ld  (+%ld; page %.0f MB decoded)\n", kindName(page.image.kind), peak,
                    peak - base, double(page.image.decodedBytes()) / 1e6);
    }
}

long highWaterKiB() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmHWM: %ld", &kib) == 1) break;
    std::fclose(status);
    return kib;
}

int streamLoad(const char* path) {
    if (path) {
        BitmapHandle bitmap{};
        FilterInfoRequest probe{};
        FileInfo info{};
        probe.FileHandle = krnOpenFile(path, KRN_OPEN_BINARY, KRN_PERM_READ);
        probe.Info = &info;
        probe.PageNumber = 1;
        const int32_t found = fltInfo(&probe);
        krnCloseFile(probe.FileHandle);
        if (found != RESULT_SUCCESS) return 1;
        bitmap.Width = info.Width;
        bitmap.Height = info.Height;
        bitmap.BitsPerPixel = info.BitsPerPixel;
        bitmap.Flags = BITMAPFLAG_ALLOCATED;
        if (loadPage(path, bitmap, discardRow) != RESULT_SUCCESS) return 1;
    }
    std::printf("%ld\n", highWaterKiB());
    return 0;
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

void removeFolder() {
    for (const Page& page : gPages) {
        std::remove(page.path.c_str());
        std::remove((page.path + ".raw").c_str());
        std::remove(page.savePath.c_str());
    }
    if (!gFolder.empty()) ::rmdir(gFolder.c_str());
}

bool makePages(int32_t width, int32_t height) {
    // In memory where the system has a tmpfs, so that the save cases measure
    // the coder and the file writes, not the disk's write-back.
    const char* tmp = std::getenv("QXPCX_BENCH_DIR");
    if (!tmp || !*tmp) tmp = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/qxpcx-bench-XXXXXX";
    if (!::mkdtemp(folder.data())) return false;
    gFolder = folder;
    std::atexit(removeFolder);
    for (Kind kind : kKinds) {
        Page page;
        page.image = makePage(kind, width, height);
        page.layout = pcxLayout(page.image);
        page.file = writePcx(page.image);
        page.path = folder + "/" + kindName(kind) + ".pcx";
        page.savePath = folder + "/" + kindName(kind) + "-saved.pcx";
        if (!writeFile(page.path, page.file)) return false;
        std::printf("%-9s %d x %d, %2d bits: %6.1f MB decoded, %6.1f MB coded\n", kindName(kind),
                    width, height, page.image.depth, double(page.image.decodedBytes()) / 1e6,
                    double(page.file.size()) / 1e6);
        gPages.push_back(std::move(page));
    }
    return true;
}

std::string gFilter;  // --benchmark_filter, which Pillow's cases follow too

bool wanted(const std::string& name) {
    return gFilter.empty() || gFilter == "all" || std::regex_search(name, std::regex(gFilter));
}

bool has(const std::vector<std::string>& peers, const char* peer) {
    return std::find(peers.begin(), peers.end(), peer) != peers.end();
}

void registerCases() {
    for (const Page& page : gPages) {
        const std::string kind = kindName(page.image.kind);
        const Page* p = &page;
        auto add = [&](const std::string& name, auto fn) {
            benchmark::RegisterBenchmark(name.c_str(),
                                         [p, fn, name](benchmark::State& state) {
                                             PeakScope peak(name);
                                             fn(state, *p);
                                         })
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        };
        add("memcpy/" + kind, copyCeiling);
        add("load/" + kind + "/ours", loadOurs);
        for (const qx::CodecPath* path : runnablePaths())
            add("load/" + kind + "/by-" + path->name,
                [path](benchmark::State& st, const Page& pg) { loadBy(st, pg, path); });
        add("decode/" + kind + "/ours", decodeOurs);
        for (const qx::CodecPath* path : runnablePaths())
            add("decode/" + kind + "/by-" + path->name,
                [path](benchmark::State& st, const Page& pg) { decodeBy(st, pg, *path); });
        add("save/" + kind + "/ours", saveOurs);
        for (const qx::CodecPath* path : runnablePaths())
            add("save/" + kind + "/by-" + path->name,
                [path](benchmark::State& st, const Page& pg) { saveBy(st, pg, path); });
        add("save/" + kind + "/floor", writeFloor);
        add("save/" + kind + "/fetch", fetchAlone);
        add("save/" + kind + "/floor+fetch", writeFloorFetching);
        add("encode/" + kind + "/ours", encodeOurs);
        for (const qx::CodecPath* path : runnablePaths())
            add("encode/" + kind + "/by-" + path->name,
                [path](benchmark::State& st, const Page& pg) { encodeBy(st, pg, *path); });
#ifdef QXPCX_BENCH_AVCODEC
        if (has(page.decoders, "avcodec")) {
            add("load/" + kind + "/avcodec",
                [](benchmark::State& s, const Page& pg) { decodeAvcodec(s, pg, true); });
            add("decode/" + kind + "/avcodec",
                [](benchmark::State& s, const Page& pg) { decodeAvcodec(s, pg, false); });
        }
        if (has(page.encoders, "avcodec")) {
            add("save/" + kind + "/avcodec",
                [](benchmark::State& s, const Page& pg) { encodeAvcodec(s, pg, true); });
            add("encode/" + kind + "/avcodec",
                [](benchmark::State& s, const Page& pg) { encodeAvcodec(s, pg, false); });
        }
#endif
#ifdef QXPCX_BENCH_FREEIMAGE
        if (has(page.decoders, "freeimage")) {
            add("load/" + kind + "/freeimage",
                [](benchmark::State& s, const Page& pg) { decodeFreeImage(s, pg, true); });
            add("decode/" + kind + "/freeimage",
                [](benchmark::State& s, const Page& pg) { decodeFreeImage(s, pg, false); });
        }
#endif
    }
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--stream-load") == 0)
        return bench::streamLoad(argc > 2 ? argv[2] : nullptr);
    // Every block of 256 KiB or more mapped afresh and unmapped when freed,
    // so that a case's peak RSS counts what it allocates, not what the heap
    // kept from the cases before (Pillow's processes are started the same way).
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024);
    // Medians need repetitions: 5 unless the command line says otherwise.
    std::vector<char*> args(argv, argv + argc);
    static char fiveRepetitions[] = "--benchmark_repetitions=5";
    bool repetitionsGiven = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--benchmark_repetitions=", 24) == 0) {
            repetitionsGiven = true;
            bench::gRepetitions = std::max(1, std::atoi(argv[i] + 24));
        }
        if (std::strncmp(argv[i], "--benchmark_filter=", 19) == 0) bench::gFilter = argv[i] + 19;
    }
    if (!repetitionsGiven) args.push_back(fiveRepetitions);
    int count = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    int32_t width = 8000, height = 6000;
    if (const char* size = std::getenv("QXPCX_BENCH_SIZE"))
        std::sscanf(size, "%dx%d", &width, &height);
    if (width < 1 || height < 1 || !bench::makePages(width, height)) {
        std::fprintf(stderr, "qxpcx_bench: cannot make the pages\n");
        return 1;
    }
    const bool pillow = bench::pillowThere();
    if (!pillow) std::printf("Pillow not found (python3-pil): no Pillow cases\n");
    for (bench::Page& page : bench::gPages) {
        if (!bench::checkOurs(page)) return 1;
#ifdef QXPCX_BENCH_AVCODEC
        bench::checkAvcodec(page);
#endif
#ifdef QXPCX_BENCH_FREEIMAGE
        bench::checkFreeImage(page);
#endif
        if (pillow) bench::checkPillow(page);
    }
#ifndef QXPCX_BENCH_AVCODEC
    std::printf("libavcodec not built in: no libavcodec cases\n");
#endif
#ifndef QXPCX_BENCH_FREEIMAGE
    std::printf("FreeImage not built in: no FreeImage cases\n");
#endif
    bench::registerCases();
    bench::TableReporter reporter;
    bench::gRates = &reporter.rates;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const bench::Page& page : bench::gPages) {
        const std::string kind = bench::kindName(page.image.kind);
        for (const char* op : {"load", "decode", "save", "encode"}) {
            const bool decodes = op[0] == 'l' || op[0] == 'd';
            if (bench::wanted(op + ("/" + kind) + "/pillow") &&
                bench::has(decodes ? page.decoders : page.encoders, "pillow"))
                bench::timePillow(page, op);
        }
    }
    bench::printCases();
    bench::printAgainstPeers("ours");
    for (const qx::CodecPath* path : bench::runnablePaths())
        bench::printAgainstPeers(std::string("by-") + path->name);
    bench::printAgainstFloor();
    bench::printMemcpy();
    bench::printRss();
    benchmark::Shutdown();
    return 0;
}
