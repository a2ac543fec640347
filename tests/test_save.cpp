// fltSave: single-page saving through the host's conversion.
#include <cstring>

#include "abi/qxpcx.h"
#include "tests/support/host_test.h"

using fixtures::Bytes;
using testhost::Callback;
using testhost::Image;
using testkernel::Fault;
using testkernel::Op;
using Trace = std::vector<std::string>;

namespace {

// Bytes in one plane-row, rounded up to an even count. At 24 bits this is the length of one of the
// three 8-bit planes, so it depends on the width alone. Examples: 9 pixels of 1 bit need 2 bytes;
// 5 pixels of 4 bits need 3 and get 4; 641 pixels of 8 bits get 642.
int32_t planeLength(int32_t width, int32_t depth) {
    const int32_t d = depth == 1 ? (width + 7) / 8 : depth == 4 ? (width + 1) / 2 : width;
    return d + (d & 1);
}

// The plane-rows that the file should hold for the rows fetched in `order`,
// complemented first when `inverted`.
std::vector<Bytes> planeRowsOf(const Image& image, int32_t depth, const std::vector<int>& order,
                               bool inverted = false) {
    const int32_t length = planeLength(image.width, depth);
    std::vector<Bytes> out;
    for (int y : order) {
        Bytes row = image.rows[size_t(y)];
        if (inverted)
            for (size_t i = 0; i < size_t(image.bytesPerLine); ++i) row[i] = uint8_t(~row[i]);
        // Up to 8 bits the plane-row is the start of the fetched row, padding byte included, so
        // the image row must hold at least `length` bytes.
        if (depth != 24) {
            out.emplace_back(row.begin(), row.begin() + length);
            continue;
        }
        // A 24-bit row is split into three planes, each taking one byte in three. With 3 pixels,
        // plane 0 gets bytes 0, 3 and 6, then a zero that pads it to 4.
        for (int p = 0; p < 3; ++p) {
            Bytes plane(size_t(length), 0);
            for (int32_t x = 0; x < image.width; ++x) plane[size_t(x)] = row[size_t(3 * x + p)];
            out.push_back(plane);
        }
    }
    return out;
}

// Decodes `count` plane-rows of `length` bytes after the header, checking
// that every item ends within its plane-row and no count byte is 0xC0.
std::vector<Bytes> decodePlaneRows(const Bytes& file, int32_t length, size_t count,
                                   size_t* end = nullptr) {
    std::vector<Bytes> rows;
    size_t at = 128;
    for (size_t r = 0; r < count; ++r) {
        Bytes row;
        // Stops at the end of the file as well, so a file cut short gives short or empty rows that
        // fail the caller's comparison instead of reading past the end.
        while (row.size() < size_t(length) && at < file.size()) {
            const uint8_t b = file[at++];
            if (b < 0xC0) {
                row.push_back(b);
                continue;
            }
            // The low six bits are the run's length and the next byte its value: C3 10 stands for
            // 10 10 10. A run that is too long is still appended whole, so the row also differs
            // from the expected one.
            const size_t n = b & 0x3F;
            EXPECT_NE(n, 0u) << "count byte C0 at " << at - 1;
            EXPECT_LE(row.size() + n, size_t(length)) << "run past the plane-row at " << at - 1;
            if (at < file.size()) row.insert(row.end(), n, file[at++]);
        }
        rows.push_back(row);
    }
    // The offset just after the last plane-row read, where the trailer must begin at 8 bits and
    // the file must end at other depths.
    if (end) *end = at;
    return rows;
}

Bytes headerOf(int32_t bitsPerPlane, int32_t planes, int32_t width, int32_t height,
               int32_t length) {
    fixtures::Header h;
    h.size(width, height).depth(bitsPerPlane, planes).stride(length);
    return h.bytes();
}

// Colour values that mix runs and changes. In small images the low byte differs from pixel to
// pixel, while the upper two change only at each third pixel: for y = 0, x = 0, 1, 2 give 0, 7, 14
// and x = 3 gives 0x01031A.
uint32_t pattern(int32_t x, int32_t y) {
    return uint32_t(x * 7 + y * 13 + (x / 3) * 0x010305);
}

// Fixture whose tests serve an image, save it as out.pcx and then read back the file and the call
// traces. The request is a member because fltSave writes to its SaveFlags, which tests inspect
// afterwards.
class Save : public HostTest {
  protected:
    FilterSaveRequest request{};

