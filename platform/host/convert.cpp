// convert.cpp - the host's conversion callbacks of a save (see convert.h).
#include "platform/host/convert.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "platform/kernel/bitmap_size.h"
#include "platform/kernel/palettes.h"

#if QXPCX_HAVE_IMAGEQUANT
#include <libimagequant.h>
#endif

namespace host {
namespace {

// Colours as 0xRRGGBB, so that sorting them is sorting by red, green, blue.
using Rgb = uint32_t;
// Each channel must already be within 0 to 255, since nothing masks it here: rgb(1, 2, 3) gives
// 0x010203, while a larger value would spill into the channel above.
constexpr Rgb rgb(uint32_t r, uint32_t g, uint32_t b) {
    return r << 16 | g << 8 | b;
}
constexpr uint32_t red(Rgb c) {
    return c >> 16 & 0xFF;
}
constexpr uint32_t green(Rgb c) {
    return c >> 8 & 0xFF;
}
constexpr uint32_t blue(Rgb c) {
    return c & 0xFF;
}
constexpr bool isGrey(Rgb c) {
    return red(c) == green(c) && green(c) == blue(c);
}

// The initializer follows the record's own field order, blue first and a zero last, which is the
// reverse of the order in an Rgb value.
PaletteEntry entry(Rgb c) {
    return PaletteEntry{uint8_t(blue(c)), uint8_t(green(c)), uint8_t(red(c)), 0};
}

// One converted bitmap: the view that fltSave reads, and the storage behind
// it. The view is the first member of a standard-layout record, so that the
// view pointer handed to the saver leads back to the whole conversion.
struct Buffers {
    std::vector<uint8_t> pixels;  // view rows, BytesPerLine each, unless `source` is set
    // Sized once in prepare and not resized afterwards, because the caller keeps the raw pointer
    // to its bytes until the release.
    std::vector<uint8_t> row;     // the row buffer FetchRow fills
    // A bitmap that already has the output's layout is not copied: FetchRow
    // takes each row from its storage, the bits past the width cleared.
    const uint8_t* source = nullptr;
    // The distance between rows in the host's own storage, which may be larger than the view's
    // BytesPerLine.
    size_t sourceStride = 0;
    size_t sourceBytes = 0;  // bytes of a row that hold pixels
    // Keeps the leading bits of the last pixel byte; 0xFF when the row's pixels end on a byte
    // boundary.
    uint8_t lastByteMask = 0xFF;
    ConversionPalette palette{};
    // Stays Exact unless the dithering or the quantizing path overwrites it, so the copying and
    // exact-palette paths need not set it.
    ConversionKind kind = ConversionKind::Exact;
};
struct Conversion {
    BitmapHandle view;
    Buffers* buffers;
};
static_assert(std::is_standard_layout<Conversion>::value, "the view leads back to the conversion");

// Valid only for a view that prepare made: the cast relies on the view being the first member of a
// Conversion, and any other BitmapHandle would lead to unrelated memory.
Conversion* conversionOf(BitmapHandle* view) {
    return reinterpret_cast<Conversion*>(view);
}

// Narrower than qx::validBitmapDepth, which also accepts 16 and 32; the pixel readers and writers
// below handle only these four depths.
bool hostDepth(int32_t bpp) {
    return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24;
}

// The leftmost pixel sits in the highest bits. At 1 bit, x = 10 reads byte 1 shifted right by 5;
// at 4 bits, x = 3 reads the low half of byte 1.
uint32_t indexAt(const uint8_t* row, int32_t x, int32_t bpp) {
    switch (bpp) {
        case 1:
            return row[x >> 3] >> (7 - (x & 7)) & 1;
        case 4:
            return row[x >> 1] >> ((x & 1) ? 0 : 4) & 0xF;
        default:
            return row[x];
    }
}

// Below 8 bits the value is OR-ed in, so the row must start as zeros and each pixel be written
// once. `v` must fit the depth, or its upper bits would land in a neighbouring pixel.
void putIndex(uint8_t* row, int32_t x, int32_t bpp, uint32_t v) {
    switch (bpp) {
        case 1:
            row[x >> 3] |= uint8_t(v << (7 - (x & 7)));
            break;
        case 4:
            row[x >> 1] |= uint8_t(v << ((x & 1) ? 0 : 4));
            break;
        default:
            row[x] = uint8_t(v);
            break;
    }
}

// The host bitmap as it is read: its rows, and its palette for indexed depths.
class Source {
  public:
    // Reads the palette once, up front, into a table of 256 colours, so that an index of any
    // indexed depth can be looked up without a range check. Entries past those the kernel gave are
    // black.
    explicit Source(const BitmapHandle& b) : b_(b) {
        if (indexed()) {
            PaletteEntry entries[256] = {};
            int32_t n = krnPaletteEntries(b.Palette, entries, 256);
            const int32_t most = 1 << b.BitsPerPixel;
            if (n < 0) {  // no palette known: a grey ramp over the depth's values
                n = most;
                for (int32_t i = 0; i < n; ++i) {
                    // Spreads the values evenly from black to white: a 4-bit index i becomes grey
                    // i * 17, and a 1-bit index becomes 0 or 255.
                    const uint32_t v = uint32_t(i * 255 / (most - 1));
                    entries[i] = entry(rgb(v, v, v));
                }
            }
            for (int32_t i = 0; i < 256; ++i) {
                const PaletteEntry& e = entries[i];
                colours_[i] = i < n ? rgb(e.Red, e.Green, e.Blue) : 0;
            }
            // Capped at what the depth can index, so a 4-bit bitmap with a longer palette reports
            // 16.
            paletteCount_ = std::min(n, most);
        }
    }
    bool indexed() const { return b_.BitsPerPixel <= 8; }
    int32_t width() const { return b_.Width; }
    int32_t height() const { return b_.Height; }
    int32_t depth() const { return b_.BitsPerPixel; }
    int32_t paletteCount() const { return paletteCount_; }
    Rgb paletteColour(uint32_t index) const { return colours_[index]; }
    // Rows are taken in storage order and ViewPerspective is not consulted; prepare copies that
    // field to the view, so the orientation stays described as it was.
    const uint8_t* row(int32_t y) const { return b_.Storage + size_t(y) * size_t(b_.BytesPerLine); }
    uint32_t index(const uint8_t* row, int32_t x) const { return indexAt(row, x, depth()); }
    Rgb colour(const uint8_t* row, int32_t x) const {
        if (indexed()) return colours_[index(row, x)];
        const uint8_t* p = row + size_t(x) * 3;
        return rgb(p[0], p[1], p[2]);
    }

