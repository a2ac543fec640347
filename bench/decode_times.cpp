// decode_times.cpp - the benchmark's four 8000 x 6000 pages written as PCX
// files into a folder, and the native build's time to decode each through
// the embedding library, as the page's worker does in the browser
// (web/test/decode-times.mjs prints both side by side).
//
//     qxpcx_decode_times FOLDER [REPEATS]
//
// Prints one line per page: kind, file, and two figures in milliseconds, each
// the fastest of REPEATS loads at the page's own depth: through the embedding
// library into one caller buffer (qxpcx_load, as the page loads), and by the
// module alone into one bitmap (qxw_time_decode in wasm_timing.cpp).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/pages.h"
#include "embed/qxpcx_embed.h"

extern "C" double qxw_time_decode(const char* path, int32_t repeats);

namespace {

double fastestLoad(const std::string& path, int repeats) {
    qxpcx_file* file = nullptr;
    if (qxpcx_open(path.c_str(), &file) != QXPCX_OK) return -1;
    uint32_t stride = 0;
    uint64_t size = 0;
    double best = -1;
    if (qxpcx_load_size(file, 1, QXPCX_LAYOUT_NATIVE, &stride, &size) == QXPCX_OK) {
        std::vector<uint8_t> buffer(size);
        for (int i = 0; i < repeats; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const qxpcx_result r =
                qxpcx_load(file, 1, QXPCX_LAYOUT_NATIVE, buffer.data(), buffer.size(), 0, nullptr);
            const auto stop = std::chrono::steady_clock::now();
            if (r != QXPCX_OK) {
                best = -1;
                break;
            }
            const double ms = std::chrono::duration<double, std::milli>(stop - start).count();
            if (best < 0 || ms < best) best = ms;
        }
    }
    qxpcx_close(file);
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qxpcx_decode_times FOLDER [REPEATS]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    for (bench::Kind kind : bench::kKinds) {
        const std::string path = folder + "/" + bench::kindName(kind) + ".pcx";
        {
            const std::vector<uint8_t> file = bench::writePcx(bench::makePage(kind, 8000, 6000));
            FILE* out = std::fopen(path.c_str(), "wb");
            const bool written =
                out && std::fwrite(file.data(), 1, file.size(), out) == file.size();
            if (!out || std::fclose(out) != 0 || !written) {
                std::fprintf(stderr, "qxpcx_decode_times: %s cannot be written\n", path.c_str());
                return 1;
            }
        }
        const double load = fastestLoad(path, repeats);
        const double decode = qxw_time_decode(path.c_str(), repeats);
        if (load < 0 || decode < 0) {
            std::fprintf(stderr, "qxpcx_decode_times: %s: the load failed\n", path.c_str());
            return 1;
        }
        std::printf("%s %s %.2f %.2f\n", bench::kindName(kind), path.c_str(), load, decode);
    }
    return 0;
}