    // Gives a fresh kernel and host between the cases of one test. The image and the bitmap are
    // held aside over host.reset() and assigned back, so that one served image can be saved
    // repeatedly and changes made to host.bitmap survive.
    void restart() {
        kernel.reset();
        const Image image = host.image;
        const BitmapHandle bitmap = host.bitmap;
        host.reset();
        host.image = image;
        host.bitmap = bitmap;
    }
    // Builds a new request on each call, so flags or page numbers set earlier are lost; tests that
    // need them fill in the request and call fltSave themselves.
    int32_t save(int32_t depth) {
        request = host.request("out.pcx", depth);
        return fltSave(&request);
    }
    Bytes out() const { return kernel.file("out.pcx"); }
    Bytes header() const {
        const Bytes f = out();
        // The minimum keeps the range inside a file that is missing or shorter than a header.
        return Bytes(f.begin(), f.begin() + long(std::min<size_t>(128, f.size())));
    }
    Bytes colourMap() const {
        const Bytes h = header();
        // Bytes 16 to 63 hold sixteen colours of three bytes. The file must have at least 64
        // bytes, so callers assert a successful save first.
        return Bytes(h.begin() + 16, h.begin() + 64);
    }
};

// The depth is checked before PrepareConversion, so no release is owed either.
TEST_F(Save, DepthOutsideTheFourCallsNothing) {
    for (int32_t depth : {0, 2, 16, 32, -1, 25}) {
        EXPECT_EQ(save(depth), RESULT_BAD_BITS_PER_PIXEL) << depth;
        EXPECT_TRUE(host.calls().empty());
        EXPECT_EQ(kernel.callCount(), 0u);
    }
}

TEST_F(Save, PrepareFailureIsReturnedAfterOneRelease) {
    host.serve(testhost::makeImage(24, 4, 2, pattern));
    // Zero counts as a failure of the conversion just as negative values do, and each value comes
    // back unchanged. The release is still due because PrepareConversion was called.
    for (int32_t value : {0, -3, -100}) {
        restart();
        host.prepareResult = value;
        request = host.request("out.pcx", 24);
        request.SaveFlags = 0x10;
        EXPECT_EQ(fltSave(&request), value);
        EXPECT_EQ(host.mergedTrace(), (Trace{"prepare(24)=" + std::to_string(value), "release"}));
        EXPECT_EQ(request.SaveFlags, 0x10u) << "the 24-bit flag comes after the conversion";
        EXPECT_FALSE(kernel.hasFile("out.pcx"));
    }
}

// One call, every step: the header, one coded write per row, the trailer,
// and the clean-up in its order.
TEST_F(Save, EightBitPageCallByCall) {
    // The odd width gives a padded plane-row, 642 bytes for 641 pixels, and tells the two fields
    // apart: the header's window ends at 640 while its line length says 642.
    Image image = testhost::makeImage(8, 641, 2, pattern, 0xAB);
    image.xResolution = 300;
    image.yResolution = 0xFFFF;
    // PaletteEntry lists blue, green, red and a fourth byte. The three ramps differ, so a swapped
    // component shows, and 0x99 must not reach the trailer, which has three bytes per colour.
    for (int i = 0; i < 256; ++i)
        image.palette[i] = {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2), 0x99};
    host.serve(image);
    ASSERT_EQ(save(8), RESULT_SUCCESS);

    Bytes expected = headerOf(8, 1, 641, 2, 642);
    fixtures::put16(expected, 12, 300);
    fixtures::put16(expected, 14, 0xFFFF);
    EXPECT_EQ(header(), expected);
    EXPECT_EQ(fixtures::get16(expected, 8), 640u);

    size_t end = 0;
    const Bytes file = out();
    EXPECT_EQ(decodePlaneRows(file, 642, 2, &end), planeRowsOf(image, 8, {0, 1}));
    // The trailer is the marker byte 0x0C and 256 * 3 colour bytes, 769 in all.
    ASSERT_EQ(file.size(), end + 769);
    EXPECT_EQ(file[end], 0x0C);
    for (int i = 0; i < 256; ++i) {
        const PaletteEntry& e = image.palette[i];
        EXPECT_EQ(Bytes(file.begin() + long(end + 1 + 3 * i), file.begin() + long(end + 4 + 3 * i)),
                  (Bytes{e.Red, e.Green, e.Blue}))
            << i;
    }

    const Trace trace = host.mergedTrace();
    // The length of a coded row depends on its bytes, which were checked above by decoding. These
    // two entries are therefore taken from the trace itself, and the comparison fixes their place
    // after each fetch. The encode buffer of 1286 bytes is 2 * 642 + 2, as a byte can take two
    // when coded.
    const std::string row0 = trace[5], row1 = trace[7];
    EXPECT_EQ(trace, (Trace{"prepare(8)=1", "alloc(1286)=1", "open(out.pcx,33538,128)=3",
                            "write(128)=128", "fetch(0)=1", row0, "fetch(1)=1", row1, "write(1)=1",
                            "write(768)=768", "close", "release", "free"}));
}

// The even neighbour of the width above: the plane-row needs no padding and stays at 640 bytes.
TEST_F(Save, WidthSixHundredForty) {
    host.serve(testhost::makeImage(8, 640, 1, pattern));
    ASSERT_EQ(save(8), RESULT_SUCCESS);
    EXPECT_EQ(header(), headerOf(8, 1, 640, 1, 640));
}

