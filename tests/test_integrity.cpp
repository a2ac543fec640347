// The integrity reading: damaged pages and directories, each named with the
// row where the data ends; no truncation of a whole file reads as whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "dcx/integrity.h"
#include "tests/support/fixtures.h"

using fixtures::Bytes;
using fixtures::Header;

namespace {

// Builds small PCX and DCX files in memory, whole or damaged in a chosen way, and checks what
// qx::checkFile reports about them. The page builders code rows from ramp(), cut() ends a file at
// a chosen byte and dcxWith() writes a directory freely, so expected faults and row counts can be
// worked out by hand. Page and directory faults make whole() false, while offsets out of order and
// unlisted bytes leave it true. The last two tests cover truncations of sample files and the
// number of bytes the check asks for.
qx::FileIntegrity check(const Bytes& file) {
    qx::MemoryReader memory(file.data(), uint32_t(file.size()));
    return qx::checkFile(memory.reader(), uint32_t(file.size()));
}

Bytes pcx(const Header& h, const Bytes& data, const Bytes& tail = {}) {
    return fixtures::concat({h.bytes(), data, tail});
}

Bytes cut(Bytes b, size_t size) {
    b.resize(size);
    return b;
}

// Neighbouring values differ and stay below 0xC0, where count bytes begin, so the coded data are
// as long as the raw bytes. A cut after n data bytes therefore leaves exactly n decoded bytes.
Bytes ramp(size_t n, uint8_t seed = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 7 + seed) % 0xB0);  // literals only
    return b;
}

Bytes greyTrailer() {
    return fixtures::trailer([](int i) { return uint32_t(i) * 0x010101u; });
}

// Whole pages of each kind, rows coded one by one.
Bytes page1Bit() {  // 16 x 10, 1 plane of 1 bit
    return pcx(Header().size(16, 10).depth(1, 1).stride(2), fixtures::rle(ramp(20)));
}
Bytes page4Bit() {  // 7 x 6, 1 plane of 4 bits
    return pcx(Header().size(7, 6).depth(4, 1).stride(4), fixtures::rle(ramp(24)));
}
Bytes page4Planes() {  // 9 x 5, 4 planes of 1 bit
    return pcx(Header().size(9, 5).depth(1, 4).stride(2), fixtures::rle(ramp(40)));
}
Bytes page2Planes() {  // 9 x 8, 2 planes of 1 bit
    return pcx(Header().size(9, 8).depth(1, 2).stride(2), fixtures::rle(ramp(32)));
}
Bytes page8Bit() {  // 5 x 4, 1 plane of 8 bits, with its trailer
    // The stride of 6 pads the 5 pixels; 4 rows take 24 bytes, and the trailer adds 769.
    return pcx(Header().size(5, 4).depth(8, 1).stride(6), fixtures::rle(ramp(24)), greyTrailer());
}
Bytes page24Bit() {  // 3 x 7, 3 planes of 8 bits
    return pcx(Header().size(3, 7).depth(8, 3).stride(4), fixtures::rle(ramp(84, 3)));
}

// Sets the window fields directly, so that inverted or oversized values reach the check. The 40
// data bytes hold 20 rows of 2, more than the 10 rows asked for at most, so no data fault is mixed
// in.
Bytes withWindow(uint16_t xMin, uint16_t yMin, uint16_t xMax, uint16_t yMax) {
    Header h = Header().depth(1, 1).stride(2);
    h.xMin = xMin, h.yMin = yMin, h.xMax = xMax, h.yMax = yMax;
    return pcx(h, Bytes(40, 0x11));
}

struct Case {
    const char* name;
    Bytes file;
    uint32_t page;    // 1-based
    uint32_t faults;  // exactly these
    int64_t rowsComplete;
};

