// strict_load.cpp - what the library's verdict on a page adds to its load:
// the benchmark's photo, document and fax pages written as PCX files into a
// folder, then, in interleaved rounds, the time of a strict qxpcx_load (the
// default: a damaged page is refused), of a QXPCX_LOAD_SALVAGE one, and of
// the module alone (fltLoad through the stand-in kernel into a host bitmap),
// each into memory allocated and touched before the rounds, so that no page
// fault of a new block is counted.
//
//     qxpcx_strict_load FOLDER [ROUNDS [WxH [FILE...]]]
//
// Page 1 of each FILE (a PCX or DCX file) is timed beside them. Prints, per
// page, the median of the rounds in milliseconds of each, and the strict
// load's over the module's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "abi/qxpcx.h"
#include "bench/pages.h"
#include "embed/qxpcx_embed.h"
#include "kernel/kernel.h"
#include "platform/host/bitmap.h"
#include "platform/kernel/palettes.h"

namespace {

// One load of page 1 into `buffer`, in milliseconds; negative when it fails.
double timedLoad(qxpcx_file* file, uint32_t layout, std::vector<uint8_t>& buffer) {
    const auto start = std::chrono::steady_clock::now();
    const qxpcx_result r = qxpcx_load(file, 1, layout, buffer.data(), buffer.size(), 0, nullptr);
    const auto stop = std::chrono::steady_clock::now();
    if (r != QXPCX_OK) return -1;
    return std::chrono::duration<double, std::milli>(stop - start).count();
}

// One fltLoad of page 1 of `path` into `bitmap`, in milliseconds; negative
// when it fails.
double timedModuleLoad(const std::string& path, host::HostBitmap& bitmap) {
    // The palette of the load before is the kernel's to give back.
    BitmapHandle& b = *bitmap.handle();
    if (b.ColorCount > 0 && b.Palette != 0) krnDestroyPalette(b.Palette);
    b.Palette = 0;
    b.ColorCount = 0;
    FilterLoadRequest req{};
    req.FileName = path.c_str();
    req.Bitmap = bitmap.handle();
    req.ReceiveRow = host::hostReceiveRow;
    req.PageNumber = 1;
    req.ReadBufferSize = 1 << 16;
    const auto start = std::chrono::steady_clock::now();
    const int32_t r = fltLoad(&req);
    const auto stop = std::chrono::steady_clock::now();
    if (r != RESULT_SUCCESS) return -1;
    return std::chrono::duration<double, std::milli>(stop - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Page {
    std::string name;
    std::string path;
    qxpcx_file* file = nullptr;
    std::vector<uint8_t> buffer;
    std::unique_ptr<host::HostBitmap> bitmap{new host::HostBitmap};
    std::vector<double> strict, salvage, module;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qxpcx_strict_load FOLDER [ROUNDS [WxH [FILE...]]]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
    int width = 8000, height = 6000;
    if (argc > 3 && std::sscanf(argv[3], "%dx%d", &width, &height) != 2) {
        std::fprintf(stderr, "qxpcx_strict_load: %s is no WxH\n", argv[3]);
        return 2;
    }
    std::vector<Page> pages;
    for (bench::Kind kind : {bench::Kind::Photo, bench::Kind::Document, bench::Kind::Fax}) {
        const std::string path = folder + "/" + bench::kindName(kind) + ".pcx";
        const std::vector<uint8_t> bytes = bench::writePcx(bench::makePage(kind, width, height));
        FILE* out = std::fopen(path.c_str(), "wb");
        const bool written = out && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
        if (!out || std::fclose(out) != 0 || !written) {
            std::fprintf(stderr, "qxpcx_strict_load: %s cannot be written\n", path.c_str());
            return 1;
        }
        Page p;
        p.name = bench::kindName(kind);
        p.path = path;
        pages.push_back(std::move(p));
    }
    for (int i = 4; i < argc; ++i) {
        Page p;
        p.path = argv[i];
        const size_t slash = p.path.rfind('/');
        p.name = slash == std::string::npos ? p.path : p.path.substr(slash + 1);
        pages.push_back(std::move(p));
    }
    for (Page& p : pages) {
        uint32_t stride = 0;
        uint64_t size = 0;
        if (qxpcx_open(p.path.c_str(), &p.file) != QXPCX_OK ||
            qxpcx_load_size(p.file, 1, QXPCX_LAYOUT_NATIVE, &stride, &size) != QXPCX_OK) {
            std::fprintf(stderr, "qxpcx_strict_load: %s cannot be opened\n", p.path.c_str());
            return 1;
        }
        p.buffer.assign(size_t(size), 1);
        qxpcx_page_info info{};
        if (qxpcx_describe(p.file, 1, &info) != QXPCX_OK ||
            !p.bitmap->allocate(info.width, info.height, info.bits_per_pixel) ||
            timedModuleLoad(p.path, *p.bitmap) < 0) {
            std::fprintf(stderr, "qxpcx_strict_load: %s cannot be loaded\n", p.path.c_str());
            return 1;
        }
    }
    for (int round = 0; round < rounds; ++round) {
        for (Page& p : pages) {
            const double strict = timedLoad(p.file, QXPCX_LAYOUT_NATIVE, p.buffer);
            const double salvage =
                timedLoad(p.file, QXPCX_LAYOUT_NATIVE | QXPCX_LOAD_SALVAGE, p.buffer);
            const double module = timedModuleLoad(p.path, *p.bitmap);
            if (strict < 0 || salvage < 0 || module < 0) {
                std::fprintf(stderr, "qxpcx_strict_load: %s: a load failed\n", p.path.c_str());
                return 1;
            }
            p.strict.push_back(strict);
            p.salvage.push_back(salvage);
            p.module.push_back(module);
        }
    }
    std::printf("%-9s %9s %9s %9s %9s  (ms, medians of %d rounds)\n", "page", "strict", "salvage",
                "module", "strict/m", rounds);
    for (Page& p : pages) {
        const double s = median(p.strict), v = median(p.salvage), m = median(p.module);
        std::printf("%-9s %9.1f %9.1f %9.1f %8.1f%%\n", p.name.c_str(), s, v, m,
                    100.0 * (s - m) / m);
        qxpcx_close(p.file);
    }
    return 0;
}