// 24 bits: three planes of 8 bits, no palette, no trailer, a plane buffer of
// the view's BytesPerLine.
TEST_F(Save, TrueColourPage) {
    // One colour for all pixels makes each plane a run of three and a zero pad, C3 10 00 for the
    // first. The encode buffer is 2 * 4 + 2 = 10 bytes, and the plane buffer is the 9 bytes of the
    // row rounded up to 12.
    host.serve(testhost::makeImage(24, 3, 1, [](int32_t, int32_t) { return 0x102030u; }));
    ASSERT_EQ(save(24), RESULT_SUCCESS);
    EXPECT_EQ(out(), fixtures::concat({headerOf(8, 3, 3, 1, 4),
                                       {0xC3, 0x10, 0x00, 0xC3, 0x20, 0x00, 0xC3, 0x30, 0x00}}));
    EXPECT_EQ(host.mergedTrace(),
              (Trace{"prepare(24)=1", "alloc(10)=1", "alloc(12)=1", "open(out.pcx,33538,128)=3",
                     "write(128)=128", "fetch(0)=1", "write(3)=3", "write(3)=3", "write(3)=3",
                     "close", "release", "free", "free"}));
}

TEST_F(Save, OddAndEvenWidthsAtEveryDepth) {
    for (int32_t depth : {1, 4, 8, 24}) {
        // These widths lie on and beside byte boundaries. At 1 bit, 8 pixels fill one byte and get
        // a pad byte, 9 need two and get none, and 17 need three and get one.
        for (int32_t width : {1, 2, 5, 8, 9, 16, 17, 33}) {
            SCOPED_TRACE(std::to_string(depth) + " bits, width " + std::to_string(width));
            restart();
            const Image image = testhost::makeImage(depth, width, 3, pattern, 0x5C);
            host.serve(image);
            // With these colours entry 0 is not white, so the 1-bit rows are written without being
            // complemented and planeRowsOf can be called without `inverted`.
            for (int i = 0; i < 16; ++i) host.image.palette[i] = {uint8_t(i), uint8_t(i), 0x40, 0};
            ASSERT_EQ(save(depth), RESULT_SUCCESS);
            const int32_t length = planeLength(width, depth);
            const int planes = depth == 24 ? 3 : 1;
            // Every byte but the colour map, which has its own test.
            Bytes expected = headerOf(depth == 24 ? 8 : depth, planes, width, 3, length);
            Bytes written = header();
            std::fill(expected.begin() + 16, expected.begin() + 64, 0);
            std::fill(written.begin() + 16, written.begin() + 64, 0);
            EXPECT_EQ(written, expected);
            size_t end = 0;
            EXPECT_EQ(decodePlaneRows(out(), length, size_t(3 * planes), &end),
                      planeRowsOf(image, depth, {0, 1, 2}));
            EXPECT_EQ(out().size(), end + (depth == 8 ? 769 : 0));
        }
    }
}

TEST_F(Save, RowOrderComesFromTheBitmap) {
    const Image image = testhost::makeImage(8, 4, 3, pattern);
    // Of the values tried only 2 walks the rows from the last to the first. The file keeps the
    // order of fetching, so such a page is stored upside down with respect to the host's rows.
    for (auto [perspective, order] :
         {std::pair{2, std::vector<int>{2, 1, 0}}, {0, {0, 1, 2}}, {1, {0, 1, 2}}}) {
        restart();
        host.serve(image);
        host.bitmap.ViewPerspective = perspective;
        ASSERT_EQ(save(8), RESULT_SUCCESS);
        Trace expected{"prepare(8)=1"};
        for (int y : order) expected.push_back("fetch(" + std::to_string(y) + ")=1");
        expected.push_back("release");
        // host.trace() has the callbacks alone, without the kernel calls that mergedTrace() puts
        // between them.
        EXPECT_EQ(host.trace(), expected);
        EXPECT_EQ(decodePlaneRows(out(), 4, 3), planeRowsOf(image, 8, order)) << perspective;
    }
}

// A height of 0 writes the header (and the trailer at 8 bits) and fetches
// nothing; the result is then PrepareConversion's, or the trailer's.
TEST_F(Save, HeightZeroFetchesNothing) {
    for (int32_t depth : {1, 4, 8, 24}) {
        restart();
        host.serve(testhost::makeImage(depth, 4, 0, pattern));
        // A positive value other than RESULT_SUCCESS lets the save go on and can be recognised in
        // the result.
        host.prepareResult = 5;
        const int32_t result = save(depth);
        EXPECT_EQ(result, depth == 8 ? RESULT_SUCCESS : 5) << depth;
        EXPECT_EQ(host.count(Callback::Fetch), 0u);
        // The header stores the last row's number, 0 - 1, which is 0xFFFF in sixteen bits.
        EXPECT_EQ(fixtures::get16(header(), 10), 0xFFFFu);
        EXPECT_EQ(out().size(), depth == 8 ? 128u + 769u : 128u);
    }
}

// The header's window shows the view's height; the rows fetched are the
// bitmap's.
TEST_F(Save, WindowFromTheViewRowsFromTheBitmap) {
    host.serve(testhost::makeImage(8, 4, 5, pattern));
    // Set after serve(), so that the view still has 5 rows, whose last is number 4, while the
    // bitmap has only 2 to fetch.
    host.bitmap.Height = 2;
    ASSERT_EQ(save(8), RESULT_SUCCESS);
    EXPECT_EQ(fixtures::get16(header(), 10), 4u);
    EXPECT_EQ(host.count(Callback::Fetch), 2u);
}

