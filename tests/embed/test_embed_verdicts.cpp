// The verdict of the loads that take it from their own reads (qxpcx_load,
// qxpcx_load_image) against the one decided by a scan of the file before
// the load (qxpcx_load_rows_ex): the same result, reason, damage and whole
// rows, for pages whole, cut and followed by other bytes, where their data
// end around the 64 KiB reads of the loader, in files, memory and readers
// (one that stops giving bytes before the size it declares).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "embed/qxpcx_embed.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

using fixtures::Bytes;

constexpr size_t kData = 128;              // a plain file's data follow its header
constexpr size_t kRead = size_t(1) << 16;  // the loader's read buffer

// A 1-bit page of 512 x 2048 whose rows are all literal bytes: its data are
// exactly 2 x 64 KiB, so that they end where a read of the loader ends.
Bytes literalPage() {
    Bytes out = fixtures::Header().size(512, 2048).depth(1, 1).stride(64).bytes();
    for (size_t i = 0; i < 2 * kRead; ++i) out.push_back(uint8_t((i * 7 + i / 64) % 0xC0));
    return out;
}

// A page of red, green and blue planes (`bits` 8, 3 planes) or of one 8-bit
// plane with its trailer, rows of noise with runs and high values (coded as
// a run of one), about `rows` x 3 x 300 coded bytes.
Bytes noisyPage(int planes, int rows) {
    constexpr int kWidth = 300;
    Bytes out = fixtures::Header().size(kWidth, rows).depth(8, planes).stride(kWidth).bytes();
    uint32_t seed = 12345;
    for (int y = 0; y < rows; ++y)
        for (int p = 0; p < planes; ++p) {
            Bytes row(kWidth);
            for (int x = 0; x < kWidth; ++x) {
                seed = seed * 1103515245u + 12345u;
                row[size_t(x)] = (x / 20) % 3 == 0 ? uint8_t(y) : uint8_t(seed >> 16);
            }
            const Bytes coded = fixtures::rle(row);
            out.insert(out.end(), coded.begin(), coded.end());
        }
    if (planes == 1) {
        const Bytes t = fixtures::trailer([](int i) { return uint32_t(i) * 0x010203u; });
        out.insert(out.end(), t.begin(), t.end());
    }
    return out;
}

// The page with its data cut to `keep` bytes (the trailer, if any, kept
// after them), or followed by `extra` bytes of 0xC5.
Bytes cut(const Bytes& page, size_t keep, size_t trailer = 0) {
    Bytes out(page.begin(), page.begin() + long(kData + keep));
    out.insert(out.end(), page.end() - long(trailer), page.end());
    return out;
}
Bytes followed(const Bytes& page, size_t extra) {
    Bytes out = page;
    out.insert(out.end(), extra, 0xC5);
    return out;
}

struct Memory {
    const Bytes* bytes;
    size_t ends;  // where the reader gives nothing more
};
// A reader that gives at most 1000 bytes a call.
int64_t readPieces(void* user, uint64_t offset, void* buffer, size_t count) {
    const Memory& m = *static_cast<Memory*>(user);
    const Bytes& b = *m.bytes;
    if (offset >= m.ends) return 0;
    size_t n = std::min<size_t>({count, m.ends - size_t(offset), 1000});
    std::memcpy(buffer, b.data() + offset, n);
    return int64_t(n);
}

int countRow(void*, uint32_t, const uint8_t*, uint32_t) {
    return 0;
}

// What the loads say of page `page`.
struct Said {
    qxpcx_result strict = 0;
    std::string reason;  // when the strict load failed
    qxpcx_result salvaged = 0;
    uint32_t damaged = 0, rowsWhole = 0;
};

std::string reasonNow() {
    const char* r = qxpcx_edit_reason();
    return r ? r : "";
}