TEST(Integrity, DamagedPages) {
    Header notPcx = Header().size(4, 4);
    notPcx.manufacturer = 0x0B;
    Header version6 = Header().size(2, 1).depth(8, 1);
    version6.version = 6;
    Bytes rows8 = page8Bit();
    const Bytes data8(rows8.begin() + 128, rows8.end() - 769);
    // Rows stored as they stand (Encoding 0), their bytes from 0xC0 up.
    Header stored = Header().size(5, 4).depth(8, 1).stride(6);
    // Encoding 0 turns run decoding off. Decoded as runs, 24 bytes of 0xC1 would be 12 pairs
    // giving 12 bytes, 2 rows of 6; the 4 rows expected show that they are taken as stored.
    stored.encoding = 0;
    const Bytes storedPage = pcx(stored, Bytes(24, 0xC1), greyTrailer());
    // Complete rows are the decoded bytes divided by the row size, rounded down: the 1-bit page
    // cut after 7 bytes has 3 rows of 2, and the 24-bit page cut after 83 has 6 rows of 12. A
    // count byte without its value adds nothing, so {1, 2, 0xC2} gives 2 of the 4 bytes and no
    // row. A bad version, width or depth does not stop the row count.
    const Case cases[] = {
        {"stored 8-bit, whole", storedPage, 1, 0, 4},
        {"stored 8-bit, whole, a DCX page", fixtures::dcx({storedPage, page1Bit()}), 1, 0, 4},
        {"stored 8-bit, rows cut in row 3", pcx(stored, Bytes(15, 0xC1), greyTrailer()), 1,
         qx::kFaultDataEnds, 2},
        {"1-bit, whole", page1Bit(), 1, 0, 10},
        {"1-bit, cut in row 4", cut(page1Bit(), 128 + 7), 1, qx::kFaultDataEnds, 3},
        {"4-bit, cut in row 3", cut(page4Bit(), 128 + 9), 1, qx::kFaultDataEnds, 2},
        {"4 planes, cut in row 2", cut(page4Planes(), 128 + 12), 1, qx::kFaultDataEnds, 1},
        {"2 planes, cut in row 5", cut(page2Planes(), 128 + 17), 1, qx::kFaultDataEnds, 4},
        {"24-bit, cut in row 7", cut(page24Bit(), 128 + 83), 1, qx::kFaultDataEnds, 6},
        {"8-bit, whole", page8Bit(), 1, 0, 4},
        {"8-bit, cut in its data", cut(page8Bit(), 128 + 10), 1,
         qx::kFaultDataEnds | qx::kFaultTrailerMissing, 1},
        {"8-bit, trailer cut", cut(page8Bit(), rows8.size() - 300), 1, qx::kFaultTrailerMissing, 4},
        {"8-bit, no trailer", pcx(Header().size(5, 4).depth(8, 1).stride(6), data8), 1,
         qx::kFaultTrailerMissing, 4},
        // The trailer the loader takes from the file's end cuts the data short.
        {"8-bit, data runs into the trailer",
         pcx(Header().size(5, 4).depth(8, 1).stride(6), Bytes(data8.begin(), data8.end() - 5),
             greyTrailer()),
         1, qx::kFaultDataEnds, 3},
        {"header only", Header().size(300, 200).depth(1, 1).stride(38).bytes(), 1,
         qx::kFaultDataEnds, 0},
        {"a count byte without its value",
         pcx(Header().size(4, 1).depth(8, 1).stride(4), {1, 2, 0xC2}, greyTrailer()), 1,
         qx::kFaultDataEnds, 0},
        {"shorter than a header", cut(page1Bit(), 100), 1, qx::kFaultHeaderCut, 0},
        // The next page's bytes complete the header that the page cuts short.
        {"a DCX page ending inside its header", fixtures::dcx({cut(page1Bit(), 100), page1Bit()}),
         1, qx::kFaultHeaderCut | qx::kFaultDataEnds, 0},
        {"not a PCX header", pcx(notPcx, Bytes(20)), 1, qx::kFaultNotPcx, 0},
        {"version 6", pcx(version6, {1, 2}, greyTrailer()), 1, qx::kFaultVersion, 1},
        {"XMax 65534", withWindow(0, 0, 65534, 9), 1, qx::kFaultWidth, 10},
        {"window inverted", withWindow(0, 9, 15, 0), 1, qx::kFaultHeight, 0},
        {"2 planes of 8 bits", pcx(Header().size(2, 2).depth(8, 2).stride(2), Bytes(8, 1)), 1,
         qx::kFaultDepth, 2},
        {"planes and bits of -1", pcx(Header().size(8, 2).depth(0xFF, 0xFF).stride(1), Bytes(2, 1)),
         1, qx::kFaultDepth, 2},
        {"PlaneBytesPerLine short of the width",
         pcx(Header().size(100, 2).depth(1, 1).stride(10), Bytes(20, 1)), 1, qx::kFaultPlaneRow, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qx::FileIntegrity f = check(c.file);
        ASSERT_GE(f.pages.size(), c.page);
        const qx::PageIntegrity& p = f.pages[c.page - 1];
        EXPECT_EQ(p.faults, c.faults);
        EXPECT_EQ(p.rowsComplete, c.rowsComplete);
        // The other pages and the directory are intact in these cases, so the file is whole
        // exactly when page 1 has no fault.
        EXPECT_EQ(f.whole(), c.faults == 0);
    }
}

TEST(Integrity, WindowReadAsTheLoaderReadsIt) {
    // 65534 is -2 as a signed 16-bit number, so the width is -2 - 0 + 1 = -1, while the height is
    // 9 - 0 + 1 = 10.
    const qx::PageIntegrity p = check(withWindow(0, 0, 65534, 9)).pages[0];
    EXPECT_EQ(p.header.XMax, -2);
    EXPECT_EQ(p.width, -1);
    EXPECT_EQ(p.height, 10);
    const qx::PageIntegrity q =
        check(pcx(Header().size(100, 2).depth(1, 1).stride(10), {})).pages[0];
    // 100 pixels of 1 bit need 12.5 bytes, rounded up to 13, which the declared 10 does not hold.
    EXPECT_EQ(q.planeBytesNeeded, 13);
}

TEST(Integrity, TrailerPlaces) {
    // A plain file: right after the data, which is also the file's end.
    EXPECT_EQ(check(page8Bit()).pages[0].palette, qx::PaletteSource::OwnTrailer);
    EXPECT_EQ(check(page1Bit()).pages[0].palette, qx::PaletteSource::BlackAndWhite);
    // A DCX page followed by the bytes of a deleted page: its own trailer
    // after its data; one whose trailer is only at the page's end.
    const Bytes junk(900, 0x33);
    // The first page now ends in 900 bytes of 0x33, so its last 769 bytes have no trailer marker;
    // the palette can be found only right after the data.
    const Bytes own = fixtures::dcx({fixtures::concat({page8Bit(), junk}), page1Bit()});
    const qx::FileIntegrity f = check(own);
    EXPECT_TRUE(f.whole());
    EXPECT_EQ(f.pages[0].palette, qx::PaletteSource::OwnTrailer);
    ASSERT_EQ(f.unlisted.size(), 1u);
    EXPECT_EQ(f.unlisted[0].second - f.unlisted[0].first, junk.size());

    Bytes rows8 = page8Bit();
    // Keeps the header and data but not the trailer, which goes back in 40 bytes further on. With
    // 0x22 and not the marker after the data, the trailer is taken from the page's end and the 40
    // bytes count as unlisted.
    const Bytes data(rows8.begin(), rows8.end() - 769);
    const Bytes apart = fixtures::dcx({fixtures::concat({data, Bytes(40, 0x22), greyTrailer()})});
    const qx::FileIntegrity g = check(apart);
    EXPECT_TRUE(g.whole());
    EXPECT_EQ(g.pages[0].palette, qx::PaletteSource::EndTrailer);
    ASSERT_EQ(g.unlisted.size(), 1u);
    EXPECT_EQ(g.unlisted[0].second - g.unlisted[0].first, 40u);
}

// A DCX file with the directory words given, then `pages` back to back from
// `headerSize`; offsets written as `offsets` says, not from the pages.
Bytes dcxWith(std::vector<uint32_t> words, uint32_t headerSize, const std::vector<Bytes>& pages) {
    Bytes out(headerSize, 0);
    for (const Bytes& p : pages) out.insert(out.end(), p.begin(), p.end());
    fixtures::put32(out, 0, 0x3ADE68B1u);
    // Word i goes to byte 4 * (i + 1), after the magic. The zero fill supplies the terminator, but
    // only if headerSize leaves room for it: one word with a headerSize of 8 has none.
    for (size_t i = 0; i < words.size(); ++i) fixtures::put32(out, 4 * (i + 1), words[i]);
    return out;
}

TEST(Integrity, DirectoryFaults) {
    const Bytes a = page1Bit(), b = page4Bit();
    const uint32_t second = uint32_t(4100 + a.size());
    {
        SCOPED_TRACE("whole");
        const qx::FileIntegrity f = check(dcxWith({4100, second}, 4100, {a, b}));
        EXPECT_TRUE(f.whole());
        EXPECT_EQ(f.listed, 2u);
        // Magic, two offsets and the terminator are 4 words, 16 bytes; the zeros from there up to
        // 4100 are not reported as unlisted.
        EXPECT_EQ(f.directoryEnd, 16u);
        EXPECT_TRUE(f.unlisted.empty());
    }
    {
        SCOPED_TRACE("an offset past the end");
        const qx::FileIntegrity f = check(dcxWith({4100, 999999, second}, 4100, {a, b}));
        EXPECT_FALSE(f.whole());
        EXPECT_EQ(f.pages[0].faults, 0u);
        EXPECT_EQ(f.pages[1].faults, qx::kFaultOffsetPastEnd);
        EXPECT_EQ(f.pages[2].faults, 0u);
    }
    {
        SCOPED_TRACE("an offset inside the directory");
        const qx::FileIntegrity f = check(dcxWith({4100, 8}, 4100, {a}));
        EXPECT_EQ(f.pages[0].faults, 0u);
        // Tests the one bit, since a page read from the directory's own bytes can have other
        // faults as well.
        EXPECT_TRUE(f.pages[1].faults & qx::kFaultOffsetInDirectory);
    }
    {
        SCOPED_TRACE("out of order: not damage");
        const qx::FileIntegrity f = check(dcxWith({second, 4100}, 4100, {a, b}));
        EXPECT_TRUE(f.whole());
        EXPECT_EQ(f.outOfOrder, std::vector<uint32_t>{2});
    }
    {
        SCOPED_TRACE("the same offset twice");
        const qx::FileIntegrity f = check(dcxWith({4100, second, 4100}, 4100, {a, b}));
        EXPECT_FALSE(f.whole());
        EXPECT_EQ(f.pages[2].faults, qx::kFaultOffsetRepeated);
        // sameAs is indexed from 0 but holds a 1-based page number: the third entry repeats page
        // 1. Its rows are still counted, all 10.
        EXPECT_EQ(f.sameAs[2], 1u);
        EXPECT_EQ(f.pages[2].rowsComplete, 10);
    }
    {
        SCOPED_TRACE("no terminator before the first page");
        // An 8-byte directory area: the page's first bytes are read as offsets.
        const qx::FileIntegrity f = check(dcxWith({8}, 8, {a}));
        EXPECT_TRUE(f.terminatorMissing);
        EXPECT_FALSE(f.whole());
        EXPECT_EQ(f.pages[0].faults, 0u);
        // The word after offset 8 is the start of the page's header, which begins with a nonzero
        // byte, so it is taken as a second offset. Page 1 itself is found at 8 and is intact.
        EXPECT_GE(f.listed, 2u);
    }
    {
        SCOPED_TRACE("a directory cut before its terminator");
        const qx::FileIntegrity f = check(cut(dcxWith({4100}, 4100, {a}), 8));
        EXPECT_TRUE(f.terminatorMissing);
        EXPECT_EQ(f.pages[0].faults, qx::kFaultOffsetPastEnd);
    }
    {
        SCOPED_TRACE("bytes no page lists: not damage");
        const Bytes gap(50, 0x44);
        const qx::FileIntegrity f = check(dcxWith({4100, second + 50}, 4100, {a, gap, b}));
        EXPECT_TRUE(f.whole());
        ASSERT_FALSE(f.unlisted.empty());
        // Ranges are half open: page a takes 128 + 20 = 148 bytes from 4100, so the gap runs from
        // 4248 up to, but not including, 4298.
        EXPECT_EQ(f.unlisted.back(), std::make_pair(uint64_t(second), uint64_t(second + 50)));
    }
    {
        SCOPED_TRACE("no page listed");
        const qx::FileIntegrity f = check(dcxWith({}, 4100, {}));
        EXPECT_FALSE(f.whole());
        // Even with nothing listed there is one page entry to carry the fault, so pages[0] can be
        // read.
        EXPECT_EQ(f.pages[0].faults, qx::kFaultNoPage);
    }
    {
        SCOPED_TRACE("a short page ends at the next listed page");
        // 7 data bytes are 3 rows of 2 and one byte over; if the check read on into page b, the
        // missing rows would seem to be there.
        const Bytes shortPage = cut(page1Bit(), 128 + 7);
        const qx::FileIntegrity f = check(fixtures::dcx({shortPage, b}));
        EXPECT_EQ(f.pages[0].faults, qx::kFaultDataEnds);
        EXPECT_EQ(f.pages[0].rowsComplete, 3);
        EXPECT_EQ(f.pages[1].faults, 0u);
    }
}

// No truncation of a whole file is whole: the file ends inside the
// directory, a header, the data or a trailer.
TEST(Integrity, EveryTruncationIsDamaged) {
    const std::vector<std::pair<const char*, Bytes>> files = {
        {"1-bit", page1Bit()},
        {"4-bit", page4Bit()},
        {"4 planes", page4Planes()},
        {"2 planes", page2Planes()},
        {"8-bit", page8Bit()},
        {"24-bit", page24Bit()},
        {"DCX", fixtures::dcx({page8Bit(), page1Bit(), page24Bit(), page8Bit()})},
        {"DCX, short header", fixtures::dcx({page24Bit(), page8Bit()}, 16)},
    };
    for (const auto& [name, file] : files) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(check(file).whole());
        for (size_t size = 0; size < file.size(); ++size)
            ASSERT_FALSE(check(cut(file, size)).whole()) << "cut to " << size << " bytes";
    }
}

