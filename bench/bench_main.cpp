// bench_main.cpp - the codec's speed against memcpy and libavcodec's PCX codec.
//
// Four kinds of page (photo, document, fax, 16-colour drawing; 8000 x 6000
// unless QXPCX_BENCH_SIZE=WxH says otherwise) are made once and written to a
// temporary folder: QXPCX_BENCH_DIR, else /dev/shm where it can, else TMPDIR
// or /tmp. For each kind it times, single-threaded:
//   load/K/ours      fltLoad through the stand-in kernel, file in the page
//                    cache, ReceiveRow storing every row into a bitmap
//   load/K/avcodec   reading the file and decoding it with libavcodec
//   decode/K/ours    the decoder (and plane assembly) alone, data in memory
//   decode/K/avcodec libavcodec decoding from memory
//   save/K/ours      fltSave, FetchRow copying rows from memory, to a file
//   save/K/avcodec   libavcodec encoding, the result written to a file
//   encode/K/ours    the row coder alone, plane-rows in memory
//   encode/K/avcodec libavcodec encoding into memory
//   memcpy/K         memcpy of the page's decoded bytes: the ceiling
// Rates are MB/s (10^6 bytes) of decoded data: the bytes a host holds of the
// page at its own depth. After the runs a table gives each case's rate, the
// ratio to libavcodec and the ratio to memcpy, then the peak RSS of a
// streaming load (a host that keeps no rows) of each kind. With
// --benchmark_repetitions the table takes each case's best repetition.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/pages.h"
#include "filter/qxpcx.h"
#include "kernel/kernel.h"
#include "pcx/decoder.h"
#include "pcx/encoder.h"
#include "pcx/planes.h"
#ifdef QXPCX_BENCH_AVCODEC
#include "bench/peer.h"
#endif

namespace bench {
namespace {

constexpr uint32_t kReadBufferSize = 64 * 1024;

struct Page {
    Image image;
    PcxLayout layout;
    std::string path;           // the PCX file in the temporary folder
    std::string savePath;       // where the save cases write
    std::vector<uint8_t> file;  // its bytes, for the in-memory cases
};

std::string gFolder;
std::vector<Page> gPages;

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

int32_t loadPage(const char* path, BitmapHandle& bitmap, ReceiveRowFn receive) {
    FilterLoadRequest request{};
    request.FileName = path;
    request.Bitmap = &bitmap;
    request.ReceiveRow = receive;
    request.PageNumber = 1;
    request.ReadBufferSize = kReadBufferSize;
    return fltLoad(&request);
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

int32_t savePage(SaveHost& host, const char* path) {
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
    return fltSave(&request);
}

// ---- The cases --------------------------------------------------------------

void setRate(benchmark::State& state, const Page& page) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(page.image.decodedBytes()));
}

void loadOurs(benchmark::State& state, const Page& page) {
    HostBitmap bitmap(page.image);
    for (auto _ : state)
        if (loadPage(page.path.c_str(), bitmap.handle, storeRow) != RESULT_SUCCESS)
            state.SkipWithError("fltLoad");
    setRate(state, page);
}

// The decoder on the page's coded bytes in memory: the read buffer holds all
// of them, so it never refills until the data ends.
void decodeOurs(benchmark::State& state, const Page& page) {
    std::vector<uint8_t> coded(page.file.begin() + 128, page.file.end());
    const int32_t planeBytes = page.layout.planeBytes, planes = page.layout.planes;
    const int32_t product = planes * page.layout.bitsPerPlane;
    std::vector<uint8_t> decoded(size_t(planeBytes) * size_t(planes) + 8);
    std::vector<uint8_t> packed(size_t(planeBytes) * size_t(planes) + 20 + size_t(planeBytes));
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
                n = qx::pcxDecodeScanline(decoded.data() + size_t(p) * size_t(planeBytes), -1,
                                          planeBytes, s);
            if (planes > 1)
                qx::pcxAssemblePlanes(decoded.data(), planeBytes, n, product, packed.data());
        }
        benchmark::DoNotOptimize(packed.data());
        benchmark::DoNotOptimize(decoded.data());
    }
    setRate(state, page);
}

void saveOurs(benchmark::State& state, const Page& page) {
    SaveHost host(page.image);
    for (auto _ : state)
        if (savePage(host, page.savePath.c_str()) != RESULT_SUCCESS) state.SkipWithError("fltSave");
    setRate(state, page);
}

