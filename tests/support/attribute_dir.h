// attribute_dir.h - a folder of its own for tests whose files must keep user
// extended attributes (Linux), as the edits' journal sets one on the file.
#pragma once

#include <sys/xattr.h>
#include <unistd.h>

#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/temp_dir.h"

namespace fixtures {

// Whether files in `dir` keep user attributes; else `why` says what refused
// them.
inline bool keepsAttributes(const std::string& dir, std::string& why) {
    const std::string probe = dir + "/attribute-probe";
    std::FILE* f = std::fopen(probe.c_str(), "wb");
    if (!f) {
        why += dir + ": " + std::strerror(errno) + "; ";
        return false;
    }
    std::fclose(f);
    const bool kept = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    if (!kept) why += dir + ": " + std::strerror(errno) + "; ";
    std::remove(probe.c_str());
    return kept;
}

// `path` with its links followed, as the journal names its folder.
inline std::string resolved(const std::string& path) {
    char* absolute = ::realpath(path.c_str(), nullptr);
    const std::string r = absolute ? absolute : path;
    std::free(absolute);
    return r;
}

// A new, empty folder whose file system keeps user attributes, named with
// its links followed: under the system's temporary folder (tmpfs keeps them
// since Linux 6.6), else under the current one. Empty on failure, with `why`
// saying what refused them.
inline std::string makeAttributeDir(const char* prefix, std::string& why) {
    std::string dir = makeTempDir(prefix);
    if (!dir.empty() && keepsAttributes(dir, why)) return resolved(dir);
    removeTempDir(dir);
    std::string here = std::string(prefix) + "-XXXXXX";
    if (!::mkdtemp(&here[0])) {
        why += std::string("mkdtemp: ") + std::strerror(errno);
        return {};
    }
    ::chmod(here.c_str(), 0755);
    dir = resolved(here);
    if (keepsAttributes(dir, why)) return dir;
    removeTempDir(dir);
    return {};
}

}  // namespace fixtures