  private:
    // A reference, not a copy: the bitmap record must outlive this object, which prepare ensures
    // by using both within one call.
    const BitmapHandle& b_;
    std::array<Rgb, 256> colours_{};
    int32_t paletteCount_ = 0;
};

// Tries the ways of filling the output from the most faithful to the least, and writes pixels and
// palette only once a way is known to succeed or is the last resort. It expects the view's size
// fields to be set and, when the depths differ, the pixel rows to be zeroed.
class Converter {
  public:
    Converter(const Source& s, BitmapHandle& view, Buffers& out, uint32_t option1)
        : s_(s),
          view_(view),
          out_(out),
          depth_(view.BitsPerPixel),
          threshold_((option1 & HOST_THRESHOLD) != 0),
          level_(int32_t(option1 & 0xFF)) {}

    int32_t run() {
        // Must come first: at equal depths prepare leaves `pixels` empty, so none of the paths
        // that write through outRow may run.
        if (s_.depth() == depth_) return sameLayout();
        if (depth_ == 24) return toRgb();
        // Tried before exactColours because it keeps the palette order and its unused entries,
        // which exactColours would drop. Both leave the output untouched when they return false,
        // so the next way starts from zeroed rows.
        if (s_.indexed() && keepIndices()) return 1;
        if (exactColours()) return 1;
        if (depth_ == 1) return ditherToBlackAndWhite();
        return quantize();
    }

