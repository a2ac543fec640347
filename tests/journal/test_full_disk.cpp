// Saves into a full file system: a small tmpfs (mounting it needs root; the
// tests are skipped otherwise), filled to every level from no free block up
// to the room the save needs. A failed save must leave the file's bytes as
// they were and the kernel must name the reason.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "abi/qxpcx.h"
#include "embed/journal.h"
#include "platform/host/bitmap.h"
#include "platform/host/convert.h"
#include "platform/kernel/last_error.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

using fixtures::Bytes;

namespace {

constexpr long kBlock = 4096;

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    out.flush();
    return bool(out);
}

// A plain 8-bit PCX file of about `size` bytes whose rows do not compress.
Bytes plainPcx(int width, int height) {
    const int stride = (width + 1) & ~1;
    fixtures::Header h;
    h.size(width, height).depth(8, 1).stride(stride);
    Bytes raw;
    for (int i = 0; i < stride * height; ++i) raw.push_back(uint8_t((i * 7 + i / 13) % 191));
    return fixtures::concat({h.bytes(), fixtures::rle(raw),
                             fixtures::trailer([](int i) { return uint32_t(i * 65793); })});
}

class FullDisk : public ::testing::Test {
  protected:
    std::string dir, mnt;
    bool mounted = false;

    void SetUp() override {
        dir = fixtures::makeTempDir("qxpcx-full");
        ASSERT_FALSE(dir.empty());
        mnt = dir + "/mnt";
        ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
        if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0)
            GTEST_SKIP() << "no tmpfs to fill (mount: " << std::strerror(errno) << ")";
        mounted = true;
    }
    void TearDown() override {
        if (mounted) ::umount(mnt.c_str());
        fixtures::removeTempDir(dir);
    }

    // Fills the file system, then frees `blocks` blocks of the filler.
    void fill(long blocks) {
        const std::string filler = mnt + "/filler";
        std::FILE* f = std::fopen(filler.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::vector<char> chunk(kBlock, 'x');
        std::setvbuf(f, nullptr, _IONBF, 0);
        while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size()) {
        }
        std::fclose(f);
        struct stat st;
        ASSERT_EQ(::stat(filler.c_str(), &st), 0);
        const long keep = long(st.st_size) / kBlock - blocks;
        ASSERT_GE(keep, 0) << "the file system cannot be filled that far";
        ASSERT_EQ(::truncate(filler.c_str(), off_t(keep) * kBlock), 0);
    }

    // Saves a page into `before` as a plain file at every fill level.
    void growInto(const Bytes& before);

    int32_t append(const std::string& file) {
        host::HostBitmap bitmap;
        EXPECT_TRUE(bitmap.allocate(40, 30, 24));
        for (int y = 0; y < 30; ++y) {
            uint8_t* row = host::storedRow(bitmap.record(), y);
            for (int x = 0; x < 120; ++x) row[x] = uint8_t(x * 3 + y * 11);
        }
        FilterSaveRequest request{};
        request.FileName = file.c_str();
        request.Bitmap = bitmap.handle();
        request.BitsPerPixel = 24;
        request.SaveFlags = SAVEFLAG_APPEND_PAGE;
        host::hostSetSaveCallbacks(request);
        return fltSave(&request);
    }
};

// A plain PCX file becomes a DCX file: the growth moves every byte up. At
// every fill level where the save fails, either nothing has moved (the
// growth found no room: the old bytes stand where they were, then the part
// of the extension's zeros that was written), or the growth was whole and
// only the new page found no room: the old page then stands, intact, as
// page 1 at 4100. Never a page half moved.
TEST_F(FullDisk, AGrowthThatFindsNoRoomMovesNothing) {
    // The extension's 4100 bytes reach two blocks past the file's last one
    // when it ends at most 3 bytes short of a block's end, or on one: then a
    // single free block holds the extension's end but not its middle.
    std::vector<Bytes> sources;
    for (size_t r : {size_t(0), size_t(kBlock - 3)}) {
        // Bytes between the rows and the trailer, which no reader looks at,
        // bring the file to the length wanted.
        Bytes pcx = plainPcx(211, 200);
        const size_t pad = (r + kBlock - pcx.size() % kBlock) % kBlock;
        pcx.insert(pcx.end() - 769, pad, uint8_t(0));
        ASSERT_EQ(pcx.size() % kBlock, r);
        sources.push_back(pcx);
    }
    for (const Bytes& before : sources) {
        SCOPED_TRACE(std::to_string(before.size()) + " bytes");
        growInto(before);
    }
}

void FullDisk::growInto(const Bytes& before) {
    const std::string file = mnt + "/a.pcx";
    int unmoved = 0, moved = 0;
    for (long free = 0;; ++free) {
        SCOPED_TRACE("free blocks: " + std::to_string(free));
        std::remove((mnt + "/filler").c_str());
        ASSERT_TRUE(writeFile(file, before));
        fill(free);
        krnClearLastError();
        const int32_t r = append(file);
        if (r == RESULT_SUCCESS) break;
        EXPECT_EQ(r, RESULT_WRITE_FAILED);
        EXPECT_EQ(krnLastError(), ENOSPC);
        const Bytes now = readFile(file);
        ASSERT_GE(now.size(), before.size());
        if (fixtures::get32(now, 0) != 0x3ADE68B1u) {
            ++unmoved;
            EXPECT_TRUE(std::equal(before.begin(), before.end(), now.begin()))
                << "the original bytes changed";
            EXPECT_TRUE(std::all_of(now.begin() + long(before.size()), now.end(),
                                    [](uint8_t b) { return b == 0; }));
        } else {
            ++moved;
            EXPECT_EQ(fixtures::get32(now, 4), 4100u);
            ASSERT_GE(now.size(), 4100 + before.size());
            EXPECT_TRUE(std::equal(before.begin(), before.end(), now.begin() + 4100))
                << "the old page changed";
        }
        ASSERT_LT(free, 64);
    }
    // Both kinds of failure were met.
    EXPECT_GT(unmoved, 0);
    EXPECT_GT(moved, 0);
}

// The same fill levels through the journal: after every failure the file is
// byte for byte what it was, length included.
TEST_F(FullDisk, AJournaledEditLeavesTheFileAsItWas) {
    const Bytes pcx = plainPcx(211, 120);
    const Bytes dcx = fixtures::dcx({pcx, pcx});
    struct Row {
        const char* what;
        Bytes before;
    } rows[] = {{"growth of a plain file", pcx}, {"append to a DCX file", dcx}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string file = mnt + "/b.dcx";
        int failures = 0;
        for (long free = 0;; ++free) {
            SCOPED_TRACE("free blocks: " + std::to_string(free));
            std::remove((mnt + "/filler").c_str());
            ASSERT_TRUE(writeFile(file, row.before));
            fill(free);
            krnClearLastError();
            int error = 0;
            bool saved = false;
            try {
                qxembed::JournaledEdit edit(file, qxembed::EditKind::Append, 0, 1, true, nullptr);
                if (append(edit.target()) == RESULT_SUCCESS) {
                    edit.commit();
                    saved = true;
                } else {
                    error = krnLastError();
                    edit.rollback();
                }
            } catch (const qxembed::JournalError& e) {
                error = e.error;
            }
            if (saved) break;
            ++failures;
            EXPECT_EQ(error, ENOSPC);
            EXPECT_EQ(readFile(file), row.before);
            struct stat st;
            EXPECT_NE(::stat(qxembed::journalName(file).c_str(), &st), 0) << "a journal is left";
            ASSERT_LT(free, 64);
        }
        EXPECT_GT(failures, 0);
    }
}

}  // namespace
