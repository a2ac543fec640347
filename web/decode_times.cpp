// decode_times.cpp - the benchmark's four 8000 x 6000 pages written as PCX
// files into a folder, and the native build's time to decode each through the
// same calls the page's worker makes (qxw_time_load in glue.cpp), so that the
// browser's times (web/test/decode-times.mjs) have a native counterpart.
//
//     qxpcx_decode_times FOLDER [REPEATS]
//
// Prints one line per page: kind, file, milliseconds (the fastest of REPEATS).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/pages.h"

extern "C" double qxw_time_load(const char* path, int32_t page, int32_t repeats);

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
            if (!out || std::fwrite(file.data(), 1, file.size(), out) != file.size() ||
                std::fclose(out) != 0) {
                std::fprintf(stderr, "qxpcx_decode_times: %s cannot be written\n", path.c_str());
                return 1;
            }
        }
        const double ms = qxw_time_load(path.c_str(), 1, repeats);
        if (ms < 0) {
            std::fprintf(stderr, "qxpcx_decode_times: %s: load failed (%g)\n", path.c_str(), ms);
            return 1;
        }
        std::printf("%s %s %.2f\n", bench::kindName(kind), path.c_str(), ms);
    }
    return 0;
}