  private:
    uint8_t* outRow(int32_t y) {
        return out_.pixels.data() + size_t(y) * size_t(view_.BytesPerLine);
    }
    // The number of indices the output depth can hold: 2, 16 or 256. Meant for indexed output
    // only.
    int32_t colourLimit() const { return 1 << depth_; }

    // The output depth is the bitmap's own: its rows serve as they are, and
    // an indexed bitmap keeps its palette, as keepIndices would give it.
    int32_t sameLayout() {
        if (s_.indexed()) keepPalette();
        return 1;
    }

    // Output slots beyond the source's palette become black. A 1-bit bitmap saved at 4 bits, for
    // instance, keeps its two entries and gets fourteen black ones.
    void keepPalette() {
        for (int32_t i = 0; i < std::min(colourLimit(), 256); ++i)
            out_.palette.Entries[i] = i < s_.paletteCount() ? entry(s_.paletteColour(i)) : entry(0);
    }

    int32_t toRgb() {
        for (int32_t y = 0; y < s_.height(); ++y) {
            const uint8_t* in = s_.row(y);
            uint8_t* o = outRow(y);
            if (!s_.indexed()) {
                std::memcpy(o, in, size_t(s_.width()) * 3);
                continue;
            }
            for (int32_t x = 0; x < s_.width(); ++x, o += 3) {
                const Rgb c = s_.colour(in, x);
                o[0] = uint8_t(red(c));
                o[1] = uint8_t(green(c));
                o[2] = uint8_t(blue(c));
            }
        }
        return 1;
    }

    // An indexed bitmap whose used indices all fit the output depth keeps its
    // indices and palette as they are.
    bool keepIndices() {
        for (int32_t y = 0; y < s_.height(); ++y) {
            const uint8_t* in = s_.row(y);
            for (int32_t x = 0; x < s_.width(); ++x)
                if (int32_t(s_.index(in, x)) >= colourLimit()) return false;
        }
        keepPalette();
        repack([&](const uint8_t* in, int32_t x) { return s_.index(in, x); });
        return true;
    }

    template <typename IndexOf>
    void repack(IndexOf indexOf) {
        for (int32_t y = 0; y < s_.height(); ++y) {
            const uint8_t* in = s_.row(y);
            uint8_t* o = outRow(y);
            for (int32_t x = 0; x < s_.width(); ++x) putIndex(o, x, depth_, indexOf(in, x));
        }
    }

    // At most as many distinct colours as the depth holds: a palette of those
    // colours in red, green, blue order. A grey 8-bit picture gets the grey
    // ramp, its index being its grey level.
    bool exactColours() {
        std::vector<Rgb> colours;
        std::unordered_map<Rgb, uint32_t> seen;
        const size_t limit = size_t(colourLimit());
        // Records a colour the first time it is met and turns false as soon as there is one too
        // many, which ends the scan early: at 1-bit output the third distinct colour stops it. The
        // mapped value 0 is a placeholder until the palette order is known.
        auto note = [&](Rgb c) {
            if (seen.emplace(c, 0).second) colours.push_back(c);
            return colours.size() <= limit;
        };
        if (s_.indexed()) {
            // Marks indices first and looks at colours afterwards, so that unused palette entries
            // do not count against the limit and two slots of the same colour count as one.
            std::array<bool, 256> used{};
            for (int32_t y = 0; y < s_.height(); ++y) {
                const uint8_t* in = s_.row(y);
                for (int32_t x = 0; x < s_.width(); ++x) used[s_.index(in, x)] = true;
            }
            for (uint32_t i = 0; i < 256; ++i)
                if (used[i] && !note(s_.paletteColour(i))) return false;
        } else {
            for (int32_t y = 0; y < s_.height(); ++y) {
                const uint8_t* in = s_.row(y);
                for (int32_t x = 0; x < s_.width(); ++x)
                    if (!note(s_.colour(in, x))) return false;
            }
        }
        const bool grey = std::all_of(colours.begin(), colours.end(), isGrey);
        if (grey && depth_ == 8) {
            // The list is replaced by all 256 levels, so the loop below gives grey v the index v
            // and adds the levels the picture does not use to `seen` as well.
            colours.clear();
            for (uint32_t v = 0; v < 256; ++v) colours.push_back(rgb(v, v, v));
        } else {
            // Makes the palette independent of where colours first occur in the picture: with blue
            // 0x0000FF and red 0xFF0000, blue gets index 0 and red index 1.
            std::sort(colours.begin(), colours.end());
        }
        for (size_t i = 0; i < colours.size(); ++i) {
            seen[colours[i]] = uint32_t(i);
            out_.palette.Entries[i] = entry(colours[i]);
        }
        if (s_.indexed()) {
            // Turns an old index straight into a new one, sparing a hash lookup per pixel. Colours
            // missing from `seen` belong to unused slots, so their 0 never reaches a pixel.
            std::array<uint32_t, 256> lut{};
            for (uint32_t i = 0; i < 256; ++i) {
                auto it = seen.find(s_.paletteColour(i));
                lut[i] = it == seen.end() ? 0 : it->second;
            }
            repack([&](const uint8_t* in, int32_t x) { return lut[s_.index(in, x)]; });
        } else {
            repack([&](const uint8_t* in, int32_t x) { return seen[s_.colour(in, x)]; });
        }
        return true;
    }

