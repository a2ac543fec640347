// pages.cpp - the benchmark's page generator and its PCX files, coded by
// the byte-at-a-time reference encoder.
#include "bench/pages.h"

#include <algorithm>
#include <cstring>

#include "tests/support/reference.h"

namespace bench {

namespace {

// A small, fast, deterministic generator (splitmix64).
struct Random {
    // The state advances by a fixed step on every draw, so a seed fixes the whole sequence. A page
    // therefore changes if draws are added, removed or reordered.
    uint64_t state;
    explicit Random(uint64_t seed) : state(seed) {}
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1. n must be at least 1, since 0 would divide by zero and a negative n would
    // turn into a huge unsigned divisor.
    int32_t below(int32_t n) { return static_cast<int32_t>(next() % uint64_t(n)); }
};

int32_t paddedRow(int32_t width, int32_t depth) {
    // Rounds the bits up to whole 32-bit words: 10 pixels of 24 bits are 240 bits, (240 + 31) / 32
    // = 8 words, so 32 bytes of which 30 hold pixels.
    return (width * depth + 31) / 32 * 4;
}

// All bytes start at zero, padding included. makeDrawing depends on this because it ORs its pixels
// in. The palette stays empty until a page kind fills it.
Image blank(Kind kind, int32_t width, int32_t height, int32_t depth) {
    Image image;
    image.kind = kind;
    image.width = width;
    image.height = height;
    image.depth = depth;
    image.rowBytes = paddedRow(width, depth);
    image.pixels.assign(size_t(image.rowBytes) * size_t(height), 0);
    return image;
}

// A photo: smooth gradients in each channel with a little noise on every
// sample, so that neighbours rarely repeat.
Image makePhoto(int32_t width, int32_t height) {
    Image image = blank(Kind::Photo, width, height, 24);
    Random random(1);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* out = image.pixels.data() + size_t(y) * size_t(image.rowBytes);
        // Runs from 0 on the first row to 255 on the last; the max keeps a page of one row from
        // dividing by zero.
        const int32_t g = 255 * y / std::max(1, height - 1);
        for (int32_t x = 0; x < width; ++x) {
            // One draw serves all three channels, each taking it shifted by a further 16 bits.
            const uint64_t r = random.next();
            const int32_t base[3] = {255 * x / std::max(1, width - 1), g,
                                     255 * (x + y) / std::max(1, width + height - 2)};
            for (int c = 0; c < 3; ++c) {
                // The remainder 0 to 12 becomes noise of -6 to 6. The sum is clamped below because
                // it can leave the byte range: 252 + 6 = 258 is stored as 255.
                const int32_t noise = int32_t((r >> (16 * c)) % 13) - 6;
                out[3 * x + c] = static_cast<uint8_t>(std::clamp(base[c] + noise, 0, 255));
            }
        }
    }
    return image;
}

// Ink coverage of a page of text: 0 paper, 1 ink, 2 the soft left edge of a
// stroke. Lines of glyphs drawn from a set of 6 x 9 cell patterns at 3 pixels
// a cell, words of 2 to 9 glyphs, ragged line ends, a few headings.
std::vector<uint8_t> paintText(int32_t width, int32_t height, uint64_t seed) {
    // One byte per pixel with rows exactly width apart, unlike the padded rows of an Image.
    std::vector<uint8_t> ink(size_t(width) * size_t(height), 0);
    Random random(seed);
    constexpr int kGlyphs = 96, kCols = 6, kRows = 9, kCell = 3;
    uint8_t glyphs[kGlyphs][kRows];
    // A bit survives the AND only if set in both draws, so about one cell in four is inked. The
    // mask keeps the six columns.
    for (auto& glyph : glyphs)
        for (auto& row : glyph) row = static_cast<uint8_t>(random.next() & random.next() & 0x3F);
    // A glyph takes 21 pixels: six cells and one empty column, 3 pixels each. It is 27 pixels
    // tall, which leaves 21 blank rows in a line of 48.
    const int32_t margin = width / 20, advance = (kCols + 1) * kCell, lineHeight = 48;
    for (int32_t top = height / 30; top + lineHeight < height - height / 30; top += lineHeight) {
        if (random.below(12) == 0) continue;  // a blank line between paragraphs
        // Each line draws its own right limit. At width 8000 the margin is 400 and the limit falls
        // between 5601 and 7600.
        const int32_t right = width - margin - random.below(width / 4);
        int32_t x = margin;
        while (x + advance < right) {
            const int32_t word = 2 + random.below(8);
            // The limit is tested before each glyph, so a word can be cut short at the line end
            // but no glyph crosses it.
            for (int32_t g = 0; g < word && x + advance < right; ++g, x += advance) {
                const uint8_t* glyph = glyphs[random.below(kGlyphs)];
                for (int r = 0; r < kRows; ++r)
                    for (int c = 0; c < kCols; ++c) {
                        // Bit 0 is the leftmost cell of the row, the reverse of the bit order in a
                        // packed fax row.
                        if (!(glyph[r] & (1 << c))) continue;
                        for (int dy = 0; dy < kCell; ++dy) {
                            uint8_t* p = ink.data() + size_t(top + r * kCell + dy) * size_t(width) +
                                         size_t(x + c * kCell);
                            // Cells don't overlap, so each inked cell reads 2, 1, 1 across. Two
                            // inked neighbours give 2, 1, 1, 2, 1, 1, with an edge pixel between
                            // them too.
                            p[0] = p[0] ? p[0] : 2;
                            p[1] = 1;
                            p[2] = 1;
                        }
                    }
            }
            x += advance;  // the space between words
        }
    }
    return ink;
}

// A document or screenshot: text in black with grey edges on white, a title
// bar and a few coloured blocks.
Image makeDocument(int32_t width, int32_t height) {
    Image image = blank(Kind::Document, width, height, 8);
    const std::vector<uint8_t> ink = paintText(width, height, 2);
    constexpr uint8_t kIndex[3] = {0, 1, 8};  // paper, ink, edge
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* out = image.pixels.data() + size_t(y) * size_t(image.rowBytes);
        const uint8_t* in = ink.data() + size_t(y) * size_t(width);
        for (int32_t x = 0; x < width; ++x) out[x] = kIndex[in[x]];
    }
    // Blocks and palette share this generator, apart from the one for the text, so a change in the
    // text's draws leaves them as they are. The palette continues where the blocks stop.
    Random random(3);
    const int32_t bar = std::min(height, height / 100 + 1);
    for (int32_t y = 0; y < bar; ++y)
        std::memset(image.pixels.data() + size_t(y) * size_t(image.rowBytes), 0xD0, size_t(width));
    for (int block = 0; block < 24; ++block) {
        // At 8000 x 6000 a block is 1 to 1000 pixels wide and 1 to 300 high.
        const int32_t w = 1 + random.below(std::max(1, width / 8)),
                      h = 1 + random.below(std::max(1, height / 20));
        // The start is drawn from what the block's size leaves over, so the fills below need no
        // clipping. Blocks may cover text, the title bar and one another.
        const int32_t x0 = random.below(std::max(1, width - w)),
                      y0 = random.below(std::max(1, height - h));
        // Indices 16 to 255 keep the blocks clear of 0, 1 and 8, which the text uses.
        const uint8_t colour = static_cast<uint8_t>(16 + random.below(240));
        for (int32_t y = y0; y < y0 + h; ++y)
            std::memset(image.pixels.data() + size_t(y) * size_t(image.rowBytes) + x0, colour,
                        size_t(w));
    }
    image.palette.resize(768);
    for (int i = 0; i < 256; ++i) {
        const uint64_t r = random.next();
        for (int c = 0; c < 3; ++c) image.palette[3 * i + c] = static_cast<uint8_t>(r >> (8 * c));
    }
    // Must follow the random fill, which also wrote entries 0, 1 and 8; these now become white,
    // black and mid grey to match kIndex.
    const uint8_t fixed[3][3] = {{255, 255, 255}, {0, 0, 0}, {128, 128, 128}};
    for (int i = 0; i < 3; ++i) std::memcpy(&image.palette[3 * kIndex[i]], fixed[i], 3);
    return image;
}

