// What a load holds at its peak: its row buffers, the read buffer and the
// directory block, whatever the page's height; never memory that grows with
// the page.
#include "abi/qxpcx.h"
#include "tests/support/kernel_test.h"

using fixtures::Bytes;
using fixtures::Header;

namespace {

int32_t QX_CALL keepNothing(void*, BitmapHandle*, const uint8_t*, int32_t, int32_t, int32_t,
                            void*) {
    return RESULT_SUCCESS;
}

// Rows of zeros, each plane-row coded as runs.
Bytes zeroRows(int32_t planeBytes, int32_t planes, int32_t height) {
    Bytes out;
    for (int32_t r = 0; r < height * planes; ++r) {
        int32_t left = planeBytes;
        for (; left >= 63; left -= 63) out.insert(out.end(), {0xFF, 0x00});
        if (left) out.insert(out.end(), {static_cast<uint8_t>(0xC0 | left), 0x00});
    }
    return out;
}

struct Kind {
    const char* name;
    int bitsPerPlane, planes;
    int32_t planeBytes(int32_t width) const {
        const int32_t bytes = (width * bitsPerPlane + 7) / 8;
        return bytes + (bytes & 1);
    }
    // The row buffers' sizes for a width, with hostRow the bitmap's
    // BytesPerLine: the single-plane row buffer, or the decode and packed-row
    // buffers.
    int64_t rowBuffers(int32_t width, int32_t hostRow) const {
        const int64_t b = planeBytes(width);
        if (planes == 1) return std::max<int64_t>(hostRow + 20, b + 20);
        return (planes * b + 8) + (planes * b + 20 + (planes * bitsPerPlane == 3 ? b : 0));
    }
};

constexpr uint32_t kDirectoryBlock = 4100;

class Memory : public KernelTest {
  protected:
    // Loads page 1 of the file, keeping no row, and returns the peak of the
    // module's blocks; hostRow gets the bitmap's BytesPerLine.
    uint64_t peakOfLoad(const Bytes& file, uint32_t readBuffer, int32_t& hostRow) {
        kernel.reset();
        kernel.putFile("f", file);
        BitmapHandle bitmap{};
        bitmap.BitsPerPixel = 8;
        FilterLoadRequest request{};
        request.FileName = "f";
        request.Bitmap = &bitmap;
        request.ReceiveRow = keepNothing;
        request.PageNumber = 1;
        request.ReadBufferSize = readBuffer;
        EXPECT_EQ(fltLoad(&request), RESULT_SUCCESS);
        hostRow = bitmap.BytesPerLine;
        krnFreeBitmap(&bitmap);
        expectClean();
        return kernel.peakBytes();
    }
};

TEST_F(Memory, PeakOfALoadIsItsBuffersWhateverTheHeight) {
    const Kind kinds[] = {
        {"fax", 1, 1}, {"document", 8, 1}, {"drawing", 1, 4}, {"8 colours", 1, 3}, {"photo", 8, 3}};
    for (const Kind& kind : kinds)
        for (int32_t width : {1, 640, 5001})
            for (uint32_t readBuffer : {0u, 4096u, 65536u}) {
                uint64_t first = 0;
                for (int32_t height : {1, 40, 400}) {
                    Header h;
                    h.size(width, height)
                        .depth(kind.bitsPerPlane, kind.planes)
                        .stride(kind.planeBytes(width));
                    const Bytes page = fixtures::concat(
                        {h.bytes(), zeroRows(kind.planeBytes(width), kind.planes, height)});
                    for (bool inDcx : {false, true}) {
                        int32_t hostRow = 0;
                        const uint64_t peak =
                            peakOfLoad(inDcx ? fixtures::dcx({page}) : page, readBuffer, hostRow);
                        const int64_t buffers = kind.rowBuffers(width, hostRow) + readBuffer;
                        const std::string at =
                            std::string(kind.name) + " width " + std::to_string(width) +
                            " height " + std::to_string(height) + " read buffer " +
                            std::to_string(readBuffer) + (inDcx ? " in a DCX file" : "");
                        EXPECT_GE(peak, uint64_t(buffers)) << at;
                        EXPECT_LE(peak, uint64_t(buffers) + kDirectoryBlock) << at;
                        if (!first) first = peak;
                        if (!inDcx) {
                            EXPECT_EQ(peak, first)
                                << at << ": the peak grows with the page's height";
                        }
                    }
                }
            }
}

}  // namespace
