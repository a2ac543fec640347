// sheet.cpp - thumbnails by area averaging and a grid of them with labels.
#include "tools/sheet.h"

#include <algorithm>
#include <cmath>

namespace qxtool {
namespace {

// Colours are 0xRRGGBB, the order in which put() takes them apart.
constexpr uint32_t kGround = 0xE4E4E4, kFrame = 0x9A9A9A, kInk = 0x202020;
constexpr int32_t kGlyphWidth = 5, kGlyphHeight = 7, kGlyphScale = 2;

// 5 x 7 glyphs, one row a byte, the leftmost pixel the 0x10 bit.
struct Glyph {
    char c;
    uint8_t rows[kGlyphHeight];
};
constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'/', {0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x10}},
    {' ', {0, 0, 0, 0, 0, 0, 0}},
};

// Null for a character outside the font; drawLabel then leaves a blank of the same width.
const Glyph* glyphOf(char c) {
    for (const Glyph& g : kFont)
        if (g.c == c) return &g;
    return nullptr;
}

void put(Picture& p, int32_t x, int32_t y, uint32_t c) {
    // Pixels outside the picture are dropped, so callers may draw labels and frames past an edge
    // without checking.
    if (x < 0 || y < 0 || x >= p.width || y >= p.height) return;
    // Rows are packed at three bytes a pixel without padding. The size_t casts come before the
    // multiplication so that a large sheet does not overflow 32 bits.
    uint8_t* px = &p.pixels[(size_t(y) * size_t(p.width) + size_t(x)) * 3];
    px[0] = uint8_t(c >> 16);
    px[1] = uint8_t(c >> 8);
    px[2] = uint8_t(c);
}

// The label centred on x, its top at y.
void drawLabel(Picture& p, const std::string& text, int32_t centreX, int32_t top) {
    const int32_t advance = (kGlyphWidth + 1) * kGlyphScale;
    // Each character takes 12 pixels including the gap after it, and the last gap is taken off so
    // that the visible text is centred: two characters are 2 * 12 - 2 = 22 wide and start 11 left
    // of the centre.
    const int32_t width = int32_t(text.size()) * advance - kGlyphScale;
    int32_t x = centreX - width / 2;
    for (char c : text) {
        if (const Glyph* g = glyphOf(c))
            for (int32_t row = 0; row < kGlyphHeight; ++row)
                for (int32_t col = 0; col < kGlyphWidth; ++col)
                    if (g->rows[row] >> (kGlyphWidth - 1 - col) & 1)
                        for (int32_t dy = 0; dy < kGlyphScale; ++dy)
                            for (int32_t dx = 0; dx < kGlyphScale; ++dx)
                                put(p, x + col * kGlyphScale + dx, top + row * kGlyphScale + dy,
                                    kInk);
        x += advance;
    }
}

}  // namespace

Picture thumbnail(const Picture& src, int32_t box) {
    // The tighter side sets the scale for both, and 1.0 caps it. A 1700 x 2200 page in a box of
    // 200 is scaled by 200 / 2200 and becomes 155 x 200.
    const double scale = std::min(1.0, std::min(double(box) / src.width, double(box) / src.height));
    Picture t;
    t.kind = Picture::Kind::Rgb;
    // A very long, thin picture could round to zero on its short side, so each side is kept at 1
    // or more.
    t.width = std::max(1, int32_t(std::lround(src.width * scale)));
    t.height = std::max(1, int32_t(std::lround(src.height * scale)));
    t.pixels.resize(size_t(t.width) * size_t(t.height) * 3);
    // Each source column and row belongs to exactly one thumbnail column and row.
    std::vector<int32_t> column(size_t(src.width));
    // With 5 source columns and 2 in the thumbnail, columns 0 to 2 go to 0 and columns 3 and 4 to
    // 1. The product is 64-bit because width times width can exceed 32 bits.
    for (int32_t x = 0; x < src.width; ++x)
        column[size_t(x)] = int32_t(int64_t(x) * t.width / src.width);
    std::vector<uint64_t> sum(size_t(t.width) * 3), count(size_t(t.width));
    // y is kept across thumbnail rows: each one resumes where the last stopped, so the source is
    // read once from top to bottom and one row of sums is enough.
    int32_t y = 0;
    for (int32_t ty = 0; ty < t.height; ++ty) {
        std::fill(sum.begin(), sum.end(), 0);
        std::fill(count.begin(), count.end(), 0);
        // The same mapping as for columns; the first source row that belongs to the next thumbnail
        // row ends the loop.
        for (; y < src.height && int64_t(y) * t.height / src.height == ty; ++y)
            for (int32_t x = 0; x < src.width; ++x) {
                const uint32_t c = src.colour(x, y);
                const size_t tx = size_t(column[size_t(x)]);
                sum[3 * tx] += c >> 16;
                sum[3 * tx + 1] += c >> 8 & 0xFF;
                sum[3 * tx + 2] += c & 0xFF;
                ++count[tx];
            }
        uint8_t* out = &t.pixels[size_t(ty) * size_t(t.width) * 3];
        // Adding half the count rounds to nearest: a sum of 5 over 2 pixels gives 3, not 2. A
        // count of zero, as from a source without pixels, gives white instead of a division by
        // zero.
        for (size_t tx = 0; tx < size_t(t.width); ++tx)
            for (size_t k = 0; k < 3; ++k)
                out[3 * tx + k] =
                    count[tx] ? uint8_t((sum[3 * tx + k] + count[tx] / 2) / count[tx]) : 0xFF;
    }
    return t;
}

