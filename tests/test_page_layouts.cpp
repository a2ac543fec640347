// Pages that other writers make: rows stored without run-length coding
// (Encoding 0), one plane of 2 bits, four planes of 8 bits. What the probe
// says of them and what the loader delivers.
#include <algorithm>
#include <cstring>

#include "abi/qxpcx.h"
#include "tests/support/kernel_test.h"

using fixtures::Bytes;
using fixtures::Header;
using Trace = std::vector<std::string>;

namespace {

int32_t QX_CALL keepRow(void*, BitmapHandle* bitmap, const uint8_t* row, int32_t, int32_t, int32_t,
                        void* user) {
    auto& rows = *static_cast<std::vector<Bytes>*>(user);
    rows.emplace_back(row, row + std::max(bitmap->BytesPerLine, 0));
    return RESULT_SUCCESS;
}

class Layouts : public KernelTest {
  protected:
    BitmapHandle bitmap{};
    std::vector<Bytes> rows;

    void TearDown() override {
        krnFreeBitmap(&bitmap);
        KernelTest::TearDown();
    }
    // Loads page `page` of `file`; the kernel's calls are in kernel.trace().
    int32_t load(const Bytes& file, uint32_t readBuffer = 4096, int32_t page = 1) {
        krnFreeBitmap(&bitmap);
        bitmap = BitmapHandle{};
        bitmap.BitsPerPixel = 8;
        rows.clear();
        kernel.putFile("f", file);
        kernel.clearLog();
        FilterLoadRequest request{};
        request.FileName = "f";
        request.Bitmap = &bitmap;
        request.ReceiveRow = keepRow;
        request.UserData = &rows;
        request.PageNumber = page;
        request.ReadBufferSize = readBuffer;
        return fltLoad(&request);
    }
    // The kernel calls of the last load but its open, whose handle differs.
    Trace callsAfterOpen() const {
        const Trace t = kernel.trace();
        return t.empty() ? t : Trace(t.begin() + 1, t.end());
    }
    std::vector<PaletteEntry> palette() const { return kernel.palette(bitmap.Palette); }
    int32_t probe(const Bytes& file, FileInfo& info) {
        kernel.putFile("f", file);
        const int32_t h = kernel.openForHost("f");
        std::memset(&info, 0xEE, sizeof info);
        FilterInfoRequest req{};
        req.FileHandle = h;
        req.Info = &info;
        req.PageNumber = 1;
        const int32_t r = fltInfo(&req);
        krnCloseFile(h);
        return r;
    }
};

Bytes trailer() {
    return fixtures::trailer([](int i) { return uint32_t(i) << 16 | uint32_t(255 - i) << 8 | 9; });
}

// A trailer whose bytes are all below 0xC0.
Bytes literalTrailer() {
    return fixtures::trailer([](int i) { return uint32_t(i & 0x3F) * 0x010101; });
}

struct Kind {
    const char* what;
    int bits, planes, width;
    int32_t depth;
    Bytes stored;             // the plane-rows as stored, PlaneBytesPerLine each
    std::vector<Bytes> rows;  // what the host receives, BytesPerLine bytes each
};

// clang-format off
// Stored bytes from 0xC0 up, which run-length decoding would take for counts.
const Kind kKinds[] = {
    {"1 bit", 1, 1, 16, 1, {0xFF, 0xC3, 0x81, 0xE7}, {{0xFF, 0xC3, 0, 0}, {0x81, 0xE7, 0, 0}}},
    {"4 bits", 4, 1, 4, 4, {0xC5, 0xFE, 0x12, 0xD0}, {{0xC5, 0xFE, 0, 0}, {0x12, 0xD0, 0, 0}}},
    {"8 bits, odd plane-row", 8, 1, 3, 8, {0xC0, 0xC1, 0xFF, 7, 0xC9, 0xC2},
     {{0xC0, 0xC1, 0xFF, 0}, {7, 0xC9, 0xC2, 0}}},
    {"24 bits", 8, 3, 2, 24, {0xC1, 0xC2, 0xD1, 0xD2, 0xE1, 0xE2, 1, 2, 3, 4, 5, 6},
     {{0xC1, 0xD1, 0xE1, 0xC2, 0xD2, 0xE2, 0, 0}, {1, 3, 5, 2, 4, 6, 0, 0}}},
    {"4 planes of 1 bit", 1, 4, 8, 4, {0xC0, 0xC0, 0xC0, 0xC0, 0xFF, 0, 0, 0},
     {{0xFF, 0, 0, 0}, {0x11, 0x11, 0x11, 0x11}}},
    {"1 plane of 2 bits", 2, 1, 4, 4, {0xE4, 0x1B}, {{0x32, 0x10, 0, 0}, {0x01, 0x23, 0, 0}}},
    {"4 planes of 8 bits, alpha dropped", 8, 4, 1, 24, {0xC1, 0xC2, 0xC3, 0xC4, 5, 6, 7, 8},
     {{0xC1, 0xC2, 0xC3, 0}, {5, 6, 7, 0}}},
};
// clang-format on

Header headerOf(const Kind& k, uint8_t encoding) {
    Header h;
    h.size(k.width, 2).depth(k.bits, k.planes);
    h.stride(int(k.stored.size()) / (2 * k.planes));
    h.encoding = encoding;
    return h;
}

Bytes pageOf(const Kind& k, uint8_t encoding, const Bytes& data, const Bytes& tail = trailer()) {
    return fixtures::concat(
        {headerOf(k, encoding).bytes(), data, k.bits * k.planes == 8 ? tail : Bytes{}});
}

// Each stored plane-row coded by itself.
Bytes coded(const Kind& k) {
    const size_t stride = k.stored.size() / size_t(2 * k.planes);
    Bytes out;
    for (size_t at = 0; at < k.stored.size(); at += stride) {
        const Bytes row =
            fixtures::rle(Bytes(k.stored.begin() + long(at), k.stored.begin() + long(at + stride)));
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

TEST_F(Layouts, StoredRowsAreTakenAsTheyStand) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(load(pageOf(k, 0, k.stored)), RESULT_SUCCESS);
        EXPECT_EQ(bitmap.BitsPerPixel, k.depth);
        EXPECT_EQ(rows, k.rows);
        // The same rows run-length coded give the same picture.
        ASSERT_EQ(load(pageOf(k, 1, coded(k))), RESULT_SUCCESS);
        EXPECT_EQ(rows, k.rows);
        // Any Encoding but 0 is run-length data, even stored rows.
        for (uint8_t encoding : {1, 2, 0xFF}) {
            ASSERT_EQ(load(pageOf(k, encoding, k.stored)), RESULT_SUCCESS);
            EXPECT_NE(rows, k.rows) << int(encoding);
        }
    }
}

TEST_F(Layouts, StoredRowsCutShortOrReadInPieces) {
    // Stored bytes below 0xC0 are also literals of run-length data: the page
    // read as stored rows and as coded data must give the same kernel calls
    // and the same rows, however short the data and the read buffer are.
    // (Cut short, the rows read on into the trailer, whose bytes are below
    // 0xC0 too.)
    for (const Kind& k : kKinds) {
        Bytes literals = k.stored;
        for (uint8_t& b : literals) b &= 0x3F;
        for (size_t cut :
             {literals.size(), literals.size() - 1, literals.size() / 2, size_t{1}, size_t{0}}) {
            for (uint32_t readBuffer : {4096u, 3u, 1u, 0u}) {
                SCOPED_TRACE(std::string(k.what) + ", " + std::to_string(cut) + " bytes, buffer " +
                             std::to_string(readBuffer));
                const Bytes data(literals.begin(), literals.begin() + long(cut));
                ASSERT_EQ(load(pageOf(k, 1, data, literalTrailer()), readBuffer), RESULT_SUCCESS);
                const Trace coded = callsAfterOpen();
                const std::vector<Bytes> codedRows = rows;
                ASSERT_EQ(load(pageOf(k, 0, data, literalTrailer()), readBuffer), RESULT_SUCCESS);
                EXPECT_EQ(callsAfterOpen(), coded);
                EXPECT_EQ(rows, codedRows);
            }
        }
    }
    // Past its data a stored page gives rows of zeros.
    const Kind& eight = kKinds[2];
    ASSERT_EQ(load(pageOf(eight, 0, Bytes(eight.stored.begin(), eight.stored.begin() + 2))),
              RESULT_SUCCESS);
    EXPECT_EQ(rows, (std::vector<Bytes>{{0xC0, 0xC1, 0, 0}, {0, 0, 0, 0}}));
}

TEST_F(Layouts, TwoBitPixelsWidenedWithTheHeadersFirstFourColours) {
    // Seven pixels 0, 1, 2, 3, 3, 2, 1 in a plane-row of 2 bytes, padded.
    Header h;
    h.size(7, 1).depth(2, 1).stride(2);
    h.colour(0, 10, 20, 30).colour(1, 40, 50, 60).colour(2, 70, 80, 90).colour(3, 1, 2, 3);
    ASSERT_EQ(load(fixtures::concat({h.bytes(), fixtures::rle({0x1B, 0xE4})})), RESULT_SUCCESS);
    EXPECT_EQ(rows, (std::vector<Bytes>{{0x01, 0x23, 0x32, 0x10}}));
    ASSERT_EQ(bitmap.ColorCount, 16);
    const std::vector<PaletteEntry> p = palette();
    ASSERT_EQ(p.size(), 16u);
    const uint8_t rgb[4][3] = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {1, 2, 3}};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ((std::vector<int>{p[i].Red, p[i].Green, p[i].Blue}),
                  (std::vector<int>{rgb[i][0], rgb[i][1], rgb[i][2]}))
            << "entry " << i;
    // A plane-row wider than the bitmap's row: the widened row is cut to no
    // buffer's harm (the host reads BytesPerLine bytes).
    h.size(2, 1).stride(40);
    ASSERT_EQ(load(fixtures::concat({h.bytes(), Bytes(40, 0x1B)})), RESULT_SUCCESS);
    EXPECT_EQ(rows, (std::vector<Bytes>{{0x01, 0x23, 0x01, 0x23}}));
}