TEST_F(Save, SaveFlagForTrueColourToTrueColour) {
    // The bit 0x400 is added only if both the bitmap and the output have 24 bits; 32 bits do not
    // count as true colour here. The caller's 0x10 must stay set in each case.
    const struct {
        int32_t bitmapDepth, outDepth;
        bool set;
    } cases[] = {{24, 24, true}, {8, 24, false}, {24, 8, false}, {32, 24, false}};
    for (const auto& c : cases) {
        restart();
        host.serve(testhost::makeImage(c.outDepth, 3, 2, pattern));
        host.bitmap.BitsPerPixel = c.bitmapDepth;
        request = host.request("out.pcx", c.outDepth);
        request.SaveFlags = 0x10;
        ASSERT_EQ(fltSave(&request), RESULT_SUCCESS);
        const uint32_t flags = c.set ? 0x410u : 0x10u;
        EXPECT_EQ(request.SaveFlags, flags);
        // One prepare, two fetches and one release. The flag is added between the first call and
        // the second.
        ASSERT_EQ(host.calls().size(), 4u);
        EXPECT_EQ(host.calls()[0].saveFlags, 0x10u) << "PrepareConversion sees the caller's word";
        EXPECT_EQ(host.calls()[1].saveFlags, flags);
        EXPECT_EQ(host.calls()[2].saveFlags, flags);
    }
}

// Builds an expected colour map of 48 bytes in red, green, blue order, with zeros for the colours
// not given. It has room for sixteen entries at most.
std::vector<uint8_t> rgbOf(std::initializer_list<PaletteEntry> entries) {
    Bytes map(48, 0);
    size_t i = 0;
    for (const PaletteEntry& e : entries) {
        map[i++] = e.Red;
        map[i++] = e.Green;
        map[i++] = e.Blue;
    }
    return map;
}