    // Floyd-Steinberg error diffusion of the luminance to black (0) and
    // white (1); or, asked for, the luminance cut at the level, nothing
    // diffused.
    int32_t ditherToBlackAndWhite() {
        out_.kind = threshold_ ? ConversionKind::Thresholded : ConversionKind::Dithered;
        out_.palette.Entries[0] = entry(rgb(0, 0, 0));
        out_.palette.Entries[1] = entry(rgb(255, 255, 255));
        const int32_t w = s_.width();
        // Two rows of w + 2 terms. The spare term at each end lets the first pixel write to x - 1
        // and the last to x + 1 without a test for the edges; what lands there is not carried into
        // any pixel.
        std::vector<int32_t> errors(size_t(w) * 2 + 4, 0);
        int32_t* here = errors.data() + 1;
        int32_t* below = here + w + 2;
        for (int32_t y = 0; y < s_.height(); ++y) {
            const uint8_t* in = s_.row(y);
            uint8_t* o = outRow(y);
            // After the swap this row still holds the terms of the line already finished, so it is
            // cleared before new errors are added to it.
            std::fill(below - 1, below + w + 1, 0);
            for (int32_t x = 0; x < w; ++x) {
                // The weights add up to 1000, so luma stays within 0 to 255 and white gives
                // exactly 255.
                const Rgb c = s_.colour(in, x);
                // The error terms are kept in sixteenths of a level.
                const int32_t luma = int32_t(red(c) * 299 + green(c) * 587 + blue(c) * 114) / 1000;
                if (threshold_) {
                    // Only white is written, since black is index 0 and the rows start as zeros.
                    // Level 0 makes every pixel white.
                    if (luma >= level_) putIndex(o, x, 1, 1);
                    continue;
                }
                const int32_t value = luma + here[x] / 16;
                const int32_t chosen = value >= 128 ? 255 : 0;
                if (chosen) putIndex(o, x, 1, 1);
                // The shares 7, 3, 5 and 1 add up to 16, so the error is passed on whole. With
                // luma 100 and no error so far, the pixel turns black and e is 100; the next pixel
                // gets 700 sixteenths, which adds 43 to its luma.
                const int32_t e = value - chosen;
                here[x + 1] += e * 7;
                below[x - 1] += e * 3;
                below[x] += e * 5;
                below[x + 1] += e;
            }
            std::swap(here, below);
        }
        return 1;
    }

