// The host's bitmap and its row callback.
#include "platform/host/bitmap.h"
#include "tests/support/kernel_test.h"

using fixtures::Bytes;

namespace {

// Feeds rows to a host bitmap through its row callback and checks where they land, which bytes are
// kept and which calls are refused. The tests build a HostBitmap, some with storage from allocate,
// then send rows through receive and look at row(), record() or the returned code. The kernel
// fixture's count of live bitmaps shows whether destroying them released the storage.
class HostBitmapTest : public KernelTest {};

int32_t receive(BitmapHandle* b, const uint8_t* row, int32_t index) {
    return host::hostReceiveRow(nullptr, b, row, ROWFLAG_ALWAYS, index, 1, nullptr);
}

TEST_F(HostBitmapTest, StoresRowsWhereTheyBelong) {
    for (int32_t perspective : {0, 2}) {
        host::HostBitmap bitmap(8);
        ASSERT_TRUE(bitmap.allocate(5, 3, 8));
        EXPECT_EQ(bitmap.record().Flags & BITMAPFLAG_ALLOCATED, BITMAPFLAG_ALLOCATED);
        ASSERT_EQ(bitmap.record().BytesPerLine, 8);
        bitmap.handle()->ViewPerspective = perspective;
        const Bytes row{1, 2, 3, 4, 5, 6, 7, 8, 0xEE};  // one byte more than BytesPerLine
        ASSERT_EQ(receive(bitmap.handle(), row.data(), 2), RESULT_SUCCESS);
        EXPECT_EQ(Bytes(bitmap.row(2), bitmap.row(2) + 8), Bytes(row.begin(), row.end() - 1));
        EXPECT_EQ(Bytes(bitmap.row(0), bitmap.row(0) + 8), Bytes(8, 0));
        const uint8_t* storage = bitmap.record().Storage;
        // With three rows of 8 bytes, row 2 starts at 2 * 8 = 16 in the plain view, while
        // perspective 2 stores rows bottom up and puts it at offset 0.
        EXPECT_EQ(bitmap.row(2), perspective == 2 ? storage : storage + 16);
        EXPECT_EQ(bitmap.row(1)[8 - 1], 0) << "nothing past BytesPerLine";
    }
    EXPECT_EQ(kernel.liveBitmaps(), 0u) << "the storage goes with the bitmap";
}

TEST_F(HostBitmapTest, RefusesRowsWithNowhereToGo) {
    const Bytes row(64, 9);
    host::HostBitmap none;
    // Height and line size are set by hand so that index 0 is in range and the missing storage
    // alone explains the refusal.
    none.handle()->Height = 4;
    none.handle()->BytesPerLine = 4;
    EXPECT_EQ(receive(none.handle(), row.data(), 0), RESULT_NO_MEMORY) << "no storage";

    host::HostBitmap tooLarge;
    EXPECT_FALSE(tooLarge.allocate(65535, 65535, 32));
    EXPECT_EQ(receive(tooLarge.handle(), row.data(), 0), RESULT_NO_MEMORY);

    host::HostBitmap small;
    ASSERT_TRUE(small.allocate(4, 2, 8));
    // Valid indexes are 0 and 1, so 2 is the first one past the end.
    for (int32_t index : {-1, 2, INT32_MAX, INT32_MIN})
        EXPECT_EQ(receive(small.handle(), row.data(), index), RESULT_NO_MEMORY) << index;
    EXPECT_EQ(receive(small.handle(), nullptr, 0), RESULT_NO_MEMORY) << "no row";
    EXPECT_EQ(host::hostReceiveRow(nullptr, nullptr, row.data(), 3, 0, 1, nullptr),
              RESULT_NO_MEMORY);
    EXPECT_EQ(small.row(2), nullptr);
}

TEST_F(HostBitmapTest, PaletteReadBack) {
    host::HostBitmap bitmap;
    EXPECT_TRUE(bitmap.palette().empty());
    const PaletteEntry entries[2] = {{1, 2, 3, 0}, {4, 5, 6, 0}};
    bitmap.handle()->Palette = krnCreatePalette(entries, 2);
    bitmap.handle()->ColorCount = 2;
    const std::vector<PaletteEntry> back = bitmap.palette();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].Blue, 4);
    EXPECT_EQ(back[1].Red, 6);
}

}  // namespace