// The row coder alone on the plane-rows a save codes (24-bit rows split into
// their three planes beforehand), without the writes.
void encodeOurs(benchmark::State& state, const Page& page) {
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
            benchmark::DoNotOptimize(
                qx::pcxEncodeScanline(rows.data() + at, length, encodeBuffer.data()));
        benchmark::ClobberMemory();
    }
    setRate(state, page);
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

#ifdef QXPCX_BENCH_AVCODEC
bool sameRows(const Image& image, const uint8_t* storage, int32_t stride, const char* what);

// The peer must decode the same pixels, or its figures mean nothing. It gives
// 1-bit and 16-colour pages one byte per pixel.
bool checkPeer(const Page& page) {
    PeerDecoder decoder;
    std::vector<uint8_t> file(page.file.size() + 64, 0);
    std::memcpy(file.data(), page.file.data(), page.file.size());
    const Image& image = page.image;
    bool same = decoder.decode(file.data(), page.file.size());
    for (int32_t y = 0; same && y < image.height; ++y) {
        const uint8_t* row = decoder.row(y);
        if (image.depth < 8) {
            const int32_t perByte = 8 / image.depth, mask = (1 << image.depth) - 1;
            for (int32_t x = 0; same && x < image.width; ++x) {
                const int32_t shift = (perByte - 1 - x % perByte) * image.depth;
                same = row[x] == ((image.row(y)[x / perByte] >> shift) & mask);
            }
        } else {
            same = std::memcmp(row, image.row(y), size_t(image.width * image.depth / 8)) == 0;
        }
    }
    if (!same)
        std::fprintf(stderr, "libavcodec does not decode the %s page as made\n",
                     kindName(image.kind));
    // And what it codes must load as the page.
    PeerEncoder encoder(image);
    if (same && encoder.ok()) {
        HostBitmap bitmap(image);
        same = encoder.encode(page.savePath.c_str()) &&
               loadPage(page.savePath.c_str(), bitmap.handle, storeRow) == RESULT_SUCCESS &&
               sameRows(image, bitmap.handle.Storage, image.rowBytes, "libavcodec's file");
    }
    return same;
}

bool readWhole(const std::string& path, uint8_t* into, size_t size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, into + done, size - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    ::close(fd);
    return done == size;
}

void loadPeer(benchmark::State& state, const Page& page, bool fromFile) {
    PeerDecoder decoder;
    // libavcodec wants padding after the data it reads.
    std::vector<uint8_t> file(page.file.size() + 64, 0);
    std::memcpy(file.data(), page.file.data(), page.file.size());
    for (auto _ : state) {
        if (fromFile && !readWhole(page.path, file.data(), page.file.size()))
            state.SkipWithError("read");
        if (!decoder.decode(file.data(), page.file.size())) state.SkipWithError("avcodec decode");
    }
    setRate(state, page);
}