// A stored page of several planes whose rows the next listed page cuts
// short: read in pieces of any size, its rows past the cut are zeros, as at
// the end of a file, and never the next page's bytes.
TEST_F(Layouts, StoredPlanesEndAtTheNextPageInPiecesOfAnySize) {
    Header one;
    one.size(8, 1).depth(1, 1);
    const Bytes next = fixtures::concat({one.bytes(), Bytes(20, 0x77)});
    for (const Kind& k : {kKinds[3], kKinds[4], kKinds[6]}) {
        SCOPED_TRACE(k.what);
        const Bytes cut(k.stored.begin(), k.stored.end() - 3);
        ASSERT_EQ(load(pageOf(k, 0, cut)), RESULT_SUCCESS);
        const std::vector<Bytes> atFileEnd = rows;
        ASSERT_NE(atFileEnd, k.rows);
        for (const uint32_t piece : {1u, 2u, 3u, 5u, 4096u}) {
            SCOPED_TRACE(piece);
            ASSERT_EQ(load(fixtures::dcx({pageOf(k, 0, cut), next}), piece), RESULT_SUCCESS);
            EXPECT_EQ(rows, atFileEnd);
        }
    }
}

TEST_F(Layouts, OwnTrailerOfAStoredDcxPage) {
    // A stored 8-bit page followed, before the next listed page, by the bytes
    // of an unlisted one: its palette is the trailer right after its rows.
    const Kind& eight = kKinds[2];
    const Bytes own = pageOf(eight, 0, eight.stored);
    const Bytes unlisted = fixtures::concat(
        {Bytes(40, 0x55), fixtures::trailer([](int) { return uint32_t(0x010203); })});
    Header one;
    one.size(8, 1).depth(1, 1);
    const Bytes next = fixtures::concat({one.bytes(), {0xC1, 0x00}});
    const Bytes file = fixtures::dcx({fixtures::concat({own, unlisted}), next});
    ASSERT_EQ(load(file), RESULT_SUCCESS);
    EXPECT_EQ(rows, eight.rows);
    const std::vector<PaletteEntry> p = palette();
    ASSERT_EQ(p.size(), 256u);
    EXPECT_EQ((std::vector<int>{p[200].Red, p[200].Green, p[200].Blue}),
              (std::vector<int>{200, 55, 9}));
}

