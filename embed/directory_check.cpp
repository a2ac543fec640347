// directory_check.cpp - the directory an edit may write (directory_check.h).

// Files beyond 2 GiB in 32-bit builds too.
#define _FILE_OFFSET_BITS 64
#include "embed/directory_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dcx/directory.h"
#include "dcx/integrity.h"
#include "embed/fd.h"

namespace qxembed {

namespace {

std::string plural(uint64_t n, const char* thing) {
    return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

}  // namespace

// Pads `head` with zeros to a full block, has checkDirectory judge it against `size`, and turns
// each fault found into a phrase.
std::string directoryDamage(const std::vector<uint8_t>& head, uint64_t size) {
    uint8_t block[qx::DCX_DIRECTORY_SIZE] = {};
    // An empty head (a new file) has no bytes to copy, nor a pointer to them.
    if (!head.empty()) std::memcpy(block, head.data(), std::min<size_t>(head.size(), sizeof block));
    const qx::DcxDirectory directory(block);
    // The module's offsets are of 32 bits: a larger file is as long as they reach.
    const qx::DirectoryIntegrity dir =
        qx::checkDirectory(directory, size > UINT32_MAX ? UINT32_MAX : uint32_t(size));
    // Callers read an empty string as leave to go on, so a file that is no DCX file passes here
    // too.
    if (!dir.isDcx || dir.editable()) return {};
    std::string said;
    auto say = [&said](const std::string& phrase) {
        if (!said.empty()) said += "; ";
        said += phrase;
    };
    if (dir.terminatorMissing)
        say("the directory has no 0 word to end its list of " + plural(dir.listed, "page") +
            " before the page data");
    // `faults`, `offsets` and `sameAs` share the index i; pages are counted from 1, so i = 4 is
    // told as page 5.
    for (size_t i = 0; i < dir.faults.size(); ++i) {
        const uint32_t f = dir.faults[i];
        const std::string page =
            "page " + std::to_string(i + 1) + ": its offset " + std::to_string(dir.offsets[i]);
        // The faults are bits, each tested on its own, so one page can add several phrases.
        if (f & qx::kFaultOffsetPastEnd) say(page + " is past the end of the file");
        if (f & qx::kFaultOffsetInDirectory)
            say(page + " lies inside the directory (" + plural(dir.directoryEnd, "byte") + ")");
        if (f & qx::kFaultOffsetRepeated)
            say(page + " is page " + std::to_string(dir.sameAs[i]) + "'s too");
    }
    return said;
}

bool directoryDamageOf(const std::string& path, std::string& damage) {
    damage.clear();
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting; the S_ISREG test then
    // turns it away.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        // fstat succeeded and left no reason, and qxpcx_check_directory puts errno into its words.
        errno = EINVAL;
        return false;
    }
    std::vector<uint8_t> head(qx::DCX_DIRECTORY_SIZE);
    size_t got = 0;
    // pread may give fewer bytes than asked, so it is repeated until the block is full or the file
    // ends.
    while (got < head.size()) {
        const ssize_t n = ::pread(fd.get(), head.data() + got, head.size() - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += size_t(n);
    }
    // A 100-byte file leaves a head of 100 bytes, an empty one none.
    head.resize(got);
    damage = directoryDamage(head, uint64_t(st.st_size));
    return true;
}

}  // namespace qxembed
