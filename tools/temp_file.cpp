// temp_file.cpp - mkstemp beside the target, rename onto it.
#include "tools/temp_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace qxtool {

TempFile::TempFile(const std::string& target) : target_(target), path_(target + ".XXXXXX") {
    const int fd = ::mkstemp(&path_[0]);
    if (fd < 0)
        throw std::runtime_error(target +
                                 ": cannot create a file beside it: " + std::strerror(errno));
    ::close(fd);
}

TempFile::~TempFile() {
    if (!committed_) ::unlink(path_.c_str());
}

void TempFile::commit() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(path_.c_str(), 0666 & ~mask);
    if (std::rename(path_.c_str(), target_.c_str()) != 0)
        throw std::runtime_error(target_ + ": " + std::strerror(errno));
    committed_ = true;
}

}  // namespace qxtool
