// fltLoad: page kinds, palettes, rows, results and the clean-up on every path.
#include <algorithm>
#include <cstring>

#include "abi/qxpcx.h"
#include "platform/host/bitmap.h"
#include "tests/support/kernel_test.h"
#include "tests/support/test_host.h"

using fixtures::Bytes;
using fixtures::Header;
using testkernel::Fault;
using testkernel::Op;
using Trace = std::vector<std::string>;

namespace {

// What the host was handed for one row: BytesPerLine bytes of it, as a host
// that copies rows reads them.
struct Received {
    int32_t flags, index, count;
    Bytes row;
    void* context;
};

struct Capture {
    std::vector<Received> rows;
    int32_t refuseAt = -1;  // the row index answered with refuseWith
    int32_t refuseWith = 0;
};

int32_t QX_CALL captureRow(void* context, BitmapHandle* bitmap, const uint8_t* row, int32_t flags,
                           int32_t index, int32_t count, void* user) {
    Capture& c = *static_cast<Capture*>(user);
    const size_t n = size_t(std::max(bitmap->BytesPerLine, 0));
    c.rows.push_back({flags, index, count, Bytes(row, row + n), context});
    return index == c.refuseAt ? c.refuseWith : RESULT_SUCCESS;
}

Bytes pcx(const Header& h, const Bytes& data, const Bytes& tail = {}) {
    return fixtures::concat({h.bytes(), data, tail});
}

Bytes greyTrailer() {
    return fixtures::trailer([](int i) { return uint32_t(255 - i) << 16 | uint32_t(i) << 8 | 7; });
}

class Load : public KernelTest {
  protected:
    BitmapHandle bitmap{};
    Capture capture;
    FilterLoadRequest request{};
    int hostContext = 0;