// The verdict decided before the load, by a scan of the file.
Said beforeTheLoad(qxpcx_file* file, uint32_t page) {
    Said s;
    s.strict = qxpcx_load_rows_ex(file, page, 0, countRow, nullptr, nullptr);
    if (s.strict != QXPCX_OK) s.reason = reasonNow();
    qxpcx_image image{};
    s.salvaged = qxpcx_load_rows_ex(file, page, QXPCX_LOAD_SALVAGE, countRow, nullptr, &image);
    s.damaged = image.damaged;
    s.rowsWhole = image.rows_whole;
    return s;
}

// The verdicts of qxpcx_load into a buffer of `room` bytes (0: the page's
// size) and of qxpcx_load_image.
std::vector<Said> fromTheLoad(qxpcx_file* file, uint32_t page, size_t room) {
    std::vector<Said> out;
    uint32_t stride = 0;
    uint64_t size = 0;
    qxpcx_load_size(file, page, QXPCX_LAYOUT_NATIVE | QXPCX_LOAD_SALVAGE, &stride, &size);
    // (A page the size refuses is given a byte, so that the load says why.)
    std::vector<uint8_t> buffer(room ? room : std::max<size_t>(1, size_t(size)));
    for (const bool image : {false, true}) {
        Said s;
        qxpcx_image got{};
        qxpcx_image* made = nullptr;
        s.strict = image ? qxpcx_load_image(file, page, QXPCX_LAYOUT_NATIVE, &made)
                         : qxpcx_load(file, page, QXPCX_LAYOUT_NATIVE, buffer.data(), buffer.size(),
                                      0, &got);
        if (s.strict != QXPCX_OK) {
            s.reason = reasonNow();
            EXPECT_EQ(made, nullptr);
        }
        qxpcx_image_free(made);
        made = nullptr;
        got = qxpcx_image{};
        const uint32_t salvage = QXPCX_LAYOUT_NATIVE | QXPCX_LOAD_SALVAGE;
        s.salvaged = image ? qxpcx_load_image(file, page, salvage, &made)
                           : qxpcx_load(file, page, salvage, buffer.data(), buffer.size(), 0, &got);
        if (made) got = *made;
        s.damaged = got.damaged;
        s.rowsWhole = got.rows_whole;
        qxpcx_image_free(made);
        out.push_back(s);
    }
    return out;
}