// A fax page: black text on white (bit 1 is white), with the odd speck of
// scanner noise.
Image makeFax(int32_t width, int32_t height) {
    Image image = blank(Kind::Fax, width, height, 1);
    const std::vector<uint8_t> ink = paintText(width, height, 4);
    Random random(5);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* out = image.pixels.data() + size_t(y) * size_t(image.rowBytes);
        const uint8_t* in = ink.data() + size_t(y) * size_t(width);
        // Whitens just the bytes that hold pixels, including spare bits in the last one; the row's
        // padding bytes stay zero.
        std::memset(out, 0xFF, size_t((width + 7) / 8));
        // Ink and soft edge both turn black. A speck is drawn for only where there is no ink, so
        // the specks depend on the text. For x = 10 the mask is 0x80 >> 2 = 0x20, cleared in byte
        // 1.
        for (int32_t x = 0; x < width; ++x)
            if (in[x] || random.below(20000) == 0)
                out[x >> 3] &= static_cast<uint8_t>(~(0x80 >> (x & 7)));
    }
    // Entry 0 is black and entry 1 white, in step with the bits set above.
    image.palette = {0, 0, 0, 255, 255, 255};
    return image;
}

// A 16-colour drawing: filled rectangles and discs with black outlines on a
// white ground.
Image makeDrawing(int32_t width, int32_t height) {
    // Shapes are painted at one byte per pixel and packed to 4 bits at the end; 15 is the white
    // ground.
    std::vector<uint8_t> canvas(size_t(width) * size_t(height), 15);
    Random random(6);
    // Fills x0 up to but not including x1, clipped to the canvas. Shapes can therefore hang over
    // any side, and an empty span does nothing.
    auto fillSpan = [&](int32_t y, int32_t x0, int32_t x1, uint8_t colour) {
        x0 = std::max(x0, 0);
        x1 = std::min(x1, width);
        if (y >= 0 && y < height && x0 < x1)
            std::memset(canvas.data() + size_t(y) * size_t(width) + x0, colour, size_t(x1 - x0));
    };
    for (int shape = 0; shape < 400; ++shape) {
        const int32_t cx = random.below(width), cy = random.below(height);
        const int32_t size = 20 + random.below(std::max(1, std::min(width, height) / 6));
        // Colours 1 to 14 leave 0 for outlines and 15 for the ground.
        const uint8_t colour = static_cast<uint8_t>(1 + random.below(14));
        if (random.below(2) == 0) {
            // Height is at least 10, so the 3-row borders at top and bottom always leave at least
            // 4 rows of colour.
            const int32_t h = 10 + random.below(size);
            for (int32_t y = cy; y < cy + h; ++y) {
                const bool edge = y < cy + 3 || y >= cy + h - 3;
                fillSpan(y, cx, cx + size, edge ? 0 : colour);
                if (!edge) {
                    fillSpan(y, cx, cx + 3, 0);
                    fillSpan(y, cx + size - 3, cx + size, 0);
                }
            }
        } else {
            // Size is at least 20, so r is at least 10 and inner at least 7. The squares are
            // computed in 64 bits.
            const int64_t r = size / 2, inner = r - 3;
            for (int32_t dy = int32_t(-r); dy <= r; ++dy) {
                // Each half-width grows to the largest whole number still inside its circle. With
                // r = 10 and dy = 6, outerHalf is 8 (64 + 36 = 100) and innerHalf is 3 (9 + 36 =
                // 45, within 49). At dy = 8 innerHalf stays -1 and the row is all outline.
                int32_t outerHalf = 0, innerHalf = -1;
                while (int64_t(outerHalf + 1) * (outerHalf + 1) + int64_t(dy) * dy <= r * r)
                    ++outerHalf;
                while (inner > 0 &&
                       int64_t(innerHalf + 1) * (innerHalf + 1) + int64_t(dy) * dy <= inner * inner)
                    ++innerHalf;
                // Black goes down across the full width first, then the colour over its middle,
                // which leaves the ring.
                fillSpan(cy + dy, cx - outerHalf, cx + outerHalf + 1, 0);
                if (innerHalf >= 0) fillSpan(cy + dy, cx - innerHalf, cx + innerHalf + 1, colour);
            }
        }
    }
    Image image = blank(Kind::Drawing, width, height, 4);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* out = image.pixels.data() + size_t(y) * size_t(image.rowBytes);
        const uint8_t* in = canvas.data() + size_t(y) * size_t(width);
        // Even x goes in the high half: pixels 15 and 4 pack to 0xF4. The OR needs the zeroed row
        // from blank.
        for (int32_t x = 0; x < width; ++x)
            out[x >> 1] |= static_cast<uint8_t>(in[x] << ((x & 1) ? 0 : 4));
    }
    const uint8_t ega[16][3] = {{0, 0, 0},     {0, 0, 170},    {0, 170, 0},    {0, 170, 170},
                                {170, 0, 0},   {170, 0, 170},  {170, 85, 0},   {170, 170, 170},
                                {85, 85, 85},  {85, 85, 255},  {85, 255, 85},  {85, 255, 255},
                                {255, 85, 85}, {255, 85, 255}, {255, 255, 85}, {255, 255, 255}};
    image.palette.assign(&ega[0][0], &ega[0][0] + 48);
    return image;
}