    void SetUp() override {
        KernelTest::SetUp();
        bitmap.BitsPerPixel = 8;
        bitmap.Palette = 0xBADu;
        request.FileName = "f";
        request.Bitmap = &bitmap;
        request.ReceiveRow = captureRow;
        request.UserData = &capture;
        request.HostContext = &hostContext;
        request.PageNumber = 1;
        request.ReadBufferSize = 4096;
    }
    // The storage a load handed to this record is the host's: give it back,
    // so that no later test's kernel refers to this record.
    void TearDown() override {
        krnFreeBitmap(&bitmap);
        KernelTest::TearDown();
    }
    int32_t load(const Bytes& file) {
        kernel.putFile("f", file);
        return load();
    }
    int32_t load() {
        capture.rows.clear();
        kernel.clearLog();
        return fltLoad(&request);
    }
    std::vector<Bytes> rows() const {
        std::vector<Bytes> out;
        for (const Received& r : capture.rows) out.push_back(r.row);
        return out;
    }
    std::vector<PaletteEntry> palette() const { return kernel.palette(bitmap.Palette); }
    Trace tail(size_t n) const {
        const Trace t = kernel.trace();
        return Trace(t.end() - std::min(n, t.size()), t.end());
    }
};

struct Kind {
    const char* what;
    int bits, planes, width;
    Bytes data;
    int32_t depth, colours;
    std::vector<Bytes> rows;  // BytesPerLine bytes each
};

// Every page kind, each row stated; the rows are as wide as the kernel's
// BytesPerLine for the depth, and what the page does not fill is 0.
TEST_F(Load, PageKinds) {
    // clang-format off
    const Kind kinds[] = {
        {"1 plane of 1 bit", 1, 1, 16, {0xAA, 0x55}, 1, 2, {{0xAA, 0x55, 0, 0}}},
        {"1 plane of 4 bits", 4, 1, 4, {0x12, 0x34}, 4, 16, {{0x12, 0x34, 0, 0}}},
        {"1 plane of 2 bits, widened to 4", 2, 1, 8, {0xA4, 0x1B}, 4, 16, {{0x22, 0x10, 0x01, 0x23}}},
        {"1 plane of 8 bits", 8, 1, 4, {0xC3, 7, 9}, 8, 256, {{7, 7, 7, 9}}},
        {"1 plane of 16 bits", 16, 1, 1, {1, 2}, 24, 0, {{1, 2, 0, 0}}},
        {"3 planes of 1 bit", 1, 3, 8, {0x80, 0x00, 0x80}, 4, 16, {{0x50, 0, 0, 0}}},
        {"4 planes of 1 bit", 1, 4, 8, {1, 1, 1, 1}, 4, 16, {{0, 0, 0, 0x0F}}},
        {"3 planes of 8 bits", 8, 3, 2, {10, 20, 30, 40, 50, 60}, 24, 0,
         {{10, 30, 50, 20, 40, 60, 0, 0}}},
        {"4 planes of 2 bits: interleaved into an 8-bit row", 2, 4, 4, {1, 2, 3, 4}, 8, 256,
         {{1, 2, 3, 0}}},
        {"2 planes of 1 bit: pixels 0 to 3", 1, 2, 8, {0x80, 0x40}, 4, 16, {{0x12, 0, 0, 0}}},
        {"2 planes of 2 bits: planes 2 and 3 read as 0", 2, 2, 4, {0xC1, 0xFF, 0x00}, 4, 16,
         {{0x11, 0x11, 0x11, 0x11}}},
        {"2 planes of 8 bits: plane 2 reads as 0", 8, 2, 2, {1, 2, 3, 4}, 24, 0,
         {{1, 3, 0, 2, 4, 0, 0, 0}}},
        {"a run across planes and scanlines", 8, 3, 2, {0xC7, 5, 1, 2, 3, 4, 5}, 24, 0,
         {{5, 5, 5, 5, 5, 5, 0, 0}, {5, 2, 4, 1, 3, 5, 0, 0}}},
        {"single-plane data ending early: zeros", 8, 1, 4, {1, 2, 3, 4, 5}, 8, 256,
         {{1, 2, 3, 4}, {5, 0, 0, 0}, {0, 0, 0, 0}}},
        {"planar data ending early: the last row's bytes stay", 8, 3, 2,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 24, 0,
         {{1, 3, 5, 2, 4, 6, 0, 0}, {7, 9, 11, 2, 4, 6, 0, 0}, {7, 9, 11, 2, 4, 6, 0, 0}}},
        {"planar data ending before any row", 8, 3, 2, {}, 24, 0, {Bytes(8, 0)}},
    };
    // clang-format on
    for (const Kind& k : kinds) {
        Header h;
        h.size(k.width, int(k.rows.size())).depth(k.bits, k.planes);
        h.stride(std::max(1, (k.width * k.bits + 7) / 8));
        bitmap = BitmapHandle{};
        bitmap.BitsPerPixel = 1;
        ASSERT_EQ(load(pcx(h, k.data)), RESULT_SUCCESS) << k.what;
        EXPECT_EQ(bitmap.BitsPerPixel, k.depth) << k.what;
        EXPECT_EQ(bitmap.ColorCount, k.colours) << k.what;
        EXPECT_EQ(rows(), k.rows) << k.what;
        EXPECT_EQ(kernel.count(Op::CreatePalette), k.colours ? 1u : 0u) << k.what;
    }
}

TEST_F(Load, RowFlagsIndicesAndArguments) {
    for (int height : {1, 3}) {
        Header h;
        h.size(4, height).depth(8, 1).stride(4);
        ASSERT_EQ(load(pcx(h, {})), RESULT_SUCCESS);
        std::vector<int32_t> flags, indices;
        for (const Received& r : capture.rows) {
            flags.push_back(r.flags);
            indices.push_back(r.index);
            EXPECT_EQ(r.count, 1);
            EXPECT_EQ(r.context, &hostContext);
        }
        using Ints = std::vector<int32_t>;
        EXPECT_EQ(flags, height == 1 ? Ints{15} : Ints({7, 3, 11}));
        EXPECT_EQ(indices, height == 1 ? Ints{0} : Ints({0, 1, 2}));
    }
}

TEST_F(Load, NoRowsForAnEmptyWindow) {
    Header h;
    h.yMin = 5;
    h.yMax = 4;  // height 0
    EXPECT_EQ(load(pcx(h, {1, 2})), RESULT_SUCCESS);
    EXPECT_TRUE(capture.rows.empty());
    EXPECT_EQ(tail(1), Trace{"close"});
}

TEST_F(Load, RefusedRowEndsTheLoadAndKeepsTheBitmap) {
    Header h;
    h.size(4, 5).depth(8, 1).stride(4);
    for (int32_t answer : {0, -100, 2}) {
        capture.refuseAt = 2;
        capture.refuseWith = answer;
        EXPECT_EQ(load(pcx(h, {}, greyTrailer())), answer);
        EXPECT_EQ(capture.rows.size(), 3u);
        EXPECT_EQ(kernel.count(Op::FreeBitmap), 0u);
        EXPECT_NE(bitmap.Storage, nullptr);
        EXPECT_EQ(bitmap.ColorCount, 256);
        EXPECT_EQ(tail(3), (Trace{"free", "free", "close"}));
    }
}

// The calls of a whole load, in order: locate, header, bitmap, trailer,
// palette, buffers, data; then the read buffer, the row buffer, the file.
TEST_F(Load, KernelCallsInOrder) {
    Header h;
    h.size(3, 2).depth(8, 1).stride(4);
    const Bytes file = pcx(h, {0xC8, 1}, greyTrailer());
    ASSERT_EQ(file.size(), 128u + 2 + 769);
    ASSERT_EQ(load(file), RESULT_SUCCESS);
    EXPECT_EQ(kernel.trace(), (Trace{"open(f,32768,256)=3",
                                     "alloc(4100)=1",
                                     "seek(0,0)=0",
                                     "read(4100)=899",
                                     "seek(0,2)=899",
                                     "free",
                                     "seek(0,0)=0",
                                     "read(128)=128",
                                     "allocbitmap(3,2)",
                                     "seek(130,0)=130",
                                     "read(1)=1",
                                     "read(768)=768",
                                     "seek(128,0)=128",
                                     "palette(256)",
                                     "alloc(24)=1",
                                     "alloc(4096)=1",
                                     "read(4096)=771",
                                     "free",
                                     "free",
                                     "close"}));
    EXPECT_EQ(rows(), (std::vector<Bytes>{{1, 1, 1, 1}, {1, 1, 1, 1}}));
}

TEST_F(Load, MultiPlaneBuffersAndReleaseOrder) {
    Header h;
    h.size(8, 1).depth(1, 3).stride(1);
    ASSERT_EQ(load(pcx(h, {0xFF, 0xFF, 0xFF})), RESULT_SUCCESS);
    const Trace t = kernel.trace();
    // Decode buffer 3 x 1 + 8; packed-row buffer 3 x 1 + 20 + 1 for three 1-bit planes.
    EXPECT_EQ(Trace(t.begin() + 10, t.begin() + 13),
              (Trace{"alloc(11)=1", "alloc(24)=1", "alloc(4096)=1"}));
    EXPECT_EQ(tail(4), (Trace{"free", "free", "free", "close"}));
    EXPECT_EQ(rows(), std::vector<Bytes>{Bytes(4, 0x77)});
}

// Past the end of the data every plane-row still makes its one empty refill.
TEST_F(Load, EveryPlaneRowAfterTheEndRefills) {
    for (int planes : {1, 3}) {
        Header h;
        h.size(2, 4).depth(8, planes).stride(2);
        ASSERT_EQ(load(pcx(h, {1, 2, 3})), RESULT_SUCCESS);
        const Trace t = kernel.trace();
        EXPECT_EQ(std::count(t.begin(), t.end(), "read(4096)=3"), 1) << planes;
        EXPECT_EQ(std::count(t.begin(), t.end(), "read(3)=0"), 1) << planes;
        EXPECT_EQ(std::count(t.begin(), t.end(), "read(0)=0"), 4 * planes - 2) << planes;
        EXPECT_EQ(rows().back(), rows()[planes == 1 ? 2 : 1]) << planes;
    }
}

TEST_F(Load, BitmapFields) {
    Header h;
    h.xMin = 10;
    h.xMax = 14;
    h.yMin = 0xFFFE;  // -2
    h.yMax = 1;
    h.hDpi = 0xFFFF;
    h.vDpi = 300;
    h.depth(8, 3).stride(5);
    const struct { int32_t orderIn, orderOut; } orders[] = {{0, 0}, {1, 1}, {5, 0}, {-1, 0}};
    for (const auto& o : orders) {
        bitmap = BitmapHandle{};
        bitmap.BitsPerPixel = 4;
        bitmap.Order = o.orderIn;
        bitmap.ViewPerspective = 2;
        bitmap.Palette = 0xBADu;
        ASSERT_EQ(load(pcx(h, {})), RESULT_SUCCESS);
        EXPECT_EQ(bitmap.Order, o.orderOut) << o.orderIn;
        EXPECT_EQ(bitmap.Width, 5);
        EXPECT_EQ(bitmap.Height, 4);
        EXPECT_EQ(bitmap.BitsPerPixel, 24);
        EXPECT_EQ(bitmap.XResolution, -1);
        EXPECT_EQ(bitmap.YResolution, 300);
        EXPECT_EQ(bitmap.ViewPerspective, 0);
        EXPECT_EQ(bitmap.ColorCount, 0);
        EXPECT_EQ(bitmap.Palette, 0xBADu) << "a 24-bit page leaves Palette alone";
    }
}

// Flags bit 0: the host's size stands, and Height rows are delivered even
// past the page's data.
TEST_F(Load, HostAllocatedBitmapTallerThanThePage) {
    Header h;
    h.size(2, 1).depth(8, 1).stride(2);
    bitmap.Flags = BITMAPFLAG_ALLOCATED;
    bitmap.Width = 3;
    bitmap.Height = 3;
    bitmap.BitsPerPixel = 32;
    bitmap.BytesPerLine = 5;
    ASSERT_EQ(load(pcx(h, {1, 2, 3, 0xC2, 4}, greyTrailer())), RESULT_SUCCESS);
    EXPECT_EQ(kernel.count(Op::AllocBitmap), 0u);
    EXPECT_EQ(bitmap.Width, 3);
    EXPECT_EQ(bitmap.BitsPerPixel, 32);
    // The row buffer is wider than the page's rows, and what the page does
    // not fill is 0; the third row has the rest of the page's last run, and
    // the trailer's bytes, read on, decode as zeros.
    EXPECT_EQ(rows(), (std::vector<Bytes>{{1, 2, 0, 0, 0}, {3, 4, 0, 0, 0}, {4, 0, 0, 0, 0}}));
}

// A page's rows come from its own bytes: a short page of a DCX file takes
// none of the next page's, and a 256-colour page none of the trailer its
// palette came from. Its rows are those it has when the file ends with it.
TEST_F(Load, ShortPageKeepsToItsOwnBytes) {
    Header grey, rgb, next;
    grey.size(4, 4).depth(8, 1).stride(4);
    rgb.size(2, 3).depth(8, 3).stride(2);
    next.size(4, 1).depth(8, 1).stride(4);
    const Bytes shortGrey = pcx(grey, {10, 20, 30, 40});
    const Bytes shortRgb = pcx(rgb, {1, 2, 3, 4, 5, 6, 7, 8});
    const Bytes nextPage = pcx(next, {0xC4, 0x99}, greyTrailer());
    const Bytes zeros(4, 0);
    const std::vector<Bytes> greyRows{{10, 20, 30, 40}, zeros, zeros, zeros};
    auto rowsOf = [&](const Bytes& file) {
        bitmap.BitsPerPixel = 8;
        EXPECT_EQ(load(file), RESULT_SUCCESS);
        return rows();
    };
    EXPECT_EQ(rowsOf(fixtures::dcx({shortGrey})), greyRows);
    EXPECT_EQ(rowsOf(fixtures::dcx({shortGrey, nextPage})), greyRows);
    EXPECT_EQ(rowsOf(pcx(grey, {10, 20, 30, 40}, greyTrailer())), greyRows);
    const std::vector<Bytes> rgbRows = rowsOf(fixtures::dcx({shortRgb}));
    EXPECT_EQ(rgbRows[0], (Bytes{1, 3, 5, 2, 4, 6, 0, 0}));
    EXPECT_EQ(rowsOf(fixtures::dcx({shortRgb, nextPage})), rgbRows);
    EXPECT_EQ(rowsOf(fixtures::dcx({shortRgb, nextPage, nextPage})), rgbRows);
}

TEST_F(Load, Palettes) {
    struct Case {
        const char* what;
        Header header;
        Bytes tail;
        std::vector<PaletteEntry> expected;  // the first entries
        int32_t colours;
    };
    auto bgr = [](uint8_t b, uint8_t g, uint8_t r) { return PaletteEntry{b, g, r, 0}; };
    Header one, eight, sixteen, planar3;
    one.size(8, 1).depth(1, 1).stride(1);
    eight.size(2, 1).depth(8, 1).stride(2);
    sixteen.size(2, 1).depth(4, 1).stride(1);
    planar3.size(8, 1).depth(1, 3).stride(1);
    for (int i = 0; i < 16; ++i) {
        sixteen.colour(i, uint8_t(i), uint8_t(2 * i), uint8_t(3 * i));
        planar3.colour(i, 9, 9, 9);
    }
    Header v4 = planar3;
    v4.version = 4;
    Header sameTwo = one, oneIsFull = one, oneRedTwo = one;
    sameTwo.colour(0, 7, 7, 7).colour(1, 7, 7, 7);
    oneIsFull.colour(1, 1, 1, 1);
    oneRedTwo.colour(1, 1, 0, 2);
    Bytes noMarker = greyTrailer();
    noMarker[0] = 0x0D;
    Bytes shortTrailer = greyTrailer();
    shortTrailer.pop_back();
    const Case cases[] = {
        {"trailer", eight, greyTrailer(), {bgr(7, 0, 255), bgr(7, 1, 254), bgr(7, 2, 253)}, 256},
        {"trailer without its marker: grey", eight, noMarker, {bgr(0, 0, 0), bgr(1, 1, 1)}, 256},
        {"short trailer: grey", eight, shortTrailer, {bgr(0, 0, 0), bgr(1, 1, 1)}, 256},
        {"no trailer at all: grey", eight, {}, {bgr(0, 0, 0), bgr(1, 1, 1), bgr(2, 2, 2)}, 256},
        {"16 from the header", sixteen, {}, {bgr(0, 0, 0), bgr(3, 2, 1), bgr(6, 4, 2)}, 16},
        {"3 planes, version 5: the header's", planar3, {}, {bgr(9, 9, 9), bgr(9, 9, 9)}, 16},
        {"3 planes, version 4: generated",
         v4,
         {},
         {bgr(0, 0, 0), bgr(255, 0, 0), bgr(0, 255, 0), bgr(255, 255, 0), bgr(0, 0, 255),
          bgr(255, 0, 255), bgr(0, 255, 255), bgr(255, 255, 255), bgr(0, 0, 0), bgr(0, 0, 0)},
         16},
        {"2 colours, both 0: black and white", one, {}, {bgr(0, 0, 0), bgr(255, 255, 255)}, 2},
        {"2 colours, equal: black and white", sameTwo, {}, {bgr(0, 0, 0), bgr(255, 255, 255)}, 2},
        {"2 colours, 1 is 255", oneIsFull, {}, {bgr(0, 0, 0), bgr(255, 255, 255)}, 2},
        {"2 colours, 1 0 2", oneRedTwo, {}, {bgr(0, 0, 0), bgr(2, 0, 255)}, 2},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(load(pcx(c.header, {}, c.tail)), RESULT_SUCCESS) << c.what;
        const std::vector<PaletteEntry> got = palette();
        ASSERT_EQ(got.size(), size_t(c.colours)) << c.what;
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(std::memcmp(&got[i], &c.expected[i], 4), 0) << c.what << ", entry " << i;
        for (const PaletteEntry& e : got) EXPECT_EQ(e.Reserved, 0) << c.what;
    }
}

// The trailer is found at the end of the page, which in a DCX file is the
// next page's start.
TEST_F(Load, TrailerOfADcxPage) {
    Header eight, two;
    eight.size(2, 1).depth(8, 1).stride(2);
    two.size(8, 1).depth(1, 1).stride(1);
    const Bytes file =
        fixtures::dcx({pcx(two, {0xFF}), pcx(eight, {5, 6}, greyTrailer()), pcx(two, {0x0F})});
    request.PageNumber = 2;
    ASSERT_EQ(load(file), RESULT_SUCCESS);
    EXPECT_EQ(rows(), (std::vector<Bytes>{Bytes{5, 6, 0, 0}}));
    ASSERT_EQ(palette().size(), 256u);
    EXPECT_EQ(palette()[3].Red, 252);
}

// A trailer of one colour, (tag, tag, tag) in every entry.
Bytes taggedTrailer(uint8_t tag) {
    return fixtures::trailer([tag](int) { return tag * 0x010101u; });
}

// The tag of the one-colour trailer a page's palette came from; -1 for the
// grey ramp, -2 for any other palette.
int paletteTag(const std::vector<PaletteEntry>& palette) {
    bool grey = palette.size() == 256, tagged = grey;
    for (size_t i = 0; i < palette.size(); ++i) {
        const PaletteEntry& e = palette[i];
        grey = grey && e.Red == i && e.Green == i && e.Blue == i;
        tagged = tagged && e.Red == palette[0].Red && e.Green == e.Red && e.Blue == e.Red;
    }
    return grey ? -1 : tagged ? palette[0].Red : -2;
}

// After a replace or a delete the old page's bytes stay between its
// neighbours, unlisted, and the page before them ends where the next listed
// page starts; every page still loads with the trailer its writer put after
// its data.
TEST_F(Load, ReplacedOrDeletedPageLeavesItsNeighboursTheirPalettes) {
    Header h;
    h.size(4, 2).depth(8, 1).stride(4);
    auto page = [&](uint8_t tag) { return pcx(h, {0xC8, tag}, taggedTrailer(tag)); };
    testhost::Host& host = testhost::Host::get();
    for (bool replace : {true, false}) {
        kernel.reset();
        kernel.putFile("f", fixtures::dcx({page(10), page(20), page(30)}));
        std::vector<uint8_t> tags;
        if (replace) {
            host.reset();
            host.serve(testhost::makeImage(8, 4, 2, [](int32_t, int32_t) { return 40u; }));
            for (PaletteEntry& e : host.image.palette) e = {40, 40, 40, 0};
            FilterSaveRequest save = host.request("f", 8);
            save.PageNumber = 2;
            save.PageFlags = PAGEFLAG_REPLACE;
            ASSERT_EQ(fltSave(&save), RESULT_SUCCESS);
            tags = {10, 40, 30};
        } else {
            FilterDeleteRequest del{"f", 2};
            ASSERT_EQ(fltDeletePage(&del), RESULT_SUCCESS);
            tags = {10, 30};
        }
        for (size_t i = 0; i < tags.size(); ++i) {
            request.PageNumber = int32_t(i + 1);
            ASSERT_EQ(load(), RESULT_SUCCESS) << replace << " page " << i + 1;
            EXPECT_EQ(paletteTag(palette()), tags[i]) << replace << " page " << i + 1;
            EXPECT_EQ(rows(), std::vector<Bytes>(2, Bytes(4, tags[i]))) << replace;
        }
    }
    host.reset();
}

// Where a 256-colour page's trailer is taken from: right after its coded
// data when the marker is there and the trailer fits before the end offset;
// otherwise, as for single-page files, from the last 769 bytes. Each case
// runs with read buffers from 1 byte up, so that tokens and the trailer
// cross refills.
TEST_F(Load, TrailerWhereTheDataEnds) {
    Header h, planar;
    h.size(3, 2).depth(8, 1).stride(4);       // 8 bytes of data
    planar.size(8, 2).depth(2, 4).stride(2);  // 16 bytes of data
    const Bytes own = taggedTrailer(10);
    const Bytes unlisted = pcx(h, {0xC8, 3}, taggedTrailer(20));  // a replaced page's bytes
    const Bytes literals{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // clang-format off
    const struct {
        const char* what;
        Bytes page;
        bool dcx;
        int tag;
    } cases[] = {
        {"own trailer before an unlisted page", pcx(h, {0xC8, 5}, fixtures::concat({own, unlisted})), true, 10},
        {"a run past the last row counts whole", pcx(h, {0xC4, 5, 0xC9, 6}, fixtures::concat({own, unlisted})), true, 10},
        {"count-0 runs and literals", pcx(h, {0xC0, 9, 1, 2, 3, 4, 5, 6, 7, 0xC1, 0xC0}, fixtures::concat({own, unlisted})), true, 10},
        {"four planes: every plane-row counts", pcx(planar, literals, fixtures::concat({own, unlisted})), true, 10},
        {"padding between the data and the trailer", pcx(h, {0xC8, 5}, fixtures::concat({{0, 0}, own})), true, 10},
        {"no marker after the data", pcx(h, {0xC8, 5}, fixtures::concat({{0x0D}, unlisted})), true, 20},
        {"marker after the data, trailer cut by the end", pcx(h, {0xC8, 5}, fixtures::concat({{0x0C}, Bytes(100, 7)})), true, -1},
        {"data running to the end", pcx(h, {0xC2, 5}, taggedTrailer(0xC0)), true, 0xC0},
        {"data ending in a count byte", pcx(h, {0xC7, 5, 0xC1}), true, -1},
        {"single-page file", pcx(h, {0xC8, 5}, fixtures::concat({own, unlisted})), false, 20},
    };
    // clang-format on
    // The next listed page, long enough that a trailer read across the end
    // offset would get all its bytes.
    Header one;
    one.size(8, 1000).depth(1, 1).stride(1);
    const Bytes next = pcx(one, Bytes(1000, 0x33));
    for (const auto& c : cases) {
        const Bytes file = c.dcx ? fixtures::dcx({c.page, next}) : c.page;
        for (uint32_t size : {1u, 2u, 3u, 4096u}) {
            request.ReadBufferSize = size;
            ASSERT_EQ(load(file), RESULT_SUCCESS) << c.what << ", buffer " << size;
            EXPECT_EQ(paletteTag(palette()), c.tag) << c.what << ", buffer " << size;
        }
    }
    // No read buffer: no scan, and the trailer comes from the end.
    request.ReadBufferSize = 0;
    ASSERT_EQ(load(fixtures::dcx({cases[0].page, next})), RESULT_SUCCESS);
    EXPECT_EQ(paletteTag(palette()), 20);
}

// A 256-colour page of a DCX file scans its data for its trailer through a
// read buffer of its own, reading no further than the page's end, and gives
// it back before the scanline buffers; decoding then starts over at the data.
TEST_F(Load, KernelCallsOfADcxPage) {
    Header h;
    h.size(3, 2).depth(8, 1).stride(4);
    const Bytes file = fixtures::dcx({pcx(h, {0xC8, 1}, taggedTrailer(10)), Bytes(900, 0)});
    ASSERT_EQ(load(file), RESULT_SUCCESS);
    const Trace t = kernel.trace();
    const auto from = std::find(t.begin(), t.end(), "allocbitmap(3,2)");
    ASSERT_NE(from, t.end());
    EXPECT_EQ(Trace(from, t.end()),
              (Trace{"allocbitmap(3,2)", "alloc(4096)=1", "read(771)=771", "seek(4230,0)=4230",
                     "read(1)=1", "read(768)=768", "seek(4228,0)=4228", "free", "palette(256)",
                     "alloc(24)=1", "alloc(4096)=1", "read(4096)=1671", "free", "free", "close"}));
    EXPECT_EQ(paletteTag(palette()), 10);
    EXPECT_EQ(rows(), (std::vector<Bytes>{{1, 1, 1, 1}, {1, 1, 1, 1}}));
}

TEST_F(Load, ResultsBeforeAnythingIsOpened) {
    Header h;
    h.size(4, 1);
    kernel.putFile("f", pcx(h, {}));
    for (int32_t bpp : {2, 0, -8, 3, 33, 64}) {
        bitmap.BitsPerPixel = bpp;
        request.FileName = nullptr;
        EXPECT_EQ(load(), RESULT_BAD_BITS_PER_PIXEL) << bpp;
        request.FileName = "f";
        EXPECT_EQ(load(), RESULT_BAD_BITS_PER_PIXEL) << bpp;
        EXPECT_EQ(kernel.callCount(), 0u);
    }
    for (int32_t bpp : {1, 4, 8, 16, 24, 32}) {
        bitmap.BitsPerPixel = bpp;
        request.FileName = nullptr;
        EXPECT_EQ(load(), RESULT_NO_FILE_NAME) << bpp;
        EXPECT_EQ(kernel.callCount(), 0u);
        request.FileName = "f";
        EXPECT_EQ(load(), RESULT_SUCCESS) << bpp;
    }
    request.FileName = "missing";
    EXPECT_EQ(load(), RESULT_OPEN_FAILED);
}

TEST_F(Load, NotAPcxPage) {
    Header notPcx;
    notPcx.manufacturer = 0x0B;
    Header anyVersion;
    anyVersion.version = 0xFF;
    anyVersion.encoding = 0;
    const struct {
        Bytes file;
        int32_t result;
    } cases[] = {
        {Bytes(127, 0x0A), RESULT_BAD_FORMAT},
        {pcx(notPcx, {}), RESULT_BAD_FORMAT},
        {fixtures::dcx({}, 8), RESULT_BAD_FORMAT},  // lists no page: the magic is read
        {pcx(anyVersion, {}), RESULT_SUCCESS},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(load(c.file), c.result) << c.file.size();
        EXPECT_EQ(kernel.count(Op::AllocBitmap), c.result == RESULT_SUCCESS ? 1u : 0u);
        EXPECT_EQ(tail(1), Trace{"close"});
    }
}

// Each kernel call of a load failing in turn: the result the failure calls
// for, the bitmap given back exactly on the failures after it was set up,
// and (checked by the fixture) nothing left allocated or open.
TEST_F(Load, EveryAllocationFailingInTurn) {
    Header planar, single;
    planar.size(2, 2).depth(8, 3).stride(2);
    single.size(2, 2).depth(8, 1).stride(2);
    const struct {
        const char* what;
        Bytes file;
        uint64_t nth;
        int32_t result;
        Trace tail;
    } cases[] = {
        {"directory", pcx(planar, {}), 1, RESULT_NO_MEMORY, {"alloc(4100)=0", "close"}},
        {"decode buffer",
         pcx(planar, {}),
         2,
         RESULT_NO_MEMORY,
         {"alloc(14)=0", "close", "freebitmap"}},
        {"packed-row buffer",
         pcx(planar, {}),
         3,
         RESULT_NO_MEMORY,
         {"alloc(26)=0", "close", "free", "freebitmap"}},
        {"read buffer, smaller one taken",
         pcx(planar, {}),
         4,
         RESULT_SUCCESS,
         {"free", "free", "free", "close"}},
        {"row buffer",
         pcx(single, {}, greyTrailer()),
         2,
         RESULT_NO_MEMORY,
         {"alloc(24)=0", "close", "freebitmap"}},
        {"scan buffer of a DCX page, taken before the palette",
         fixtures::dcx({pcx(single, {}, greyTrailer())}),
         2,
         RESULT_SUCCESS,
         {"free", "free", "close"}},
        {"row buffer of a DCX page, after its scan buffer was given back",
         fixtures::dcx({pcx(single, {}, greyTrailer())}),
         3,
         RESULT_NO_MEMORY,
         {"alloc(24)=0", "close", "freebitmap"}},
        {"read buffer of a DCX page, smaller one taken",
         fixtures::dcx({pcx(single, {}, greyTrailer())}),
         4,
         RESULT_SUCCESS,
         {"free", "free", "close"}},
    };
    for (const auto& c : cases) {
        kernel.reset();
        kernel.failNth(Op::Alloc, c.nth, Fault::Null);
        bitmap = BitmapHandle{};
        bitmap.BitsPerPixel = 8;
        EXPECT_EQ(load(c.file), c.result) << c.what;
        EXPECT_EQ(tail(c.tail.size()), c.tail) << c.what;
        EXPECT_EQ(bitmap.Storage != nullptr, c.result == RESULT_SUCCESS) << c.what;
        expectClean();
    }
}

TEST_F(Load, EveryReadAndSeekFailingInTurn) {
    Header h;
    h.size(2, 1).depth(8, 1).stride(2);
    const Bytes file = pcx(h, {1, 2}, greyTrailer());
    const uint8_t trailerRed0 = 255;
    // Reads: directory, header, marker, trailer colours, data.
    const struct {
        Op op;
        uint64_t nth;
        Fault fault;
        int32_t result;
        uint8_t red0;  // palette entry 0: 255 from the trailer, 0 from the grey ramp
        Bytes row;
    } cases[] = {
        {Op::Read, 1, Fault::Error, RESULT_SUCCESS, trailerRed0, {1, 2, 0, 0}},
        {Op::Read, 2, Fault::Short, RESULT_BAD_FORMAT, 0, {}},
        {Op::Read, 2, Fault::Error, RESULT_BAD_FORMAT, 0, {}},
        {Op::Read, 3, Fault::Zero, RESULT_SUCCESS, 0, {1, 2, 0, 0}},
        {Op::Read, 4, Fault::Short, RESULT_SUCCESS, 0, {1, 2, 0, 0}},
        {Op::Read, 5, Fault::Error, RESULT_SUCCESS, trailerRed0, {0, 0, 0, 0}},
        // Seeks: the locator's two, to the header, to the trailer, back to the data.
        {Op::Seek, 3, Fault::SeekFail, RESULT_BAD_FORMAT, 0, {}},
        {Op::Seek, 4, Fault::SeekFail, RESULT_SEEK_FAILED, 0, {}},
        {Op::Seek, 5, Fault::SeekFail, RESULT_SUCCESS, trailerRed0, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        kernel.reset();
        kernel.failNth(c.op, c.nth, c.fault);
        bitmap = BitmapHandle{};
        bitmap.BitsPerPixel = 8;
        const int32_t result = load(file);
        const std::string what = std::to_string(int(c.op)) + "#" + std::to_string(c.nth);
        EXPECT_EQ(result, c.result) << what;
        if (result == RESULT_SUCCESS) {
            EXPECT_EQ(palette().at(0).Red, c.red0) << what;
            EXPECT_EQ(rows(), std::vector<Bytes>{c.row}) << what;
        }
        EXPECT_EQ(kernel.count(Op::FreeBitmap), c.result == RESULT_SEEK_FAILED ? 1u : 0u) << what;
        if (c.result == RESULT_SEEK_FAILED) {
            EXPECT_EQ(tail(2), (Trace{"close", "freebitmap"}));
        }
        expectClean();
    }
}

// Every read and seek of a DCX page's load going wrong in turn, also those
// of the scan for its trailer: the palette is its own trailer, the unlisted
// one after it or the grey ramp, and nothing is left open or allocated.
TEST_F(Load, DcxPageReadsAndSeeksGoingWrongInTurn) {
    Header h;
    h.size(3, 2).depth(8, 1).stride(4);
    const Bytes unlisted = pcx(h, {0xC8, 2}, taggedTrailer(20));
    const Bytes file = fixtures::dcx(
        {pcx(h, {0xC8, 1}, fixtures::concat({taggedTrailer(10), unlisted})), Bytes(900, 0)});
    const std::pair<Op, Fault> faults[] = {
        {Op::Read, Fault::Short},    {Op::Read, Fault::Zero},          {Op::Read, Fault::Error},
        {Op::Seek, Fault::SeekFail}, {Op::Seek, Fault::SeekElsewhere},
    };
    for (const auto& f : faults) {
        for (uint64_t nth = 1; nth <= 8; ++nth) {
            kernel.reset();
            kernel.failNth(f.first, nth, f.second);
            bitmap = BitmapHandle{};
            bitmap.BitsPerPixel = 8;
            const int32_t result = load(file);
            const std::string what = std::to_string(int(f.first)) + "/" +
                                     std::to_string(int(f.second)) + "#" + std::to_string(nth);
            EXPECT_TRUE(result == RESULT_SUCCESS || result == RESULT_BAD_FORMAT ||
                        result == RESULT_SEEK_FAILED)
                << what << ": " << result;
            if (result == RESULT_SUCCESS) {
                const int tag = paletteTag(palette());
                EXPECT_TRUE(tag == 10 || tag == 20 || tag == -1) << what << ": " << tag;
            }
            expectClean();
        }
    }
}

// The read buffer shrinks by 1024 down to the last size above 0, then 0 is
// tried once; no read buffer at all still loads, as rows of zeros.
TEST_F(Load, ReadBufferFallsBack) {
    Header h;
    h.size(2, 2).depth(8, 1).stride(2);
    const Bytes file = pcx(h, {1, 2, 3, 4}, greyTrailer());
    for (bool zeroFails : {false, true}) {
        kernel.reset();
        kernel.failAllocIf([&](uint32_t size) {
            return size == 2500 || size == 1476 || size == 452 || (zeroFails && size == 0);
        });
        request.ReadBufferSize = 2500;
        ASSERT_EQ(load(file), RESULT_SUCCESS);
        std::vector<std::string> sizes;
        for (const auto& call : kernel.calls())
            if (call.op == Op::Alloc && call.a != 4100 && call.a != 24)
                sizes.push_back(call.text());
        EXPECT_EQ(sizes, (Trace{"alloc(2500)=0", "alloc(1476)=0", "alloc(452)=0",
                                zeroFails ? "alloc(0)=0" : "alloc(0)=1"}));
        EXPECT_EQ(rows(), (std::vector<Bytes>{Bytes(4, 0), Bytes(4, 0)}));
        expectClean();
    }
    kernel.reset();
    request.ReadBufferSize = 0;
    ASSERT_EQ(load(file), RESULT_SUCCESS);
    EXPECT_EQ(rows(), (std::vector<Bytes>{Bytes(4, 0), Bytes(4, 0)}));
}

// Hostile headers, with the host's own row callback: whatever the header
// says, the load ends with a result, every row the host reads is as long as
// it reads, and nothing is left open or allocated. A page too large for
// memory is refused by the host, whose bitmap got no storage.
TEST_F(Load, HostileHeaders) {
    auto header = [](int bits, int planes, int stride) {
        Header h;
        h.size(4, 2).depth(bits, planes).stride(stride);
        return h;
    };
    Header huge = header(8, 1, 2);
    huge.xMin = huge.yMin = 0x8000;  // -32768 to 32766: 65535 x 65535
    huge.xMax = huge.yMax = 0x7FFE;
    Header backwards = header(8, 1, 2);
    backwards.xMin = 10;
    backwards.xMax = 3;
    Header lying = header(8, 3, 2);  // the host reads 3000 bytes of each row
    lying.size(1000, 2);
    Header tall = header(1, 8, 32767);  // 65535 rows of 8 plane-rows: 17 GB of data
    tall.yMin = 0x8000;
    tall.yMax = 0x7FFE;
    Bytes pastTheEnd = fixtures::dcx({pcx(header(8, 1, 4), {1, 2, 3, 4})}, 12);
    fixtures::put32(pastTheEnd, 4, 100000);
    const Bytes data(300, 0xC9);  // runs of 9 bytes of 0xC9
    const struct {
        const char* what;
        Bytes file;
        int32_t result;
    } cases[] = {
        {"65535 x 65535", pcx(huge, data), RESULT_NO_MEMORY},
        {"XMax below XMin", pcx(backwards, data), RESULT_NO_MEMORY},
        {"PlaneCount 0", pcx(header(8, 0, 32767), data), RESULT_SUCCESS},
        {"PlaneCount -1", pcx(header(8, 0xFF, 32767), data), RESULT_SUCCESS},
        {"PlaneCount -128", pcx(header(0xFF, 0x80, 32767), data), RESULT_SUCCESS},
        {"PlaneCount 127", pcx(header(1, 127, 32767), data), RESULT_SUCCESS},
        {"PlaneCount 127 of 8 bits", pcx(header(8, 127, 3), data), RESULT_SUCCESS},
        {"PlaneBytesPerLine -2", pcx(header(8, 1, 0xFFFE), data), RESULT_SUCCESS},
        {"PlaneBytesPerLine -32768, 3 planes", pcx(header(8, 3, 0x8000), data), RESULT_SUCCESS},
        {"PlaneBytesPerLine 32767, 3 planes", pcx(header(8, 3, 32767), data), RESULT_SUCCESS},
        {"PlaneBytesPerLine 0, 4 planes", pcx(header(1, 4, 0), data), RESULT_SUCCESS},
        {"PlaneBytesPerLine 1 for 24 bits", pcx(header(8, 3, 1), data), RESULT_SUCCESS},
        {"3 planes of 8 bits, 2 bytes each, width 1000", pcx(lying, data), RESULT_SUCCESS},
        {"2 planes of 1 bit, long rows", pcx(header(1, 2, 300), data), RESULT_SUCCESS},
        {"DCX page offset past the end", pastTheEnd, RESULT_BAD_FORMAT},
        {"DCX page of 65535 rows of 8 planes of 32767 bytes", fixtures::dcx({pcx(tall, data)}),
         RESULT_SUCCESS},
    };
    for (const auto& c : cases) {
        kernel.reset();
        host::HostBitmap target(8);
        request.Bitmap = target.handle();
        request.ReceiveRow = host::hostReceiveRow;
        EXPECT_EQ(load(c.file), c.result) << c.what;
        expectClean();
    }
}

// Rows reach the host's storage, where the host reads them back.
TEST_F(Load, IntoTheHostBitmap) {
    Header h;
    h.size(3, 2).depth(8, 3).stride(3);
    host::HostBitmap target(24);
    request.Bitmap = target.handle();
    request.ReceiveRow = host::hostReceiveRow;
    ASSERT_EQ(load(pcx(h, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xC9, 0x80})), RESULT_SUCCESS);
    ASSERT_EQ(target.record().BytesPerLine, 12);
    EXPECT_EQ(Bytes(target.row(0), target.row(0) + 12),
              (Bytes{1, 4, 7, 2, 5, 8, 3, 6, 9, 0, 0, 0}));
    EXPECT_EQ(Bytes(target.row(1), target.row(1) + 12),
              (Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0, 0, 0}));
}

}  // namespace
