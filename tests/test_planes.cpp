// Plane assembly: bit merges into 4-bit pixels and the byte interleave.
#include <gtest/gtest.h>

#include <vector>

#include "pcx/planes.h"

using Bytes = std::vector<uint8_t>;

namespace {

// The merge writes fewer bytes than packed holds; the 0xEE bytes left at its end show that nothing
// was written past the last merged byte.
struct Case {
    const char* what;
    int32_t product, planeBytes, count;
    Bytes decoded;  // the planes back to back, planeBytes each
    Bytes packed;   // the whole packed buffer after the merge (pre-filled with 0xEE)
};

// Bits merge into 4-bit pixels, the left pixel in the high half of a byte and plane k giving bit
// k. Planes 0x80, 0x00, 0x80 set bits 0 and 2 of the first pixel only, so it is 5 and the packed
// bytes begin 0x50.
TEST(Planes, Merges) {
    const uint8_t E = 0xEE;
    // A count below planeBytes shortens what is taken from each plane but not where a plane
    // starts: with 4 bytes per plane and a count of 2, the interleave reads offsets 0, 4, 8 and
    // then 1, 5, 9.
    const Case cases[] = {
        {"3 planes, one pixel of 5", 3, 1, 1, {0x80, 0x00, 0x80}, {0x50, 0, 0, 0, E}},
        {"3 planes, all 7", 3, 1, 1, {0xFF, 0xFF, 0xFF}, {0x77, 0x77, 0x77, 0x77, E}},
        {"4 planes, rightmost 15", 4, 1, 1, {1, 1, 1, 1}, {0, 0, 0, 0x0F, E}},
        {"4 planes, two pixels of 8", 4, 1, 1, {0, 0, 0, 0xC0}, {0x88, 0, 0, 0, E}},
        {"4 planes, each plane its own bit",
         4,
         1,
         1,
         {0x80, 0x40, 0x20, 0x10},
         {0x12, 0x48, 0, 0, E}},
        {"24-bit interleave", 24, 2, 2, {10, 20, 30, 40, 50, 60}, {10, 30, 50, 20, 40, 60, E}},
        {"plane 3 is not read", 32, 1, 1, {1, 2, 3, 4}, {1, 2, 3, E}},
        {"short last plane: planes read at p x B",
         24,
         4,
         2,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {1, 5, 9, 2, 6, 10, E, E, E, E, E, E, E}},
        {"short bit merge",
         4,
         3,
         1,
         {0xFF, 1, 1, 0, 2, 2, 0, 3, 3, 0, 4, 4},
         {0x11, 0x11, 0x11, 0x11, E, E, E, E, E, E, E, E, E}},
        {"count 0 writes nothing", 3, 2, 0, {1, 2, 3, 4, 5, 6}, {E, E, E, E, E, E, E, E, E}},
        {"negative count writes nothing", 24, 2, -3, {1, 2, 3, 4, 5, 6}, {E, E, E, E, E, E, E}},
    };
    for (const Case& c : cases) {
        // The buffer is exactly as long as the expected bytes, so the comparison covers the
        // untouched rest too.
        Bytes packed(c.packed.size(), E);
        qx::pcxAssemblePlanes(c.decoded.data(), c.planeBytes, c.count, c.product, packed.data());
        EXPECT_EQ(packed, c.packed) << c.what;
    }
}

// Every pixel of a bit merge: value bit k from plane k, pixel q from bit 7 - q.
TEST(Planes, BitMergeAgreesPixelByPixel) {
    // Plane 3 is filled for both products, so with product 3 a merge that let it in would set bit
    // 3 of a pixel and differ from the value built here.
    for (int32_t product : {3, 4}) {
        Bytes decoded(4 * 256);
        for (int j = 0; j < 256; ++j) {
            // The four planes run through the byte values in different orders, so a swapped plane
            // shows. For j = 1 they hold 1, 7, 18 and 254.
            decoded[size_t(j)] = uint8_t(j);
            decoded[size_t(256 + j)] = uint8_t(j * 7);
            decoded[size_t(512 + j)] = uint8_t(j * 13 + 5);
            decoded[size_t(768 + j)] = uint8_t(255 - j);
        }
        // Each plane byte covers eight pixels, which at 4 bits fill four packed bytes.
        Bytes packed(4 * 256);
        qx::pcxAssemblePlanes(decoded.data(), 256, 256, product, packed.data());
        for (int j = 0; j < 256; ++j)
            for (int q = 0; q < 8; ++q) {
                int value = 0;
                for (int k = 0; k < (product == 4 ? 4 : 3); ++k)
                    value |= ((decoded[size_t(256 * k + j)] >> (7 - q)) & 1) << k;
                // For j = 1 and q = 7, bit 0 of the planes is 1, 1, 0, 0, so the value 3 is
                // expected in the low half of packed byte 7.
                const uint8_t byte = packed[size_t(4 * j + q / 2)];
                ASSERT_EQ(q % 2 ? byte & 0x0F : byte >> 4, value)
                    << "product " << product << ", byte " << j << ", pixel " << q;
            }
    }
}

}  // namespace