// Which header palette each pair of output and view depth gets, and when the
// rows are inverted: only 1-bit output swaps white, black for black, white.
TEST_F(Save, HeaderPaletteAndInversion) {
    // Components stand in blue, green, red order, so nearBlack is the colour 0 0 1. The fourth
    // bytes 7 and 9 show that the test for white and black ignores them.
    const PaletteEntry white{255, 255, 255, 7}, black{0, 0, 0, 9}, nearBlack{1, 0, 0, 0},
        red{0, 0, 200, 0};
    // Sixteen even greys: colour 0 is 0, colour 1 is 17 in each component, and so on to 17 * 15 =
    // 255.
    Bytes ramp(48);
    for (int i = 0; i < 48; ++i) ramp[size_t(i)] = uint8_t(17 * (i / 3));
    // Bytes 1 to 48, all different, so a colour or component out of place cannot go unnoticed.
    Bytes sixteen(48);
    for (int i = 0; i < 48; ++i) sixteen[size_t(i)] = uint8_t(i + 1);
    const struct {
        const char* what;
        int32_t out, view;
        PaletteEntry e0, e1;
        Bytes map;
        bool inverted;
    } cases[] = {
        {"1 from 1, white black", 1, 1, white, black, rgbOf({black, white}), true},
        {"1 from 8, white black", 1, 8, white, black, rgbOf({black, white}), true},
        {"1, black white", 1, 1, black, white, rgbOf({black, white}), false},
        {"1, white and 0 0 1", 1, 1, white, nearBlack, rgbOf({white, nearBlack}), false},
        {"1, red black", 1, 1, red, black, rgbOf({red, black}), false},
        {"4 from 1, white black", 4, 1, white, black, rgbOf({white, black}), false},
        {"8 from 1, white black", 8, 1, white, black, rgbOf({white, black}), false},
        {"24 from 1, white black", 24, 1, white, black, rgbOf({white, black}), false},
        {"4 from 8", 4, 8, white, black, ramp, false},
        {"4 from 4", 4, 4, {}, {}, sixteen, false},
        {"4 from 24", 4, 24, {}, {}, sixteen, false},
        {"8 from 8", 8, 8, white, black, Bytes(48, 0), false},
        {"24 from 24", 24, 24, white, black, Bytes(48, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        Image image = testhost::makeImage(c.out, 11, 2, pattern, 0x3C);
        // The rows are made at the output depth, as after a conversion, while the view claims its
        // own depth. The header's palette follows from the pair of them.
        image.bitsPerPixel = c.view;
        // The cases that expect the view's own sixteen colours need all of them set: entry 0 is
        // blue 3, green 2, red 1, which the header must hold as 1 2 3.
        if (c.map == sixteen) {
            for (int i = 0; i < 16; ++i)
                image.palette[i] = {uint8_t(3 * i + 3), uint8_t(3 * i + 2), uint8_t(3 * i + 1), 0};
        } else {
            image.palette[0] = c.e0;
            image.palette[1] = c.e1;
            // Entries from 2 up are not zero, so a header that copied more than the first two
            // colours would differ from the zeros that rgbOf leaves.
            for (int i = 2; i < 256; ++i) image.palette[i] = {uint8_t(i), 1, 2, 3};
        }
        host.serve(image);
        ASSERT_EQ(save(c.out), RESULT_SUCCESS);
        EXPECT_EQ(colourMap(), c.map);
        // fltSave complements a row in the host's own buffer. The buffers are therefore compared
        // too, over the whole row with its padding, and must be unchanged where no inversion is
        // due.
        std::vector<Bytes> used;
        for (const Bytes& row : image.rows) {
            Bytes r = row;
            if (c.inverted)
                for (auto& b : r) b = uint8_t(~b);
            used.push_back(r);
        }
        EXPECT_EQ(host.rowsAfterUse(), used) << "complemented across BytesPerLine, or untouched";
        const int planes = c.out == 24 ? 3 : 1;
        EXPECT_EQ(decodePlaneRows(out(), planeLength(11, c.out), size_t(2 * planes)),
                  planeRowsOf(image, c.out, {0, 1}, c.inverted));
    }
}

TEST_F(Save, FetchFailureEndsTheSave) {
    const Image image = testhost::makeImage(8, 6, 3, pattern);
    // Each pair is the fetch that fails, counted from 1, and its result. Unlike PrepareConversion,
    // where 5 lets the save go on, a fetch ends it even with a positive 2, and that value is
    // returned.
    for (auto [nth, value] : {std::pair{2, 0}, {1, -100}, {3, 2}}) {
        SCOPED_TRACE(value);
        restart();
        host.serve(image);
        host.failFetch(uint64_t(nth), value);
        EXPECT_EQ(save(8), value);
        EXPECT_EQ(host.count(Callback::Fetch), size_t(nth));
        const Trace trace = host.mergedTrace();
        // The failing fetch must be the last call before the clean-up: no write for that row and
        // no trailer.
        EXPECT_EQ(Trace(trace.end() - 4, trace.end()),
                  (Trace{"fetch(" + std::to_string(nth - 1) + ")=" + std::to_string(value), "close",
                         "release", "free"}));
        std::vector<int> before;
        for (int y = 0; y < nth - 1; ++y) before.push_back(y);
        size_t end = 0;
        // The second fetch failing leaves row 0 alone in the file; the first failing leaves only
        // the 128 bytes of the header.
        EXPECT_EQ(decodePlaneRows(out(), 6, before.size(), &end), planeRowsOf(image, 8, before));
        EXPECT_EQ(out().size(), end) << "the file holds the header and the rows before";
    }
}

// The clean-up that ends every path after the open: close, release, then
// the plane buffer (24 bits) and the encode buffer.
Trace cleanUp(int32_t depth) {
    return depth == 24 ? Trace{"close", "release", "free", "free"}
                       : Trace{"close", "release", "free"};
}

// The last n entries, or the whole trace if it is shorter, so that the range cannot start before
// its beginning.
Trace tail(const Trace& trace, size_t n) {
    return Trace(trace.end() - long(std::min(n, trace.size())), trace.end());
}

TEST_F(Save, EveryWriteFailingInTurn) {
    for (int32_t depth : {1, 4, 8, 24}) {
        restart();
        host.serve(testhost::makeImage(depth, 7, 2, pattern));
        ASSERT_EQ(save(depth), RESULT_SUCCESS);
        // A first save without faults tells how many writes there are to fail: one for the header,
        // one per plane-row and two for the 8-bit trailer. Two rows thus make 3 writes at 1 and 4
        // bits, 5 at 8 bits and 7 at 24 bits.
        const size_t writes = kernel.count(Op::Write);
        EXPECT_EQ(writes, 1 + 2 * (depth == 24 ? 3u : 1u) + (depth == 8 ? 2u : 0u));
        for (size_t n = 1; n <= writes; ++n) {
            // A write that stores too little and one that reports an error must end alike, with
            // the same result and the same clean-up.
            for (Fault fault : {Fault::Short, Fault::Error}) {
                SCOPED_TRACE(std::to_string(depth) + " bits, write " + std::to_string(n));
                restart();
                kernel.failNth(Op::Write, n, fault);
                EXPECT_EQ(save(depth), RESULT_WRITE_FAILED);
                EXPECT_EQ(kernel.count(Op::Write), n) << "nothing written after the failure";
                EXPECT_EQ(tail(host.mergedTrace(), cleanUp(depth).size()), cleanUp(depth));
                EXPECT_EQ(host.count(Callback::Release), 1u);
            }
        }
    }
}

TEST_F(Save, AllocationAndOpenFailures) {
    // One 24-bit image serves the 8-bit cases too, because each case fails before a row is
    // fetched. Five pixels give a plane-row of 6, hence 2 * 6 + 2 = 14 bytes for the encode
    // buffer, and a row of 15 bytes rounded up to 16 for the plane buffer.
    host.serve(testhost::makeImage(24, 5, 1, pattern));
    const struct {
        int32_t depth;
        Op op;
        int nth;
        Fault fault;
        int32_t result;
        Trace trace;
    } cases[] = {
        {8,
         Op::Alloc,
         1,
         Fault::Null,
         RESULT_NO_MEMORY,
         {"prepare(8)=1", "alloc(14)=0", "release"}},
        {24,
         Op::Alloc,
         1,
         Fault::Null,
         RESULT_NO_MEMORY,
         {"prepare(24)=1", "alloc(14)=0", "release"}},
        {24,
         Op::Alloc,
         2,
         Fault::Null,
         RESULT_NO_MEMORY,
         {"prepare(24)=1", "alloc(14)=1", "alloc(16)=0", "release", "free"}},
        {8,
         Op::Open,
         1,
         Fault::OpenFail,
         RESULT_CREATE_FAILED,
         {"prepare(8)=1", "alloc(14)=1", "open(out.pcx,33538,128)=-1", "release", "free"}},
        {24,
         Op::Open,
         1,
         Fault::OpenFail,
         RESULT_CREATE_FAILED,
         {"prepare(24)=1", "alloc(14)=1", "alloc(16)=1", "open(out.pcx,33538,128)=-1", "release",
          "free", "free"}},
    };
    for (const auto& c : cases) {
        restart();
        kernel.failNth(c.op, uint64_t(c.nth), c.fault);
        EXPECT_EQ(save(c.depth), c.result);
        // The traces show what each stage owes: the release always, a free for each buffer that
        // was obtained, and no close when the open failed.
        EXPECT_EQ(host.mergedTrace(), c.trace);
    }
}

// A null name goes to the kernel as it comes, which refuses it.
TEST_F(Save, NullFileNameCannotBeCreated) {
    host.serve(testhost::makeImage(8, 5, 1, pattern));
    request = host.request(nullptr, 8);
    EXPECT_EQ(fltSave(&request), RESULT_CREATE_FAILED);
    // The conversion had already been prepared when the open failed, so its release is still owed.
    EXPECT_EQ(host.count(Callback::Release), 1u);
}

TEST_F(Save, ExistingFileIsEmptiedAndRewritten) {
    // The old content is longer than the new page, so bytes left over from it would show in the
    // file's size.
    kernel.putFile("out.pcx", Bytes(5000, 0x55));
    host.serve(testhost::makeImage(4, 6, 2, pattern));
    ASSERT_EQ(save(4), RESULT_SUCCESS);
    size_t end = 0;
    // Six pixels of 4 bits take 3 bytes, padded to a plane-row of 4.
    decodePlaneRows(out(), 4, 2, &end);
    EXPECT_EQ(out().size(), end);
    EXPECT_EQ(out()[0], 0x0A);
}

// Width, height and plane-row length must fit the header's signed 16-bit
// fields, or the page would load back at another size: such a save is
// refused after the conversion, before any buffer or file.
TEST_F(Save, SizesTheHeaderCannotCarryAreRefused) {
    // The header holds width - 1, so 32768 pixels still fit as 32767. At 8 and 24 bits the even
    // plane-row length is the tighter limit: 32766 fits, but 32767 is rounded up to 32768. Height
    // 0 is accepted and width 0 is not. INT32_MAX tries a width that overflows 32 bits when
    // rounded up.
    const struct {
        int32_t depth, width, height;
        bool fits;
    } cases[] = {
        {8, 0, 1, false},          {8, -3, 1, false},     {24, 0, 0, false},
        {1, 32768, 1, true},       {4, 32768, 1, true},   {1, 32769, 1, false},
        {4, 32769, 1, false},      {8, 32766, 1, true},   {8, 32767, 1, false},
        {24, 32766, 1, true},      {24, 32767, 1, false}, {8, 3, 32768, true},
        {8, 3, 32769, false},      {8, 3, -1, false},     {8, 3, 0, true},
        {24, INT32_MAX, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.depth) + " bits, " + std::to_string(c.width) + " x " +
                     std::to_string(c.height));
        restart();
        kernel.putFile("out.pcx", Bytes{1, 2, 3});
        // Rows are made for a width that can be allocated, and the view is then given the width
        // and height under test, which may be negative or huge. The limit of 40000 lies above the
        // widest accepted case.
        Image image = testhost::makeImage(c.depth, std::clamp(c.width, 0, 40000), 1, pattern);
        image.width = c.width;
        image.height = c.height;
        host.serve(image);
        // The image has only one row, whatever height the view claims, so the bitmap must ask for
        // no more than that.
        host.bitmap.Height = 1;
        if (!c.fits) {
            EXPECT_EQ(save(c.depth), RESULT_BAD_FORMAT);
            EXPECT_EQ(host.mergedTrace(),
                      (Trace{"prepare(" + std::to_string(c.depth) + ")=1", "release"}));
            EXPECT_EQ(out(), (Bytes{1, 2, 3})) << "the file is left alone";
            continue;
        }
        ASSERT_EQ(save(c.depth), RESULT_SUCCESS);
        EXPECT_EQ(fixtures::get16(header(), 8), uint32_t(c.width - 1) & 0xFFFF);
        // The mask gives the sixteen bits as stored: height 32768 becomes 0x7FFF and height 0
        // becomes 0xFFFF.
        EXPECT_EQ(fixtures::get16(header(), 10), uint32_t(c.height - 1) & 0xFFFF);
        const uint32_t length = fixtures::get16(header(), 66);
        EXPECT_EQ(length, uint32_t(planeLength(c.width, c.depth)));
        // The largest even number that a signed 16-bit field can hold.
        EXPECT_LE(length, 32766u);
    }
}

// A 24-bit view whose BytesPerLine is short of a plane-row still gets a plane
// buffer of a whole plane-row.
TEST_F(Save, PlaneBufferHoldsAPlaneRow) {
    Image image = testhost::makeImage(24, 5, 1, pattern);
    // Two bytes are fewer than the 6 that a plane-row of five pixels takes, so the buffer must be
    // sized by the larger of the two.
    image.bytesPerLine = 2;
    host.serve(image);
    ASSERT_EQ(save(24), RESULT_SUCCESS);
    // The second kernel call is the plane buffer's allocation; the first is the encode buffer's.
    EXPECT_EQ(kernel.calls()[1].text(), "alloc(6)=1");
    image.bytesPerLine = 16;
    EXPECT_EQ(decodePlaneRows(out(), 6, 3), planeRowsOf(image, 24, {0}));
}

// Page numbers above 1, the append flag and the replace and insert flags take
// the multi-page path, which does not create a single-page file.
TEST_F(Save, MultiPageConditions) {
    host.serve(testhost::makeImage(8, 5, 1, pattern));
    // Page numbers of 0 and below count as a single page, like 1. The row with 0x3FB and 0x3FFF
    // sets many other flag bits to show that they do not choose the multi-page path.
    const struct {
        int32_t page;
        uint32_t saveFlags, pageFlags;
        bool multi;
    } cases[] = {{1, 0, 0, false},
                 {0, 0, 0, false},
                 {-4, 0, 0, false},
                 {1, 0x3FB, 0x3FFF, false},
                 {2, 0, 0, true},
                 {1, SAVEFLAG_APPEND_PAGE, 0, true},
                 {1, 0, PAGEFLAG_REPLACE, true},
                 {1, 0, PAGEFLAG_INSERT, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        restart();
        request = host.request("out.pcx", 8);
        request.PageNumber = c.page;
        request.SaveFlags = c.saveFlags;
        request.PageFlags = c.pageFlags;
        const int32_t result = fltSave(&request);
        const Bytes file = out();
        // The path is told by the file: a single-page save starts it with 0x0A, whereas a DCX file
        // or no file at all does not. For the multi-page cases the result is left open.
        const bool singlePage = !file.empty() && file[0] == 0x0A;
        EXPECT_EQ(singlePage, !c.multi);
        EXPECT_TRUE(c.multi || result == RESULT_SUCCESS) << result;
    }
}

}  // namespace

namespace {

// Round trips through the module's own loader.
int32_t QX_CALL collectRow(void*, BitmapHandle* bitmap, const uint8_t* row, int32_t, int32_t,
                           int32_t, void* rows) {
    // The row is copied, since the pointer is only relied on during the call. `rows` is the vector
    // passed as the request's UserData.
    static_cast<std::vector<Bytes>*>(rows)->emplace_back(row, row + bitmap->BytesPerLine);
    return RESULT_SUCCESS;
}

// What remains of a load once its bitmap is freed: the plain fields of the handle may still be
// read, but the palette must be taken from the copy here.
struct Loaded {
    int32_t result = 0;
    BitmapHandle bitmap{};
    std::vector<Bytes> rows;
    std::vector<PaletteEntry> palette;
};

Loaded load(testkernel::Kernel& kernel, const char* name) {
    Loaded loaded;
    loaded.bitmap.BitsPerPixel = 24;
    FilterLoadRequest request{};
    request.FileName = name;
    request.Bitmap = &loaded.bitmap;
    request.ReceiveRow = &collectRow;
    request.UserData = &loaded.rows;
    request.PageNumber = 1;
    request.ReadBufferSize = 4096;
    loaded.result = fltLoad(&request);
    // The palette has to be copied before krnFreeBitmap below. It stays empty for a page without
    // colours, such as one of 24 bits.
    if (loaded.bitmap.ColorCount > 0) loaded.palette = kernel.palette(loaded.bitmap.Palette);
    krnFreeBitmap(&loaded.bitmap);
    return loaded;
}

// The colour of pixel x of a row, as 0xRRGGBB.
uint32_t colourAt(const Bytes& row, int32_t depth, int32_t x, const PaletteEntry* palette) {
    // The leftmost pixel sits in the highest bits. At 1 bit, pixel 9 is bit 6 of byte 1; at 4
    // bits, pixel 5 is the low half of byte 2. At 24 bits the colour comes straight from the row
    // and the palette is not touched.
    uint32_t index;
    switch (depth) {
        case 1:
            index = (row[size_t(x / 8)] >> (7 - x % 8)) & 1;
            break;
        case 4:
            index = (row[size_t(x / 2)] >> (x % 2 ? 0 : 4)) & 15;
            break;
        case 8:
            index = row[size_t(x)];
            break;
        default:
            return uint32_t(row[size_t(3 * x)]) << 16 | uint32_t(row[size_t(3 * x + 1)]) << 8 |
                   row[size_t(3 * x + 2)];
    }
    const PaletteEntry& e = palette[index];
    return uint32_t(e.Red) << 16 | uint32_t(e.Green) << 8 | e.Blue;
}

// The page loads back at its size and depth, with the fetched rows in the
// order fetched: the same bytes (but the padding bits of 1- and 4-bit rows)
// and the same colours, also where a white, black pair was stored inverted.
TEST_F(Save, LoadsBackAsFetched) {
    const PaletteEntry white{255, 255, 255, 0}, black{0, 0, 0, 0}, teal{30, 20, 10, 0},
        sand{50, 100, 200, 0};
    const struct {
        int32_t depth, width, height, perspective;
        PaletteEntry e0, e1;
    } cases[] = {
        {1, 1, 3, 0, teal, sand},     {1, 9, 3, 0, white, black},    {1, 16, 2, 2, black, white},
        {1, 33, 4, 0, white, black},  {4, 1, 2, 0, teal, sand},      {4, 5, 3, 2, teal, sand},
        {4, 8, 3, 0, teal, sand},     {8, 1, 2, 0, teal, sand},      {8, 3, 3, 0, teal, sand},
        {8, 64, 3, 2, teal, sand},    {24, 1, 2, 0, teal, sand},     {24, 3, 3, 0, teal, sand},
        {24, 10, 3, 2, teal, sand},   {1, 32768, 2, 0, teal, sand},  {4, 32768, 1, 0, teal, sand},
        {8, 32766, 2, 0, teal, sand}, {24, 32766, 1, 0, teal, sand},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.depth) + " bits, width " + std::to_string(c.width) +
                     (c.perspective == 2 ? ", bottom-up" : ""));
        restart();
        Image image = testhost::makeImage(c.depth, c.width, c.height, pattern, 0x96);
        image.palette[0] = c.e0;
        image.palette[1] = c.e1;
        for (int i = 2; i < 256; ++i)
            image.palette[i] = {uint8_t(i), uint8_t(3 * i), uint8_t(99), 0};
        host.serve(image);
        host.bitmap.ViewPerspective = c.perspective;
        ASSERT_EQ(save(c.depth), RESULT_SUCCESS);
        const Loaded loaded = load(kernel, "out.pcx");
        ASSERT_EQ(loaded.result, RESULT_SUCCESS);
        EXPECT_EQ(loaded.bitmap.Width, c.width);
        EXPECT_EQ(loaded.bitmap.Height, c.height);
        EXPECT_EQ(loaded.bitmap.BitsPerPixel, c.depth);
        ASSERT_EQ(loaded.rows.size(), size_t(c.height));
        // Enough to recognise the white, black pair among the palettes listed above, since it
        // looks at the red components alone.
        const bool inverted = c.depth == 1 && c.e0.Red == 255 && c.e1.Red == 0;
        // Only bytes that hold pixels are compared: 9 pixels of 1 bit make 9 bits and 2 bytes.
        const int32_t bits = c.depth * c.width, dataBytes = (bits + 7) / 8;
        for (int32_t i = 0; i < c.height; ++i) {
            // Loaded rows come in the order they were fetched, so with perspective 2 and 3 rows,
            // loaded row 0 is the image's row 2.
            const int32_t y = c.perspective == 2 ? c.height - 1 - i : i;
            Bytes fetched(image.rows[size_t(y)].begin(), image.rows[size_t(y)].begin() + dataBytes);
            Bytes back(loaded.rows[size_t(i)].begin(), loaded.rows[size_t(i)].begin() + dataBytes);
            if (inverted)
                for (auto& b : fetched) b = uint8_t(~b);
            if (bits % 8) {
                // Keeps the pixel bits of the last byte: 9 bits leave one, mask 0x80; five 4-bit
                // pixels make 20 bits and leave four, mask 0xF0.
                const uint8_t mask = uint8_t(0xFF << (8 - bits % 8));
                fetched.back() &= mask;
                back.back() &= mask;
            }
            ASSERT_EQ(back, fetched) << "row " << i;
            // 24-bit rows have no palette and are settled by the bytes; so are the very wide rows,
            // which would take long pixel by pixel.
            if (c.depth == 24 || c.width > 64) continue;
            // Each side is looked up in its own palette. Where the rows were complemented the bits
            // differ but the header's two colours were swapped as well, so the colours must agree
            // with the image's untouched row.
            for (int32_t x = 0; x < c.width; ++x)
                ASSERT_EQ(colourAt(loaded.rows[size_t(i)], c.depth, x, loaded.palette.data()),
                          colourAt(image.rows[size_t(y)], c.depth, x, image.palette))
                    << "pixel " << x << " of row " << i;
        }
    }
}

}  // namespace