// Stores the low byte first and drops bits above 16: 7999 becomes 0x3F, 0x1F. Both bytes must
// already exist in out.
void put16(std::vector<uint8_t>& out, size_t at, int32_t v) {
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Photo:
            return "photo";
        case Kind::Document:
            return "document";
        case Kind::Fax:
            return "fax";
        case Kind::Drawing:
            return "drawing";
    }
    // Reached only for a value that is none of the enumerators.
    return "?";
}

Image makePage(Kind kind, int32_t width, int32_t height) {
    switch (kind) {
        case Kind::Photo:
            return makePhoto(width, height);
        case Kind::Document:
            return makeDocument(width, height);
        case Kind::Fax:
            return makeFax(width, height);
        case Kind::Drawing:
            return makeDrawing(width, height);
    }
    return {};
}

// The single source of plane sizes: splitPlanes and writePcx both call it, so buffer, header and
// coded rows agree. Depths other than 24, 8 and 4 are laid out as 1-bit.
PcxLayout pcxLayout(const Image& image) {
    PcxLayout layout;
    switch (image.depth) {
        case 24:
            layout = {3, 8, image.width};
            break;
        case 8:
            layout = {1, 8, image.width};
            break;
        case 4:
            layout = {4, 1, (image.width + 7) / 8};
            break;
        default:
            layout = {1, 1, (image.width + 7) / 8};
            break;
    }
    // Rounds an odd count up to even: a 1-bit row of 20 pixels needs 3 bytes and gets 4.
    layout.planeBytes += layout.planeBytes & 1;
    return layout;
}

