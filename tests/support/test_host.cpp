/*
 * Plays the host's side of a save: request() hands out the static callbacks, and the saver's calls
 * come back through prepare, fetch and release. None of them gets a context pointer, so they reach
 * image, log and checks through the one Host::get(). Each of the three logs itself, compares its
 * arguments with what prepare recorded, and notes a breach in violations_ instead of stopping the
 * test. Log entries also carry the test kernel's call count, by which mergedTrace() interleaves
 * the two logs.
 */
#include "tests/support/test_host.h"

#include <algorithm>
#include <cstring>

#include "tests/support/test_kernel.h"

namespace testhost {

namespace {
// The two differ, so that fetch notices when they arrive swapped relative to prepare.
constexpr uint32_t kOption1 = 0x11110001u, kOption2 = 0x22220002u;
}

int32_t paddedRowBytes(int32_t width, int32_t depth) {
    // Rounds up to whole 32-bit words, multiplying in 64 bits against overflow: 10 pixels of 24
    // bits are 240 bits, (240 + 31) / 32 = 8 words, so 32 bytes.
    return int32_t(((int64_t(width) * depth + 31) / 32) * 4);
}

Image makeImage(int32_t depth, int32_t width, int32_t height,
                const std::function<uint32_t(int32_t, int32_t)>& pixel, uint8_t padding) {
    Image image;
    image.width = width;
    image.height = height;
    image.bitsPerPixel = depth;
    image.bytesPerLine = paddedRowBytes(width, depth);
    for (int32_t y = 0; y < height; ++y) {
        Bytes row(size_t(image.bytesPerLine), padding);
        const int32_t dataBytes = depth == 24 ? 3 * width : (width * depth + 7) / 8;
        // The pixel bytes must start at zero, because the 1- and 4-bit cases OR their values in;
        // the bytes behind them keep the padding.
        std::fill_n(row.begin(), dataBytes, 0);
        for (int32_t x = 0; x < width; ++x) {
            const uint32_t v = pixel(x, y);
            switch (depth) {
                case 1:
                    // Pixel 0 goes to bit 7; pixel 10 lands in byte 1 at bit 7 - 2 = 5.
                    row[size_t(x / 8)] |= uint8_t((v & 1) << (7 - x % 8));
                    break;
                case 4:
                    row[size_t(x / 2)] |= uint8_t((v & 15) << (x % 2 ? 0 : 4));
                    break;
                case 8:
                    row[size_t(x)] = uint8_t(v);
                    break;
                default:
                    row[size_t(3 * x)] = uint8_t(v >> 16);
                    row[size_t(3 * x + 1)] = uint8_t(v >> 8);
                    row[size_t(3 * x + 2)] = uint8_t(v);
            }
        }
        // The unused low bits of the last byte of a 1- or 4-bit row.
        if (depth < 8 && (width * depth) % 8)
            row[size_t(dataBytes - 1)] |=
                uint8_t(padding & ((1u << (8 - (width * depth) % 8)) - 1));
        image.rows.push_back(std::move(row));
    }
    return image;
}

std::string Call::text() const {
    switch (callback) {
        case Callback::Prepare:
            return "prepare(" + std::to_string(depth) + ")=" + std::to_string(result);
        case Callback::Fetch:
            return "fetch(" + std::to_string(row) + ")=" + std::to_string(result);
        case Callback::Release:
            return "release";
    }
    return "?";
}

// Lives until the process ends, so a test sees the state left by an earlier one unless it calls
// reset().
Host& Host::get() {
    static Host host;
    return host;
}

void Host::reset() {
    *this = Host();
}

// Other fields of bitmap keep their values. prepare builds the view from image and not from
// bitmap, so a test may change either one afterwards to make them disagree.
void Host::serve(Image served) {
    image = std::move(served);
    bitmap.Width = image.width;
    bitmap.Height = image.height;
    bitmap.BitsPerPixel = image.bitsPerPixel;
    bitmap.BytesPerLine = image.bytesPerLine;
}

// When several faults name the same fetch, the first one added wins. A value of 1 reports success
// although the row buffer was not filled.
void Host::failFetch(uint64_t nth, int32_t value) {
    fetchFaults_.push_back({nth, value});
}

// Points at this host's own bitmap, whose address the callbacks compare with, so later changes to
// bitmap show through the request.
FilterSaveRequest Host::request(const char* name, int32_t depth) {
    FilterSaveRequest r{};
    r.FileName = name;
    r.Bitmap = &bitmap;
    r.BitsPerPixel = depth;
    r.ConversionOption1 = kOption1;
    r.ConversionOption2 = kOption2;
    r.PrepareConversion = &Host::prepare;
    r.ReleaseConversion = &Host::release;
    r.FetchRow = &Host::fetch;
    r.QueryFileExists = &Host::fileExists;
    return r;
}

// The call itself succeeds either way, and a null name counts as absent. It is not logged, so it
// shows in no trace.
int32_t Host::fileExists(const char* name, int32_t* exists, int32_t /*reserved*/) {
    *exists = name && testkernel::Kernel::get().hasFile(name) ? 1 : 0;
    return 1;
}

size_t Host::count(Callback callback) const {
    return size_t(std::count_if(calls_.begin(), calls_.end(),
                                [callback](const Call& c) { return c.callback == callback; }));
}

std::vector<std::string> Host::trace() const {
    std::vector<std::string> out;
    for (const Call& c : calls_) out.push_back(c.text());
    return out;
}

// A host call with kernelCalls 3 comes after kernel entries 0 to 2. The check against
// kernel.size() matters when the kernel's log was cleared in between and the recorded counts
// exceed what is left.
std::vector<std::string> Host::mergedTrace() const {
    const std::vector<std::string> kernel = testkernel::Kernel::get().trace();
    std::vector<std::string> out;
    size_t k = 0;
    for (const Call& c : calls_) {
        for (; k < c.kernelCalls && k < kernel.size(); ++k) out.push_back(kernel[k]);
        out.push_back(c.text());
    }
    out.insert(out.end(), kernel.begin() + long(std::min(k, kernel.size())), kernel.end());
    return out;
}

// Also true when no conversion was ever prepared, as both counts are then 0.
bool Host::clean() const {
    return prepares_ == releases_ && !live_ && violations_.empty();
}

// The reference points into calls_ and holds only until the next log(), so each callback fills in
// its entry before another is made.
Call& Host::log(Callback callback) {
    Call c;
    c.callback = callback;
    c.kernelCalls = testkernel::Kernel::get().callCount();
    calls_.push_back(c);
    return calls_.back();
}

// Copies the row late, so that changes the saver made in the buffer are included. fetched_ is 0 or
// more only after a fetch that delivered a row, and going back to -1 prevents keeping it twice.
// The clamp covers views whose BytesPerLine is negative or larger than the capped buffer.
void Host::keepUsedRow() {
    if (fetched_ >= 0)
        used_.emplace_back(
            rowBuffer_.begin(),
            rowBuffer_.begin() + std::clamp<long>(view_.BytesPerLine, 0, long(rowBuffer_.size())));
    fetched_ = -1;
}

int32_t Host::prepare(BitmapHandle* bitmap, BitmapHandle** view, int32_t depth, uint32_t* saveFlags,
                      uint8_t** rowBuffer, int32_t rowsPerFetch, uint32_t option1, uint32_t option2,
                      ConversionPalette** palette) {
    Host& h = get();
    Call& call = h.log(Callback::Prepare);
    call.depth = depth;
    call.saveFlags = saveFlags ? *saveFlags : 0;
    call.result = h.prepareResult;
    // Counts since the last reset(), so a second conversion is a violation even after the first
    // was released.
    if (++h.prepares_ > 1) h.violations_.push_back("PrepareConversion called twice");
    if (bitmap != &h.bitmap) h.violations_.push_back("PrepareConversion: not the request's bitmap");
    if (rowsPerFetch != 1) h.violations_.push_back("PrepareConversion: rows per fetch not 1");
    if (*view || *rowBuffer || *palette)
        h.violations_.push_back("PrepareConversion: slots not null");
    h.option1_ = option1;
    h.option2_ = option2;
    // The slots' addresses are kept, not their contents, because release must be given the same
    // slots.
    h.slots_[0] = view;
    h.slots_[1] = saveFlags;
    h.slots_[2] = rowBuffer;
    h.slots_[3] = palette;
    // Set before the result is looked at: a prepare that fails still has to be released once for
    // clean() to hold.
    h.live_ = true;
    if (h.prepareResult < 1) return h.prepareResult;

    const Image& im = h.image;
    h.view_ = BitmapHandle{};
    h.view_.Width = im.width;
    h.view_.Height = im.height;
    h.view_.BitsPerPixel = im.bitsPerPixel ? im.bitsPerPixel : depth;
    h.view_.BytesPerLine = im.bytesPerLine ? im.bytesPerLine : paddedRowBytes(im.width, depth);
    h.view_.XResolution = im.xResolution;
    h.view_.YResolution = im.yResolution;
    // Exactly BytesPerLine bytes, so that a sanitizer sees any read past them;
    // more only where a view claims fewer than a row of pixels needs.
    const int64_t w = std::max(im.width, 0), v = std::max(h.view_.BitsPerPixel, depth);
    // Sized for the deeper of the two depths and, except at 24 bits, rounded up to an even count:
    // 17 pixels of 1 bit need 3 bytes and get 4.
    const int64_t pixelBytes = v == 24 ? 3 * w : ((w * v + 7) / 8 + 1) / 2 * 2;
    const int64_t size = std::max<int64_t>({h.view_.BytesPerLine, pixelBytes, 1});
    // At least 1 byte, so that data() is not null, and at most 16 MiB, so that an absurd claimed
    // size does not exhaust memory. The fill makes a read before the first fetch visible.
    h.rowBuffer_.assign(size_t(std::min<int64_t>(size, int64_t{1} << 24)), 0xEE);
    std::memset(h.palette_.Reserved, 0x77, sizeof h.palette_.Reserved);
    std::memcpy(h.palette_.Entries, im.palette, sizeof im.palette);
    *view = &h.view_;
    *rowBuffer = h.rowBuffer_.data();
    *palette = &h.palette_;
    return h.prepareResult;
}

int32_t Host::fetch(BitmapHandle* bitmap, BitmapHandle* view, uint8_t* rowBuffer, int32_t row,
                    int32_t rowsPerFetch, uint32_t saveFlags, uint32_t option1, uint32_t option2,
                    ConversionPalette* palette) {
    Host& h = get();
    // Must come before the buffer is overwritten below, or the previous row would be lost.
    h.keepUsedRow();
    Call& call = h.log(Callback::Fetch);
    call.row = row;
    call.saveFlags = saveFlags;
    if (!h.live_ || h.prepareResult < 1) h.violations_.push_back("FetchRow without a conversion");
    if (bitmap != &h.bitmap || view != &h.view_ || rowBuffer != h.rowBuffer_.data() ||
        palette != &h.palette_ || rowsPerFetch != 1 || option1 != h.option1_ ||
        option2 != h.option2_)
        h.violations_.push_back("FetchRow: arguments other than the conversion's");
    ++h.fetches_;
    // A fetch that fails here leaves the buffer untouched and fetched_ at -1, so it adds nothing
    // to rowsAfterUse().
    for (const auto& [nth, value] : h.fetchFaults_)
        if (nth == h.fetches_) return call.result = value;
    if (row < 0 || size_t(row) >= h.image.rows.size()) {
        h.violations_.push_back("FetchRow: row " + std::to_string(row) + " not in the image");
        return call.result = -1000;
    }
    const Bytes& source = h.image.rows[size_t(row)];
    // Cleared first, so that a source row shorter than the buffer leaves no bytes of the previous
    // row behind it.
    std::fill(h.rowBuffer_.begin(), h.rowBuffer_.end(), 0);
    std::copy_n(source.begin(), std::min(source.size(), h.rowBuffer_.size()), h.rowBuffer_.begin());
    h.fetched_ = row;
    return call.result = 1;
}

int32_t Host::release(BitmapHandle* bitmap, BitmapHandle** view, uint32_t* saveFlags,
                      uint8_t** rowBuffer, ConversionPalette** palette) {
    Host& h = get();
    // No fetch follows the last row, so it is kept here.
    h.keepUsedRow();
    Call& call = h.log(Callback::Release);
    call.saveFlags = saveFlags ? *saveFlags : 0;
    if (!h.live_) h.violations_.push_back("ReleaseConversion without a live conversion");
    ++h.releases_;
    if (bitmap != &h.bitmap || view != h.slots_[0] || saveFlags != h.slots_[1] ||
        rowBuffer != h.slots_[2] || palette != h.slots_[3])
        h.violations_.push_back("ReleaseConversion: slots other than PrepareConversion's");
    h.live_ = false;
    // Only the caller's slots are cleared; the view, buffer and palette they pointed to remain
    // members of the host.
    if (view) *view = nullptr;
    if (rowBuffer) *rowBuffer = nullptr;
    if (palette) *palette = nullptr;
    return h.releaseResult;
}

}  // namespace testhost
