// temp_dir.h - folders of their own for tests on real files, on POSIX systems
// and on Windows alike.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace fixtures {

// A new, empty folder under the system's temporary folder, named from
// prefix; empty on failure.
inline std::string makeTempDir(const char* prefix) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return {};
    std::random_device entropy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path dir = base / (prefix + ("-" + std::to_string(entropy())));
        if (std::filesystem::create_directory(dir, ec)) return dir.generic_string();
    }
    return {};
}

// Removes the folder and all it holds.
inline void removeTempDir(const std::string& dir) {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

// A file's bytes, whole; empty when it cannot be read.
inline std::vector<uint8_t> fileBytes(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether anything stands at the name.
inline bool exists(const std::string& name) {
    std::error_code ec;
    return std::filesystem::exists(name, ec);
}

}  // namespace fixtures