void splitPlanes(const Image& image, int32_t y, uint8_t* planeRows) {
    const PcxLayout layout = pcxLayout(image);
    const uint8_t* in = image.row(y);
    const size_t total = size_t(layout.planes) * size_t(layout.planeBytes);
    // Clears the padding left by the even rounding and, for 4-bit pages, the old bits, since that
    // case only sets bits. The caller provides room for all the planes.
    std::memset(planeRows, 0, total);
    switch (image.depth) {
        case 24:
            for (int32_t x = 0; x < image.width; ++x)
                for (int p = 0; p < 3; ++p)
                    planeRows[size_t(p) * layout.planeBytes + x] = in[3 * x + p];
            break;
        case 4:
            for (int32_t x = 0; x < image.width; ++x) {
                // Bit p of the pixel goes to plane p, so value 5 sets a bit in planes 0 and 2.
                const uint8_t value = (in[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F;
                for (int p = 0; p < 4; ++p)
                    if (value & (1 << p))
                        planeRows[size_t(p) * layout.planeBytes + (x >> 3)] |= 0x80 >> (x & 7);
            }
            break;
        default:
            // These rows are already in plane form; the length leaves out the image's own row
            // padding.
            std::memcpy(planeRows, in, size_t((image.width * image.depth + 7) / 8));
            break;
    }
}

std::vector<uint8_t> writePcx(const Image& image) {
    const PcxLayout layout = pcxLayout(image);
    std::vector<uint8_t> out(128, 0);
    out[0] = 0x0A;
    out[1] = 5;
    out[2] = 1;
    out[3] = static_cast<uint8_t>(layout.bitsPerPlane);
    // The header holds the last column and row, not the size, so a width of 8000 is stored as
    // 7999.
    put16(out, 8, image.width - 1);
    put16(out, 10, image.height - 1);
    put16(out, 12, 300);
    put16(out, 14, 300);
    // Up to 16 colours fit the header's 48 palette bytes from offset 16. A photo's empty palette
    // copies nothing, and 256 colours go after the pixels instead.
    if (image.palette.size() <= 48)
        std::copy(image.palette.begin(), image.palette.end(), out.begin() + 16);
    out[65] = static_cast<uint8_t>(layout.planes);
    put16(out, 66, layout.planeBytes);
    put16(out, 68, 1);
    // One buffer serves every scanline, as splitPlanes clears it each time.
    std::vector<uint8_t> planeRows(size_t(layout.planes) * size_t(layout.planeBytes));
    for (int32_t y = 0; y < image.height; ++y) {
        splitPlanes(image, y, planeRows.data());
        for (int p = 0; p < layout.planes; ++p)
            reference::encodeRow(planeRows.data() + size_t(p) * layout.planeBytes,
                                 size_t(layout.planeBytes), out);
    }
    // Has to come last, because readers look for the marker byte 769 bytes before the end of the
    // file.
    if (image.palette.size() == 768) {
        out.push_back(0x0C);
        out.insert(out.end(), image.palette.begin(), image.palette.end());
    }
    return out;
}

}  // namespace bench