void savePeer(benchmark::State& state, const Page& page, bool toFile) {
    PeerEncoder encoder(page.image);
    if (!encoder.ok()) {
        state.SkipWithError("no avcodec encoder for this depth");
        return;
    }
    for (auto _ : state)
        if (!encoder.encode(toFile ? page.savePath.c_str() : nullptr))
            state.SkipWithError("avcodec encode");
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

// Our load must give back the generated pixels, and our save the generator's
// coded bytes (both code by the same rules).
bool checkOurs(const Page& page) {
    HostBitmap bitmap(page.image);
    if (loadPage(page.path.c_str(), bitmap.handle, storeRow) != RESULT_SUCCESS ||
        !sameRows(page.image, bitmap.handle.Storage, page.image.rowBytes, "fltLoad"))
        return false;
    SaveHost host(page.image);
    if (savePage(host, page.savePath.c_str()) != RESULT_SUCCESS) return false;
    FILE* f = std::fopen(page.savePath.c_str(), "rb");
    std::vector<uint8_t> saved(page.file.size() + 1);
    const size_t got = f ? std::fread(saved.data(), 1, saved.size(), f) : 0;
    if (f) std::fclose(f);
    // The drawing is saved at 4 bits in one plane, not in the four planes of
    // its file.
    if (page.image.depth == 4) return true;
    if (got != page.file.size() ||
        std::memcmp(saved.data() + 128, page.file.data() + 128, got - 128) != 0) {
        std::fprintf(stderr, "fltSave: %s page is not coded as expected\n",
                     kindName(page.image.kind));
        return false;
    }
    return true;
}

// ---- The table ----------------------------------------------------------------

class TableReporter : public benchmark::ConsoleReporter {
  public:
    // name -> MB/s, the best of the repetitions: other work on the machine
    // only ever slows a run down.
    std::map<std::string, double> rates;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (run.error_occurred || it == run.counters.end() || run.run_type != Run::RT_Iteration)
                continue;
            double& best = rates[run.run_name.function_name];
            best = std::max(best, it->second.value / 1e6);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double rate(const std::string& name) const {
        auto it = rates.find(name);
        return it == rates.end() ? 0 : it->second;
    }
};

void printTable(const TableReporter& reporter) {
    std::printf("\n%-8s %-9s %12s %12s %8s %12s %9s\n", "case", "page", "ours MB/s", "avcodec MB/s",
                "ratio", "memcpy MB/s", "of memcpy");
    for (const char* op : {"load", "decode", "save", "encode"})
        for (const Page& page : gPages) {
            const std::string kind = kindName(page.image.kind);
            const double ours = reporter.rate(std::string(op) + "/" + kind + "/ours");
            const double peer = reporter.rate(std::string(op) + "/" + kind + "/avcodec");
            const double copy = reporter.rate("memcpy/" + kind);
            if (ours == 0) continue;
            char ratio[32] = "-", peerText[32] = "-";
            if (peer > 0) {
                std::snprintf(ratio, sizeof ratio, "%.2fx", ours / peer);
                std::snprintf(peerText, sizeof peerText, "%.0f", peer);
            }
            std::printf("%-8s %-9s %12.0f %12s %8s %12.0f %8.1f%%\n", op, kind.c_str(), ours,
                        peerText, ratio, copy, copy > 0 ? 100 * ours / copy : 0);
        }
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

void registerCases() {
    for (const Page& page : gPages) {
        const std::string kind = kindName(page.image.kind);
        const Page* p = &page;
        auto add = [&](const std::string& name, auto fn) {
            benchmark::RegisterBenchmark(name.c_str(),
                                         [p, fn](benchmark::State& state) { fn(state, *p); })
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        };
        add("memcpy/" + kind, copyCeiling);
        add("load/" + kind + "/ours", loadOurs);
        add("decode/" + kind + "/ours", decodeOurs);
        add("save/" + kind + "/ours", saveOurs);
        add("encode/" + kind + "/ours", encodeOurs);
#ifdef QXPCX_BENCH_AVCODEC
        add("load/" + kind + "/avcodec",
            [](benchmark::State& s, const Page& pg) { loadPeer(s, pg, true); });
        add("decode/" + kind + "/avcodec",
            [](benchmark::State& s, const Page& pg) { loadPeer(s, pg, false); });
        if (page.image.depth != 4) {
            add("save/" + kind + "/avcodec",
                [](benchmark::State& s, const Page& pg) { savePeer(s, pg, true); });
            add("encode/" + kind + "/avcodec",
                [](benchmark::State& s, const Page& pg) { savePeer(s, pg, false); });
        }
#endif
    }
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--stream-load") == 0)
        return bench::streamLoad(argc > 2 ? argv[2] : nullptr);
    benchmark::Initialize(&argc, argv);
    int32_t width = 8000, height = 6000;
    if (const char* size = std::getenv("QXPCX_BENCH_SIZE"))
        std::sscanf(size, "%dx%d", &width, &height);
    if (width < 1 || height < 1 || !bench::makePages(width, height)) {
        std::fprintf(stderr, "qxpcx_bench: cannot make the pages\n");
        return 1;
    }
    for (const bench::Page& page : bench::gPages) {
        if (!bench::checkOurs(page)) return 1;
#ifdef QXPCX_BENCH_AVCODEC
        if (!bench::checkPeer(page)) return 1;
#endif
    }
#ifndef QXPCX_BENCH_AVCODEC
    std::printf("libavcodec not built in: no peer cases\n");
#endif
    bench::registerCases();
    bench::TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::printTable(reporter);
    bench::printRss();
    benchmark::Shutdown();
    return 0;
}