SheetLayout::SheetLayout(size_t cells, int32_t boxSide, int32_t wanted) : box(boxSide) {
    // No cells are laid out as one, which keeps columns at 1 or more for the divisions here and in
    // cellX and cellY.
    const size_t n = std::max<size_t>(cells, 1);
    columns = wanted > 0 ? wanted : int32_t(std::ceil(std::sqrt(double(n))));
    // A wanted count above the number of cells is cut to it, so the sheet has no empty columns.
    columns = int32_t(std::min<size_t>(size_t(columns), n));
    // Rounded up: 10 cells without a wanted count get 4 columns, and (10 + 3) / 4 = 3 rows, the
    // last one partly filled.
    rows = int32_t((n + size_t(columns) - 1) / size_t(columns));
    width = kMargin + columns * (box + kMargin);
    height = kMargin + rows * (box + kLabelHeight + kMargin);
}

Picture contactSheet(const std::vector<SheetCell>& cells, const SheetLayout& layout) {
    Picture sheet;
    sheet.kind = Picture::Kind::Rgb;
    sheet.width = layout.width;
    sheet.height = layout.height;
    sheet.pixels.resize(size_t(sheet.width) * size_t(sheet.height) * 3);
    for (size_t i = 0; i < sheet.pixels.size(); i += 3) {
        sheet.pixels[i] = uint8_t(kGround >> 16);
        sheet.pixels[i + 1] = uint8_t(kGround >> 8);
        sheet.pixels[i + 2] = uint8_t(kGround);
    }
    for (size_t i = 0; i < cells.size(); ++i) {
        const Picture& t = cells[i].thumb;
        // An odd spare pixel goes to the right or bottom: a thumbnail 155 wide in a box of 200 has
        // 22 pixels before it and 23 after.
        const int32_t x0 = layout.cellX(i) + (layout.box - t.width) / 2;
        const int32_t y0 = layout.cellY(i) + (layout.box - t.height) / 2;
        // A one-pixel frame, so that white pages stand out from the ground.
        for (int32_t x = -1; x <= t.width; ++x) {
            put(sheet, x0 + x, y0 - 1, kFrame);
            put(sheet, x0 + x, y0 + t.height, kFrame);
        }
        // The rows above and below already include the corners, so the sides run over the
        // thumbnail's own height. The frame lies outside the thumbnail and, when that fills its
        // box, falls in the margin or label strip.
        for (int32_t y = 0; y < t.height; ++y) {
            put(sheet, x0 - 1, y0 + y, kFrame);
            put(sheet, x0 + t.width, y0 + y, kFrame);
            for (int32_t x = 0; x < t.width; ++x) put(sheet, x0 + x, y0 + y, t.colour(x, y));
        }
        // The label is centred on the box, not on the thumbnail, and the 14-pixel glyphs leave (22
        // - 14) / 2 = 4 pixels above them in the label strip.
        drawLabel(sheet, cells[i].label, layout.cellX(i) + layout.box / 2,
                  layout.cellY(i) + layout.box +
                      (SheetLayout::kLabelHeight - kGlyphHeight * kGlyphScale) / 2);
    }
    return sheet;
}

}  // namespace qxtool