TEST_F(Layouts, ProbeDescribesEachKind) {
    const struct {
        const char* what;
        int bits, planes, encoding;
        int32_t bpp;
        const char* compression;
    } cases[] = {
        {"stored 8 bits", 8, 1, 0, 8, "Uncompressed"},
        {"stored 24 bits", 8, 3, 0, 24, "Uncompressed"},
        {"coded 24 bits", 8, 3, 1, 24, "Run Length"},
        {"Encoding 2", 8, 1, 2, 8, "Run Length"},
        {"1 plane of 2 bits", 2, 1, 1, 4, "Run Length"},
        {"4 planes of 8 bits, coded", 8, 4, 1, 24, "Run Length"},
        {"4 planes of 8 bits, stored", 8, 4, 0, 24, "Uncompressed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Header h;
        h.size(5, 3).depth(c.bits, c.planes).stride(6);
        h.encoding = uint8_t(c.encoding);
        h.hDpi = 204;
        h.vDpi = 196;
        FileInfo info;
        ASSERT_EQ(probe(fixtures::concat({h.bytes(), Bytes(64, 0)}), info), RESULT_SUCCESS);
        EXPECT_EQ(info.Width, 5);
        EXPECT_EQ(info.Height, 3);
        EXPECT_EQ(info.BitsPerPixel, c.bpp);
        EXPECT_EQ(info.ImageSize, uint32_t((5 * c.bpp + 31) / 32 * 4 * 3));
        EXPECT_STREQ(info.Compression, c.compression);
        EXPECT_EQ(info.XResolution, 204);
        EXPECT_EQ(info.YResolution, 196);
        EXPECT_EQ(info.PageNumber, 1u);
    }
}

}  // namespace