TEST(LoadVerdicts, TheLoadsOwnReadsGiveTheVerdictOfTheScan) {
    const std::string dir = fixtures::makeTempDir("qxpcx-verdicts");
    ASSERT_FALSE(dir.empty());
    const Bytes literal = literalPage();
    const Bytes photo = noisyPage(3, 200);  // about 155 KB of data
    const Bytes grey = noisyPage(1, 600);   // with its trailer
    const size_t photoData = photo.size() - kData, greyData = grey.size() - kData - 769;
    ASSERT_GT(photoData, 2 * kRead);
    ASSERT_GT(greyData, 2 * kRead);

    struct Case {
        const char* what;
        Bytes file;
        uint32_t page;
        bool whole;
    };
    const std::vector<Case> cases = {
        // Data that end where a read ends: the last read is not short.
        {"literal, whole", literal, 1, true},
        {"literal, one byte short", cut(literal, 2 * kRead - 1), 1, false},
        {"literal, cut at a read's end", cut(literal, kRead), 1, false},
        {"literal, the last read half a buffer", cut(literal, kRead + kRead / 2), 1, false},
        {"literal, other bytes after", followed(literal, kRead + 10), 1, true},
        {"literal, header only", cut(literal, 0), 1, false},
        {"photo, whole", photo, 1, true},
        {"photo, one byte short", cut(photo, photoData - 1), 1, false},
        {"photo, two bytes short", cut(photo, photoData - 2), 1, false},
        {"photo, cut at a read's end", cut(photo, 2 * kRead), 1, false},
        {"photo, the last read half a buffer", cut(photo, kRead + kRead / 2), 1, false},
        {"photo, a few bytes after", followed(photo, 3), 1, true},
        {"grey with trailer, whole", grey, 1, true},
        {"grey, one byte short", cut(grey, greyData - 1, 769), 1, false},
        {"grey, cut at a read's end", cut(grey, kRead, 769), 1, false},
        {"grey, no trailer", cut(grey, greyData), 1, false},
        // A DCX file's first page ends where the next begins; its last at
        // the file's end.
        {"dcx, whole first page", fixtures::dcx({photo, literal}), 1, true},
        {"dcx, cut first page", fixtures::dcx({cut(photo, photoData - 1), literal}), 1, false},
        {"dcx, whole last page", fixtures::dcx({literal, photo}), 2, true},
        {"dcx, cut last page", fixtures::dcx({literal, cut(photo, photoData - 5)}), 2, false},
        {"dcx, last page one byte short", fixtures::dcx({photo, cut(literal, 2 * kRead - 1)}), 2,
         false},
    };
    for (const Case& c : cases) {
        const std::string path = dir + "/page.dcx";
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(c.file.data()), std::streamsize(c.file.size()));
        Memory memory{&c.file, c.file.size()};
        // A reader that gives nothing past half of the size it declares.
        Memory half{&c.file, c.file.size() / 2};
        for (const char* source : {"file", "memory", "reader", "reader stopping at half"}) {
            const std::string what = std::string(c.what) + " (" + source + ")";
            const bool halved = std::strlen(source) > 6;
            if (halved && c.file.size() < kRead) continue;  // no header in its half
            qxpcx_file* file = nullptr;
            const qxpcx_result opened =
                source[0] == 'f' ? qxpcx_open(path.c_str(), &file)
                : source[0] == 'm'
                    ? qxpcx_open_memory(c.file.data(), c.file.size(), &file)
                    : qxpcx_open_reader(readPieces, halved ? &half : &memory, c.file.size(), &file);
            ASSERT_EQ(opened, QXPCX_OK) << what;
            const Said want = beforeTheLoad(file, c.page);
            if (halved) {
                // Cut short, or its header past what the reader gives.
                EXPECT_NE(want.strict, QXPCX_OK) << what;
            } else {
                EXPECT_EQ(want.strict, c.whole ? QXPCX_OK : QXPCX_E_DAMAGED) << what;
                EXPECT_EQ(want.damaged, c.whole ? 0u : 1u) << what;
            }
            // A buffer that holds the page, and one that holds nothing: the
            // load then goes through a bitmap of its own.
            for (const size_t room : {size_t(0), size_t(1)}) {
                const std::vector<Said> said = fromTheLoad(file, c.page, room);
                for (size_t i = 0; i < said.size(); ++i) {
                    const std::string how =
                        what + (i ? " load_image" : " load") + (room ? " into 1 byte" : "");
                    const Said& s = said[i];
                    if (room) {
                        // The damage is refused first, as before any load.
                        if (i) continue;  // load_image takes no buffer
                        EXPECT_EQ(s.strict, want.strict == QXPCX_OK ? QXPCX_E_BUFFER : want.strict)
                            << how;
                        if (want.strict != QXPCX_OK) {
                            EXPECT_EQ(s.reason, want.reason) << how;
                        }
                        continue;
                    }
                    EXPECT_EQ(s.strict, want.strict) << how;
                    EXPECT_EQ(s.reason, want.reason) << how;
                    EXPECT_EQ(s.salvaged, want.salvaged) << how;
                    EXPECT_EQ(s.damaged, want.damaged) << how;
                    EXPECT_EQ(s.rowsWhole, want.rowsWhole) << how;
                }
            }
            qxpcx_close(file);
        }
    }
    fixtures::removeTempDir(dir);
}