    // Reached only when the picture has more colours than a 4- or 8-bit palette holds. The picture
    // is expanded to RGBA for the library, which returns one byte per pixel, and those bytes are
    // then packed to the output depth.
    int32_t quantize() {
#if QXPCX_HAVE_IMAGEQUANT
        out_.kind = ConversionKind::Quantized;
        const int32_t w = s_.width(), h = s_.height();
        std::vector<uint8_t> rgba(size_t(w) * size_t(h) * 4);
        // Can stay true only for 4-bit output: a grey picture has at most 256 colours, so at 8
        // bits exactColours has already taken it.
        bool grey = true;
        for (int32_t y = 0; y < h; ++y) {
            const uint8_t* in = s_.row(y);
            uint8_t* p = rgba.data() + size_t(y) * size_t(w) * 4;
            for (int32_t x = 0; x < w; ++x, p += 4) {
                const Rgb c = s_.colour(in, x);
                grey = grey && isGrey(c);
                p[0] = uint8_t(red(c));
                p[1] = uint8_t(green(c));
                p[2] = uint8_t(blue(c));
                p[3] = 255;
            }
        }
        // Allocated before any library object exists, so that a failed allocation, which throws,
        // cannot skip the destroy calls below.
        std::vector<uint8_t> indices(size_t(w) * size_t(h));
        liq_attr* attr = liq_attr_create();
        if (!attr) return HOST_NO_MEMORY;
        liq_set_max_colors(attr, colourLimit());
        // Beyond a million pixels the fastest setting: on a 12-megapixel
        // picture it takes half the time for about 5 % more error.
        liq_set_speed(attr, uint64_t(w) * uint64_t(h) > (uint64_t(1) << 20) ? 10 : 4);
        // The library reads from the caller's pixels rather than from a copy, so `rgba` has to
        // stay alive and unchanged until the image is destroyed.
        liq_image* image = liq_image_create_rgba(attr, rgba.data(), w, h, 0);
        liq_result* result = nullptr;
        bool ok = image != nullptr;
        // A grey picture is quantized to the evenly spaced grey levels of the
        // depth, so that it stays grey.
        for (int32_t i = 0; ok && grey && i < colourLimit(); ++i) {
            // At 4 bits this gives 0, 17, 34 and so on up to 255, filling all 16 palette places so
            // that the library has none left for a tinted colour.
            const uint8_t v = uint8_t(i * 255 / (colourLimit() - 1));
            ok = liq_image_add_fixed_color(image, liq_color{v, v, v, 255}) == LIQ_OK;
        }
        // From here each step runs only if those before it succeeded, and a failure falls through
        // to the shared cleanup instead of returning.
        ok = ok && liq_image_quantize(image, attr, &result) == LIQ_OK;
        ok = ok && liq_set_dithering_level(result, 1.0f) == LIQ_OK;
        ok =
            ok && liq_write_remapped_image(result, image, indices.data(), indices.size()) == LIQ_OK;
        if (ok) {
            // Read after the remapping, because the library may still refine the palette while it
            // remaps. The palette belongs to the result, so its entries are copied before the
            // result is destroyed.
            const liq_palette* pal = liq_get_palette(result);
            for (unsigned i = 0; i < pal->count && i < 256; ++i)
                out_.palette.Entries[i] =
                    entry(rgb(pal->entries[i].r, pal->entries[i].g, pal->entries[i].b));
        }
        if (result) liq_result_destroy(result);
        if (image) liq_image_destroy(image);
        liq_attr_destroy(attr);
        if (!ok) return HOST_QUANTIZE_FAILED;
        // The library's rows are w bytes with no padding, whereas the output rows are packed and
        // padded to 4 bytes.
        for (int32_t y = 0; y < h; ++y) {
            const uint8_t* in = indices.data() + size_t(y) * size_t(w);
            uint8_t* o = outRow(y);
            for (int32_t x = 0; x < w; ++x) putIndex(o, x, depth_, in[x]);
        }
        return 1;
#else
        // Only pictures that need quantizing end here; exact, 24-bit and black-and-white
        // conversions work without the library.
        return HOST_NO_QUANTIZER;
#endif
    }

