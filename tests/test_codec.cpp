// The codec on memory, without a kernel: the page queries a host asks
// (bounds, header, palette source, data extent) and the directory edits as
// pure functions.
#include <gtest/gtest.h>

#include <vector>

#include "dcx/edit.h"
#include "dcx/pages.h"
#include "pcx/paths.h"
#include "tests/support/fixtures.h"

using fixtures::Bytes;

namespace {

using qx::PaletteSource;

// Red climbs with i while green falls, and the two are equal for no whole i, so no entry is grey
// and these colours cannot be mistaken for a grey ramp. Entry 0 is 0x00FF40.
uint32_t colourOf(int i) {
    return uint32_t(i) << 16 | uint32_t(255 - i) << 8 | 0x40;
}

// A page of width x 2 pixels at the header's depth, its rows coded one byte
// value each, and what follows its data.
Bytes page(fixtures::Header h, int width, const Bytes& after = {}) {
    // Sets the window only. The stride must already be in the header, because the amount of raw
    // data below is taken from it and not from width.
    h.size(width, 2);
    const Bytes raw(size_t(h.bytesPerLine) * h.planes * 2, 0x11);
    // Both rows are coded in one go, so a run may cross from the first into the second. With
    // depth(8, 1, 4) the 8 raw bytes become C8 11, and the page is 130 bytes long before `after`.
    return fixtures::concat({h.bytes(), fixtures::rle(raw), after});
}

// Leaves the window at its default; page() sets it from its own width.
fixtures::Header depth(int bits, int planes, int stride) {
    fixtures::Header h;
    h.depth(bits, planes).stride(stride);
    return h;
}

// Asks for the facts of page `number`, counted from 1, of a file held in memory. The file and both
// work buffers belong to this call, and the facts are returned by value. The default capacity of
// 64 bytes is less than one PCX header.
qx::PageFacts describe(const Bytes& file, uint32_t number, uint32_t capacity = 64) {
    qx::MemoryReader memory(file.data(), uint32_t(file.size()));
    std::vector<uint8_t> directory(qx::DCX_DIRECTORY_SIZE), buffer(capacity);
    qx::PageFacts facts;
    // An EXPECT and not an ASSERT, since GoogleTest's fatal assertions can only stand in functions
    // returning void. After a failure the caller still goes on with whatever facts holds.
    EXPECT_TRUE(qx::dcxDescribePage(memory.reader(), directory.data(), number, buffer.data(),
                                    capacity, facts));
    return facts;
}

const Bytes kTrailer = fixtures::trailer(colourOf);
// The multiplication copies i into all three components, so entry 200 is 0xC8C8C8. Only the
// colours tell this trailer from kTrailer; the marker and the length of 769 bytes are the same.
const Bytes kGreyTrailer = fixtures::trailer([](int i) { return uint32_t(i) * 0x010101u; });

// The case of a user who replaced the page after an 8-bit page: the old
// page's bytes stay behind it, unlisted, and the 8-bit page keeps its own
// trailer, not the one at its end offset.
TEST(PageQueries, ReplacedPageAfterAnEightBitPageLeavesItsOwnTrailer) {
    // 128 header bytes, 2 coded bytes and a 769-byte trailer: 899 in all, as is the old page.
    const Bytes eight = page(depth(8, 1, 4), 4, kTrailer);
    const Bytes oldPage = page(depth(8, 1, 4), 4, kGreyTrailer);
    const Bytes bars = page(depth(4, 1, 2), 4);
    // The pages lie at 4100, 4999 and 5898, and the order {0, 2} lists the first and the last. The
    // 769 bytes before 5898 are thus the old page's grey trailer, a well-formed one that must not
    // be picked for page 1.
    const Bytes file = fixtures::dcx({eight, oldPage, bars}, 4100, {0, 2});

    const qx::PageFacts first = describe(file, 1);
    EXPECT_EQ(first.pageCount, 2u);
    EXPECT_TRUE(first.extent.InDirectory);
    EXPECT_EQ(first.extent.StartOffset, 4100u);
    EXPECT_EQ(first.extent.EndOffset, 4100u + eight.size() + oldPage.size())
        << "to the next listed page";
    // Fatal, because dataEnd is compared only once it is known to be given. The expected value is
    // 4100 + 130 = 4230, where the page's own trailer begins.
    ASSERT_TRUE(first.hasDataEnd);
    EXPECT_EQ(first.dataEnd, 4100u + eight.size() - kTrailer.size());
    EXPECT_EQ(first.palette.source, PaletteSource::OwnTrailer);
    EXPECT_EQ(first.palette.colours, 256);
    // The marker byte is skipped on the trailer's side; the palette holds just the 768 colour
    // bytes.
    EXPECT_EQ(Bytes(first.palette.rgb, first.palette.rgb + 768),
              Bytes(kTrailer.begin() + 1, kTrailer.end()));

    const qx::PageFacts second = describe(file, 2);
    EXPECT_EQ(second.extent.StartOffset, 4100u + eight.size() + oldPage.size());
    EXPECT_EQ(second.header.PlaneBytesPerLine, 2);
    EXPECT_EQ(second.layout.bitsPerPixel, 4);
    EXPECT_EQ(second.palette.source, PaletteSource::HeaderSixteen);
}

TEST(PageQueries, PaletteSourceIsTheLoadersRule) {
    // The colour map stays all zero, so its first two entries are equal.
    fixtures::Header sameColours = depth(1, 1, 2);
    fixtures::Header twoColours = depth(1, 1, 2);
    twoColours.colour(0, 1, 0, 9).colour(1, 200, 1, 1);
    fixtures::Header generated = depth(1, 3, 2);
    generated.version = 4;
    // Long enough to hold a trailer, but 0x33 stands where the marker would be. The case after it
    // uses the bare 130-byte page, which is too short for any trailer.
    const Bytes eightBitsNoMarker = page(depth(8, 1, 4), 4, Bytes(769, 0x33));
    // In the DCX case three 0x55 bytes separate page 1's data from the trailer. The page is 902
    // bytes long, so the trailer is not at its data end (4230) but does fill the last 769 bytes
    // before its end offset (5002).
    struct Case {
        const char* name;
        Bytes file;
        PaletteSource source;
        int colours;
    } cases[] = {
        {"PCX, trailer at the end", page(depth(8, 1, 4), 4, kTrailer), PaletteSource::EndTrailer,
         256},
        {"PCX, no marker", eightBitsNoMarker, PaletteSource::GreyRamp, 256},
        {"PCX, shorter than a trailer", page(depth(8, 1, 4), 4), PaletteSource::GreyRamp, 256},
        {"DCX, own trailer missing, one at the end",
         fixtures::dcx({page(depth(8, 1, 4), 4, fixtures::concat({Bytes(3, 0x55), kTrailer})),
                        page(depth(8, 1, 4), 4)}),
         PaletteSource::EndTrailer, 256},
        {"equal header colours", page(sameColours, 8), PaletteSource::BlackAndWhite, 2},
        {"two header colours", page(twoColours, 8), PaletteSource::HeaderTwoColours, 2},
        {"three planes, version 4", page(generated, 8), PaletteSource::Generated, 16},
        {"four planes", page(depth(1, 4, 2), 8), PaletteSource::HeaderSixteen, 16},
        {"24 bits", page(depth(8, 3, 4), 4), PaletteSource::None, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Plain PCX files go through the same query as page 1, so one loop covers both kinds of
        // file.
        const qx::PageFacts facts = describe(c.file, 1);
        EXPECT_EQ(facts.palette.source, c.source) << qx::pcxPaletteSourceName(facts.palette.source);
        EXPECT_EQ(facts.palette.colours, c.colours);
    }
    // Components of exactly 1 become 255, as the loader shows them.
    const qx::PageFacts two = describe(page(twoColours, 8), 1);
    // The components 0, 9 and 200 come through unchanged.
    EXPECT_EQ(Bytes(two.palette.rgb, two.palette.rgb + 6), (Bytes{255, 0, 9, 200, 255, 255}));
    const qx::PageFacts grey = describe(eightBitsNoMarker, 1);
    EXPECT_EQ(grey.palette.rgb[3 * 200], 200);
}

TEST(PageQueries, MissingHeaderIsRefused) {
    // The page's 40 bytes are fewer than the 128 of a header.
    const Bytes file = fixtures::dcx({Bytes(40, 0x0A)});
    qx::MemoryReader memory(file.data(), uint32_t(file.size()));
    std::vector<uint8_t> directory(qx::DCX_DIRECTORY_SIZE), buffer(16);
    qx::PageFacts facts;
    // Called directly because describe() expects success. The extent is still filled in on
    // refusal: the only page ends with the file, at 4140.
    EXPECT_FALSE(
        qx::dcxDescribePage(memory.reader(), directory.data(), 1, buffer.data(), 16, facts));
    EXPECT_FALSE(facts.hasHeader);
    EXPECT_EQ(facts.extent.EndOffset, file.size());
}

// The decoder on bytes in memory: a run that crosses plane-rows, then the
// data's end (zeros, and the count of bytes made).
TEST(MemoryDecode, RunsCrossRowsAndTheEndGivesZeros) {
    // A run of five 7s, then two literal bytes: 7 decoded bytes for the 8 that two rows ask for.
    const Bytes coded{0xC5, 0x07, 0x01, 0x02};
    qx::MemoryReader memory(coded.data(), uint32_t(coded.size()));
    const qx::StreamReader in = memory.reader();
    // Smaller than the 4 coded bytes, so the stream does not fit the buffer at once.
    Bytes buffer(3);
    qx::RleDecodeState state;
    qx::rleBeginPage(state, buffer.data(), 3);
    Bytes row(4, 0xEE);
    EXPECT_EQ(qx::pcxDecodeScanline(row.data(), in, 4, state), 4);
    EXPECT_EQ(row, (Bytes{7, 7, 7, 7}));
    // The fifth 7 is kept in state between the calls and opens this row. The count returned is 3
    // because the last byte is filler: it must be written as 0 over the 7 left from the first row.
    EXPECT_EQ(qx::pcxDecodeScanline(row.data(), in, 4, state), 3);
    EXPECT_EQ(row, (Bytes{7, 1, 2, 0}));
    EXPECT_TRUE(qx::rleDataEnded(state));
}

// ---- Directory edits ---------------------------------------------------------

struct Directory {
    // Declared before dir, which is built from its data pointer; members are initialised in this
    // order. The vector must not be resized afterwards, or dir would point at released storage.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(qx::DCX_DIRECTORY_SIZE, 0);
    qx::DcxDirectory dir{bytes.data()};
    // Word 0 takes the magic and the offsets follow from word 1. The zero after the last offset
    // comes from the initial fill and ends the list.
    explicit Directory(std::vector<uint32_t> offsets, bool magic = true) {
        if (magic) dir.setWord(0, qx::DCX_MAGIC);
        for (size_t i = 0; i < offsets.size(); ++i) dir.setWord(uint32_t(i + 1), offsets[i]);
    }
    std::vector<uint32_t> listed() const {
        std::vector<uint32_t> out;
        for (uint32_t i = 1; i <= dir.pageCount(); ++i) out.push_back(dir.word(i));
        return out;
    }
};

TEST(DirectoryEdit, EntersAPageAsAskedWithoutAKernel) {
    using Check = qx::DcxEntry::Check;
    // size is the file's length before the edit and page the number asked for.
    struct Case {
        const char* name;
        std::vector<uint32_t> offsets;
        bool magic;
        uint32_t size, page;
        bool replace, insert;
        // expected
        Check check;
        // listed is true when an insert or replace hits an existing entry, and false for an
        // append. grow means that the data must move to make room for the directory.
        bool listed, grow;
        // Directory bytes once the page is entered: magic, entries and terminator. Three pages
        // need 4 + 12 + 4 = 20.
        uint32_t needed;
        std::vector<uint32_t> after;
        // The file offset at which the new page's data goes.
        uint32_t at;
    } cases[] = {
        {"append",
         {4100, 5000},
         true,
         6000,
         3,
         false,
         false,
         Check::Ready,
         false,
         false,
         20,
         {4100, 5000, 6000},
         6000},
        {"insert before page 1",
         {4100, 5000},
         true,
         6000,
         1,
         false,
         true,
         Check::Ready,
         true,
         false,
         20,
         {6000, 4100, 5000},
         6000},
        {"replace page 2",
         {4100, 5000},
         true,
         6000,
         2,
         true,
         false,
         Check::Ready,
         true,
         false,
         16,
         {4100, 6000},
         6000},
        {"replace wins over insert",
         {4100, 5000},
         true,
         6000,
         1,
         true,
         true,
         Check::Ready,
         true,
         false,
         16,
         {6000, 5000},
         6000},
        {"modes drop past the list",
         {4100},
         true,
         6000,
         5,
         true,
         true,
         Check::Ready,
         false,
         false,
         16,
         {4100, 6000},
         6000},
        {"short directory grows",
         {16, 300},
         true,
         400,
         3,
         false,
         false,
         Check::Ready,
         false,
         true,
         20,
         {4100, 4384, 4484},
         4484},
        {"a PCX file becomes page 1",
         {},
         false,
         500,
         2,
         false,
         false,
         Check::Ready,
         false,
         true,
         16,
         {4100, 4600},
         4600},
        {"an empty file",
         {},
         false,
         0,
         1,
         false,
         false,
         Check::Ready,
         false,
         true,
         12,
         {4100},
         4100},
        {"would wrap past 4 GiB",
         {16, 0xFFFFFF00u},
         true,
         400,
         3,
         false,
         false,
         Check::WouldWrap,
         false,
         true,
         20,
         {},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Directory d(c.offsets, c.magic);
        const qx::DcxEntry plan = qx::dcxPlanEntry(d.dir, c.size, c.page, c.replace, c.insert);
        EXPECT_EQ(plan.check, c.check);
        EXPECT_EQ(plan.listed, c.listed);
        EXPECT_EQ(plan.grow, c.grow);
        // A refused plan is not applied, so needed, after and at are not compared for the wrapping
        // case. There, moving 0xFFFFFF00 up by 4100 - 16 = 4084 would pass 32 bits.
        if (plan.check != Check::Ready) continue;
        EXPECT_EQ(plan.needed, c.needed);
        // The growth moves the data up by plan.distance.
        const uint32_t length = plan.grow ? (c.size ? c.size + plan.distance : 4100) : c.size;
        // The new page goes at the file's end as it stands after the growth. For the short
        // directory the distance is 4084, so 400 becomes 4484 and the old entries 16 and 300
        // become 4100 and 4384. An empty file has nothing to move and starts with the 4100
        // directory bytes alone.
        EXPECT_EQ(qx::dcxApplyEntry(d.dir, plan, c.page, length), c.at);
        EXPECT_TRUE(d.dir.isDcx());
        EXPECT_EQ(d.listed(), c.after);
    }

    std::vector<uint32_t> full(qx::DCX_MAX_PAGES, 4100);
    Directory d(full);
    // An insert needs one entry more than the list can hold, while a replacement keeps the count.
    EXPECT_EQ(qx::dcxPlanEntry(d.dir, 9000, 1, false, true).check, Check::Full);
    EXPECT_EQ(qx::dcxPlanEntry(d.dir, 9000, 1, true, false).check, Check::Ready)
        << "replacing fits";
}

TEST(DirectoryEdit, RemovesAnEntry) {
    using Check = qx::DcxRemoval::Check;
    struct Case {
        std::vector<uint32_t> offsets;
        bool magic;
        // Signed, because kDcxLastPage is a negative value that stands for the last page.
        int32_t page;
        Check check;
        std::vector<uint32_t> after;
    } cases[] = {
        {{10, 20, 30}, true, 2, Check::Removed, {10, 30}},
        {{10, 20, 30}, true, qx::kDcxLastPage, Check::Removed, {10, 20}},
        {{10, 20, 30}, true, 4, Check::BadPage, {10, 20, 30}},
        {{10, 20, 30}, true, 0, Check::BadPage, {10, 20, 30}},
        {{10}, true, 1, Check::NotMultiPage, {10}},
        {{10, 20}, false, 1, Check::NotMultiPage, {}},
    };
    for (const Case& c : cases) {
        Directory d(c.offsets, c.magic);
        const qx::DcxRemoval removal = qx::dcxRemoveEntry(d.dir, c.page);
        EXPECT_EQ(removal.check, c.check) << c.page;
        if (removal.check == Check::Removed) {
            // What has to be written back: for three pages 16 bytes, being the magic, the two
            // entries left and the terminator.
            EXPECT_EQ(removal.bytes, 4 * c.offsets.size() + 4);
        }
        if (c.magic) {
            EXPECT_EQ(d.listed(), c.after) << c.page;
        }
    }
    Directory full(std::vector<uint32_t>(qx::DCX_MAX_PAGES, 9));
    // Page 1 is listed, yet this removal refuses a full directory; the next test covers the
    // variant that accepts one.
    EXPECT_EQ(qx::dcxRemoveEntry(full.dir, 1).check, Check::BadPage);
}

// The host's removal from a full directory: the entries after the page move
// down, word 1023 becomes the terminator, and word 1024 (here a stray value)
// is neither read into the list nor among the bytes to write; other
// directories come out as the module's removal leaves them.
TEST(DirectoryEdit, RemovesAnEntryOfAFullDirectoryWhenAsked) {
    using Check = qx::DcxRemoval::Check;
    std::vector<uint32_t> offsets;
    // Each offset is different, so a wrong entry removed or a shift by one place shows in the
    // list.
    for (uint32_t i = 0; i < qx::DCX_MAX_PAGES; ++i) offsets.push_back(4100 + 10 * i);
    for (const int32_t page : {1, 512, 1023, qx::kDcxLastPage}) {
        Directory d(offsets);
        d.dir.setWord(1024, 0xDEADBEEF);
        const qx::DcxRemoval removal = qx::dcxRemoveEntryEvenFull(d.dir, page);
        ASSERT_EQ(removal.check, Check::Removed) << page;
        // 4096 bytes cover words 0 to 1023, which leaves out word 1024.
        EXPECT_EQ(removal.bytes, 4u * 1023 + 4);
        std::vector<uint32_t> left = offsets;
        // The vector counts from 0: page 512 is element 511, and the last page, asked for by its
        // negative value, is element 1022.
        left.erase(left.begin() + (page < 0 ? 1022 : page - 1));
        EXPECT_EQ(d.listed(), left) << page;
        EXPECT_EQ(d.dir.word(1023), 0u);
        EXPECT_EQ(d.dir.word(1024), 0xDEADBEEFu);
    }
    Directory full(offsets);
    // Below the first page, one past the last, and a negative number other than kDcxLastPage. None
    // of them may change the list.
    for (const int32_t page : {0, 1024, -2})
        EXPECT_EQ(qx::dcxRemoveEntryEvenFull(full.dir, page).check, Check::BadPage) << page;
    EXPECT_EQ(full.listed(), offsets);
    Directory three({10, 20, 30}), same({10, 20, 30});
    EXPECT_EQ(qx::dcxRemoveEntryEvenFull(three.dir, 2).bytes,
              qx::dcxRemoveEntry(same.dir, 2).bytes);
    // Compares the whole buffers, so words beyond the list must agree too.
    EXPECT_EQ(three.bytes, same.bytes);
    Directory one({10});
    EXPECT_EQ(qx::dcxRemoveEntryEvenFull(one.dir, 1).check, Check::NotMultiPage);
}

}  // namespace