// A read that fails once, wherever it falls in a load, fails the call with
// QXPCX_E_IO and, in the load, the system's words, with no image:
// the load is not tried again over it (where a load straight into the
// pixels that failed so was followed by one through a bitmap, which
// succeeded, and the call gave an image with its QXPCX_E_IO).
TEST(LoadVerdicts, AReadThatFailsOnceFailsTheLoad) {
    const Bytes photo = noisyPage(3, 200);
    struct Once {
        const Bytes* bytes;
        uint64_t at = 0;
        bool armed = false;
        static int64_t read(void* user, uint64_t offset, void* buffer, size_t count) {
            Once& o = *static_cast<Once*>(user);
            if (o.armed && offset <= o.at && o.at < offset + count) {
                o.armed = false;
                return -EIO;
            }
            const size_t n = std::min<size_t>(count, o.bytes->size() - size_t(offset));
            std::memcpy(buffer, o.bytes->data() + offset, n);
            return int64_t(n);
        }
    };
    for (const uint64_t at : {uint64_t{0}, uint64_t{kData + 10}, uint64_t{kData + kRead + 5},
                              uint64_t(photo.size() - 10)}) {
        Once once{&photo};
        qxpcx_file* file = nullptr;
        ASSERT_EQ(qxpcx_open_reader(Once::read, &once, photo.size(), &file), QXPCX_OK);
        std::vector<uint8_t> buffer(size_t(300) * 3 * 200);
        for (const uint32_t flags : {0u, uint32_t{QXPCX_LOAD_SALVAGE}}) {
            const std::string what =
                "failing at " + std::to_string(at) + " flags " + std::to_string(flags);
            once.at = at;
            once.armed = true;
            qxpcx_image* image = nullptr;
            EXPECT_EQ(qxpcx_load_image(file, 1, QXPCX_LAYOUT_RGB8 | flags, &image), QXPCX_E_IO)
                << what;
            EXPECT_EQ(image, nullptr) << what;
            qxpcx_image_free(image);
            EXPECT_EQ(qxpcx_io_error(), EIO) << what;
            // A failure that only the load meets says so (the probe's,
            // among the file's first bytes, has its result alone).
            if (at > kRead) {
                EXPECT_EQ(reasonNow(), "memory: page 1: Input/output error") << what;
            }
            once.armed = true;
            EXPECT_EQ(qxpcx_load(file, 1, QXPCX_LAYOUT_RGB8 | flags, buffer.data(), buffer.size(),
                                 0, nullptr),
                      QXPCX_E_IO)
                << what;
            if (at > kRead) {
                EXPECT_EQ(reasonNow(), "memory: page 1: Input/output error") << what;
            }
            // Nothing fails: the page loads.
            EXPECT_EQ(qxpcx_load(file, 1, QXPCX_LAYOUT_RGB8 | flags, buffer.data(), buffer.size(),
                                 0, nullptr),
                      QXPCX_OK)
                << what;
        }
        qxpcx_close(file);
    }
}

}  // namespace