    const Source& s_;
    BitmapHandle& view_;
    Buffers& out_;
    const int32_t depth_;
    const bool threshold_;
    const int32_t level_;
};

// Checks the request, creates the conversion and hands out its pointers, then runs the Converter.
// The checks that fail before the slots are filled leave the caller's pointers as they were; a
// later failure leaves a view that still has to go through hostReleaseConversion.
int32_t prepare(BitmapHandle* bitmap, BitmapHandle** view, int32_t bpp, uint8_t** rowBuffer,
                ConversionPalette** palette, uint32_t option1) {
    if (!bitmap || !view || !rowBuffer || !palette || !hostDepth(bpp)) return HOST_BAD_BITMAP;
    const BitmapHandle& b = *bitmap;
    if (!b.Storage || !hostDepth(b.BitsPerPixel) || b.Height <= 0 ||
        qx::bitmapRowBytes(b.Width, b.BitsPerPixel) == 0 ||
        uint64_t(b.BytesPerLine) < qx::bitmapRowBytes(b.Width, b.BitsPerPixel))
        return HOST_BAD_BITMAP;

    Conversion* c = new (std::nothrow) Conversion{};
    if (!c) return HOST_NO_MEMORY;
    c->buffers = new (std::nothrow) Buffers{};
    if (!c->buffers) {
        delete c;
        return HOST_NO_MEMORY;
    }
    // The slots are filled at once, so that ReleaseConversion frees what
    // this call made whatever happens below.
    *view = &c->view;
    *palette = &c->buffers->palette;

    BitmapHandle& v = c->view;
    const uint64_t rowBytes = qx::bitmapRowBytes(b.Width, bpp);
    // Cannot overflow 64 bits: both factors come from 32-bit sizes. The limit is applied even when
    // the rows will be served from the bitmap itself.
    const uint64_t total = rowBytes * uint64_t(b.Height);
    if (total > qx::kMaxBitmapBytes) return HOST_NO_MEMORY;
    v.Width = b.Width;
    v.Height = b.Height;
    v.BitsPerPixel = bpp;
    v.BytesPerLine = int32_t(rowBytes);
    // A 24-bit view has no palette, hence 0; the indexed depths give 2, 16 or 256, whatever number
    // of colours the picture uses.
    v.ColorCount = bpp == 24 ? 0 : std::min(1 << bpp, 256);
    v.ViewPerspective = b.ViewPerspective;
    v.Order = b.Order;
    v.XResolution = b.XResolution;
    v.YResolution = b.YResolution;
    try {
        Buffers& out = *c->buffers;
        if (bpp == b.BitsPerPixel) {
            const uint64_t bits = uint64_t(b.Width) * uint64_t(bpp);
            // Borrowed, not copied: the host's storage must stay in place and unchanged until the
            // last row has been fetched.
            out.source = b.Storage;
            out.sourceStride = size_t(b.BytesPerLine);
            out.sourceBytes = size_t((bits + 7) / 8);
            // For a 1-bit row of width 10, bits is 10 and sourceBytes is 2; 0xFF00 shifted right
            // by 2 leaves 0xC0 in the low byte, which keeps the two pixels in the second byte.
            if (bits % 8) out.lastByteMask = uint8_t(0xFF00u >> (bits % 8));
        } else {
            // The zeros matter twice: putIndex ORs into them, and the padding at the end of each
            // row is never written.
            out.pixels.assign(size_t(total), 0);
        }
        c->buffers->row.assign(size_t(rowBytes), 0);
        *rowBuffer = c->buffers->row.data();
        const Source source(b);
        return Converter(source, v, *c->buffers, option1).run();
    } catch (const std::bad_alloc&) {
        return HOST_NO_MEMORY;
    }
}

}  // namespace

// The texts are string literals, so the caller may keep the pointer and must not free it. Success
// values and the module's own codes give null.
const char* hostResultText(int32_t result) {
    switch (result) {
        case HOST_NO_MEMORY:
            return "not enough memory for the converted bitmap";
        case HOST_BAD_BITMAP:
            return "the bitmap cannot be converted (no storage or an unknown depth)";
        case HOST_QUANTIZE_FAILED:
            return "the palette quantizer refused the picture";
        case HOST_BAD_ROW:
            return "a row outside the converted bitmap was asked for";
        case HOST_NO_QUANTIZER:
            return "this build has no palette quantizer";
        default:
            return nullptr;
    }
}

ConversionKind hostConversionKind(const BitmapHandle* view) {
    return view ? conversionOf(const_cast<BitmapHandle*>(view))->buffers->kind
                : ConversionKind::Exact;
}

extern "C" {

int32_t QX_CALL hostPrepareConversion(BitmapHandle* bitmap, BitmapHandle** view,
                                      int32_t bitsPerPixel, uint32_t* /*saveFlags*/,
                                      uint8_t** rowBuffer, int32_t /*rowsPerFetch*/,
                                      uint32_t option1, uint32_t /*option2*/,
                                      ConversionPalette** palette) {
    // This is called through a C interface, which no exception may cross. prepare already turns a
    // failed allocation into a result; this catches whatever else the library code may throw.
    try {
        return prepare(bitmap, view, bitsPerPixel, rowBuffer, palette, option1);
    } catch (...) {
        return HOST_NO_MEMORY;
    }
}

// Works from the view alone, so rows may be fetched in any order and more than once. The caller's
// buffer must hold the view's BytesPerLine bytes.
int32_t QX_CALL hostFetchRow(BitmapHandle* /*bitmap*/, BitmapHandle* view, uint8_t* rowBuffer,
                             int32_t rowIndex, int32_t /*rowsPerFetch*/, uint32_t /*saveFlags*/,
                             uint32_t /*option1*/, uint32_t /*option2*/,
                             ConversionPalette* /*palette*/) {
    if (!view || !rowBuffer || rowIndex < 0 || rowIndex >= view->Height) return HOST_BAD_ROW;
    const Buffers& b = *conversionOf(view)->buffers;
    const size_t bytes = size_t(view->BytesPerLine);
    if (!b.source) {
        std::memcpy(rowBuffer, b.pixels.data() + size_t(rowIndex) * bytes, bytes);
        return 1;
    }
    const size_t used = b.sourceBytes;
    std::memcpy(rowBuffer, b.source + size_t(rowIndex) * b.sourceStride, used);
    // `used` is at least 1, because prepare refuses a width of zero or less. The mask is applied
    // to the copy, so the host's bitmap is not altered.
    rowBuffer[used - 1] &= b.lastByteMask;
    std::memset(rowBuffer + used, 0, bytes - used);
    return 1;
}

// Frees everything the preparation made and clears the caller's pointers. A second call, or one
// after a preparation that failed early with a null view, finds nothing to free and still returns
// 1.
int32_t QX_CALL hostReleaseConversion(BitmapHandle* /*bitmap*/, BitmapHandle** view,
                                      uint32_t* /*saveFlags*/, uint8_t** rowBuffer,
                                      ConversionPalette** palette) {
    if (view && *view) {
        Conversion* c = conversionOf(*view);
        delete c->buffers;
        delete c;
        *view = nullptr;
    }
    // The row buffer and the palette live inside Buffers and went with it, so their pointers are
    // only cleared, not freed.
    if (rowBuffer) *rowBuffer = nullptr;
    if (palette) *palette = nullptr;
    return 1;
}

// stat follows symbolic links, so a link to a regular file counts as existing. A directory, or a
// path that stat cannot reach for whatever reason, is reported as 0 while the call itself still
// succeeds.
int32_t QX_CALL hostQueryFileExists(const char* fileName, int32_t* fileExists, int32_t) {
    if (!fileName || !fileExists) return 0;
    struct stat st;
    *fileExists = ::stat(fileName, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
    return 1;
}

}  // extern "C"

// Sets just these four fields and leaves the rest of the request as the caller filled it. The
// prepare, fetch and release callbacks belong together, since the last two depend on the view that
// the first one makes.
void hostSetSaveCallbacks(FilterSaveRequest& request) {
    request.QueryFileExists = hostQueryFileExists;
    request.PrepareConversion = hostPrepareConversion;
    request.ReleaseConversion = hostReleaseConversion;
    request.FetchRow = hostFetchRow;
}

}  // namespace host
