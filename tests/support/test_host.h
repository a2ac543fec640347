// test_host.h - a host for fltSave tests: PrepareConversion, FetchRow and
// ReleaseConversion that serve an in-memory image exactly as given, log every
// call beside the test kernel's log, and fail on request.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "abi/qxpcx.h"

namespace testhost {

using Bytes = std::vector<uint8_t>;

// The converted image the host serves: its rows are already in the view's
// depth, and FetchRow copies row i into the row buffer for row index i.
struct Image {
    int32_t width = 0, height = 0;
    int32_t bitsPerPixel = 0;  // the view's depth; 0 gives the depth asked for
    int32_t bytesPerLine = 0;  // the view's and the row buffer's; 0 gives rows padded to 4 bytes
    int32_t xResolution = 72, yResolution = 72;
    std::vector<Bytes> rows;
    PaletteEntry palette[256] = {};
};

// Bytes of a row padded to 4 bytes, as the host's bitmaps keep them.
int32_t paddedRowBytes(int32_t width, int32_t depth);

// An image of pixel(x, y) at a depth of 1, 4, 8 or 24 bits: leftmost pixel in
// the high bits of a byte; 24-bit pixels are 0xRRGGBB, stored red first.
// Bytes past the last pixel of a row hold `padding`.
Image makeImage(int32_t depth, int32_t width, int32_t height,
                const std::function<uint32_t(int32_t x, int32_t y)>& pixel, uint8_t padding = 0);

enum class Callback { Prepare, Fetch, Release };

struct Call {
    Callback callback = Callback::Prepare;
    int32_t depth = 0;       // Prepare: the depth asked for
    int32_t row = -1;        // Fetch: the row index
    uint32_t saveFlags = 0;  // the SaveFlags word as the callback found it
    int32_t result = 0;
    uint64_t kernelCalls = 0;  // test kernel calls made before this one
    std::string text() const;  // "prepare(8)=1", "fetch(2)=1", "release"
};

class Host {
  public:
    static Host& get();
    // Forgets image, bitmap, faults and log.
    void reset();

    // What the host serves and the request's bitmap (BitsPerPixel, Height and
    // ViewPerspective are what the saver reads of it). reset() makes the
    // bitmap 8-bit and top-down with no rows.
    Image image;
    BitmapHandle bitmap{};

    // Serves `image` for a bitmap of the same size and depth.
    void serve(Image served);

    // Faults. PrepareConversion returns prepareResult, and below 1 leaves the
    // slots null; the n-th FetchRow (1-based) returns `value` instead of 1.
    int32_t prepareResult = 1;
    void failFetch(uint64_t nth, int32_t value);
    int32_t releaseResult = 0;  // ignored by the saver

    // A request for `name` at `depth` with this host's callbacks and bitmap.
    FilterSaveRequest request(const char* name, int32_t depth);

    // Log.
    const std::vector<Call>& calls() const { return calls_; }
    size_t count(Callback callback) const;
    std::vector<std::string> trace() const;
    // The test kernel's trace with the host's calls put in where they came.
    std::vector<std::string> mergedTrace() const;
    // Rows as FetchRow delivered them, after the saver was done with them
    // (the row buffer as it stood at the next fetch or at release).
    const std::vector<Bytes>& rowsAfterUse() const { return used_; }
    // Calls out of order or with arguments other than the conversion's.
    const std::vector<std::string>& violations() const { return violations_; }
    // Every PrepareConversion was released exactly once, and nothing broke a rule.
    bool clean() const;

    // The callbacks, as plain functions.
    static int32_t QX_CALL prepare(BitmapHandle* bitmap, BitmapHandle** view, int32_t depth,
                                   uint32_t* saveFlags, uint8_t** rowBuffer, int32_t rowsPerFetch,
                                   uint32_t option1, uint32_t option2, ConversionPalette** palette);
    static int32_t QX_CALL fetch(BitmapHandle* bitmap, BitmapHandle* view, uint8_t* rowBuffer,
                                 int32_t row, int32_t rowsPerFetch, uint32_t saveFlags,
                                 uint32_t option1, uint32_t option2, ConversionPalette* palette);
    static int32_t QX_CALL release(BitmapHandle* bitmap, BitmapHandle** view, uint32_t* saveFlags,
                                   uint8_t** rowBuffer, ConversionPalette** palette);
    // QueryFileExists: 1, with FileExists telling whether the test kernel
    // holds the file.
    static int32_t QX_CALL fileExists(const char* name, int32_t* exists, int32_t reserved);

  private:
    Call& log(Callback callback);
    void keepUsedRow();

    BitmapHandle view_{};
    Bytes rowBuffer_;
    ConversionPalette palette_{};
    uint32_t option1_ = 0, option2_ = 0;
    void* slots_[4] = {};  // addresses of the view, flags, row buffer and palette slots
    bool live_ = false;    // prepared and not yet released
    int32_t fetched_ = -1;
    int prepares_ = 0, releases_ = 0;
    std::vector<std::pair<uint64_t, int32_t>> fetchFaults_;
    uint64_t fetches_ = 0;
    std::vector<Call> calls_;
    std::vector<Bytes> used_;
    std::vector<std::string> violations_;
};

}  // namespace testhost