// The scan stops where the data runs out, whatever the header declares.
TEST(Integrity, CostFollowsTheBytes) {
    struct Counting {
        Bytes file;
        qx::StreamReader memory;
        uint64_t asked = 0;
    } counting{Header().size(32767, 32767).depth(8, 3).stride(32767).bytes(), {}, 0};
    // Must come before data() is taken below, since resizing can move the bytes. The 2272 bytes
    // after the header decode to 1136, far short of one row of 3 x 32767.
    counting.file.resize(2400, 0xC1);  // runs of one byte: the most rows per byte
    qx::MemoryReader memory(counting.file.data(), uint32_t(counting.file.size()));
    counting.memory = memory.reader();
    const qx::StreamReader reader{&counting,
                                  [](void* c, void* buffer, uint32_t count) noexcept {
                                      Counting& k = *static_cast<Counting*>(c);
                                      k.asked += count;
                                      return k.memory.read(k.memory.context, buffer, count);
                                  },
                                  [](void* c, uint32_t offset, int32_t origin) noexcept {
                                      Counting& k = *static_cast<Counting*>(c);
                                      return k.memory.seek(k.memory.context, offset, origin);
                                  }};
    const qx::FileIntegrity f = qx::checkFile(reader, uint32_t(counting.file.size()));
    EXPECT_EQ(f.pages[0].faults, qx::kFaultDataEnds);
    // The header declares about 3.2 GB of rows, the file has 2400 bytes. The bound of 12300 leaves
    // room to read the file more than once, but not for work that grows with the declared size.
    EXPECT_LT(counting.asked, 3u * 4100);
}

}  // namespace