namespace {

// A reader of a file whose reads that begin at or past `ends` give nothing
// (always, or once when `once`), while one that begins before it gives
// everything asked: a reader that stops early, or falters once.
struct Faltering {
    const Bytes* bytes;
    uint64_t ends;
    bool once = false;
    int skip = 0;  // reads past `ends` given in full before the one that falters
    bool spent = false;
    static int64_t read(void* user, uint64_t offset, void* buffer, size_t count) {
        Faltering& f = *static_cast<Faltering*>(user);
        if (offset >= f.ends && f.skip > 0) {
            --f.skip;
        } else if (offset >= f.ends && !(f.once && f.spent)) {
            f.spent = true;
            return 0;
        }
        const size_t n = std::min<size_t>(count, f.bytes->size() - size_t(offset));
        std::memcpy(buffer, f.bytes->data() + offset, n);
        return int64_t(n);
    }
};

// A DCX file of two small pages after a directory of 24 bytes, so that the
// directory's read of 4100 bytes brings the first page's data too: what
// that read scanned says nothing of what the decoder's own read gave.
TEST(LoadVerdicts, AReadThatGivesNothingBeforeTheEndGivesNoWholePage) {
    Bytes page = fixtures::Header().size(40, 20).depth(1, 1).stride(6).bytes();
    for (int y = 0; y < 20; ++y) {
        const Bytes coded = fixtures::rle(Bytes{0xFF, uint8_t(y), 0x00, 0x3C, uint8_t(y * 9), 0});
        page.insert(page.end(), coded.begin(), coded.end());
    }
    const Bytes file = fixtures::dcx({page, page}, 24);
    const uint64_t data = 24 + kData;
    Bytes whole(6 * 20);
    {
        qxpcx_file* f = nullptr;
        ASSERT_EQ(qxpcx_open_memory(file.data(), file.size(), &f), QXPCX_OK);
        ASSERT_EQ(qxpcx_load(f, 1, QXPCX_LAYOUT_NATIVE, whole.data(), whole.size(), 0, nullptr),
                  QXPCX_OK);
        qxpcx_close(f);
    }
    // Stopping at the data: every load finds the page cut there, as the
    // scan before a load does.
    {
        Faltering stops{&file, data};
        qxpcx_file* f = nullptr;
        ASSERT_EQ(qxpcx_open_reader(Faltering::read, &stops, file.size(), &f), QXPCX_OK);
        const Said want = beforeTheLoad(f, 1);
        EXPECT_EQ(want.strict, QXPCX_E_DAMAGED);
        EXPECT_EQ(want.damaged, 1u);
        for (const Said& s : fromTheLoad(f, 1, 0)) {
            EXPECT_EQ(s.strict, want.strict);
            EXPECT_EQ(s.reason, want.reason);
            EXPECT_EQ(s.salvaged, want.salvaged);
            EXPECT_EQ(s.damaged, want.damaged);
            EXPECT_EQ(s.rowsWhole, want.rowsWhole);
        }
        qxpcx_close(f);
    }
    // Giving nothing once, to the decoder's first read: the load fails as
    // a failed read, or gives the page's own rows; never others as whole.
    for (const uint32_t flags : {0u, uint32_t{QXPCX_LOAD_SALVAGE}})
        for (const bool image : {false, true}) {
            Faltering once{&file, data, true};
            qxpcx_file* f = nullptr;
            ASSERT_EQ(qxpcx_open_reader(Faltering::read, &once, file.size(), &f), QXPCX_OK);
            Bytes got(whole.size());
            qxpcx_image* made = nullptr;
            const qxpcx_result r = image
                                       ? qxpcx_load_image(f, 1, QXPCX_LAYOUT_NATIVE | flags, &made)
                                       : qxpcx_load(f, 1, QXPCX_LAYOUT_NATIVE | flags, got.data(),
                                                    got.size(), 0, nullptr);
            if (made) std::memcpy(got.data(), made->pixels, got.size());
            qxpcx_image_free(made);
            EXPECT_TRUE(once.spent);
            if (r == QXPCX_OK) {
                EXPECT_EQ(got, whole) << "flags " << flags << " image " << image;
            } else {
                EXPECT_EQ(r, QXPCX_E_IO) << "flags " << flags << " image " << image;
            }
            qxpcx_close(f);
        }
    // The same of a load row by row, whose check of the page reads the data
    // first, in full: the rows were handed over, and the call fails.
    for (const uint32_t flags : {0u, uint32_t{QXPCX_LOAD_SALVAGE}}) {
        Faltering once{&file, data, true, 1};
        qxpcx_file* f = nullptr;
        ASSERT_EQ(qxpcx_open_reader(Faltering::read, &once, file.size(), &f), QXPCX_OK);
        EXPECT_EQ(qxpcx_load_rows_ex(f, 1, flags, countRow, nullptr, nullptr), QXPCX_E_IO)
            << "flags " << flags;
        EXPECT_TRUE(once.spent);
        EXPECT_EQ(reasonNow(), "memory: page 1: Input/output error");
        qxpcx_close(f);
    }
}

}  // namespace
