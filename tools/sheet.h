// sheet.h - a contact sheet: every page as a thumbnail in a grid, each with
// its label (the page number) drawn below it in a small built-in font.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/image_io.h"

namespace qxtool {

// The picture scaled to fit a box of side `box` (never enlarged), each pixel
// the mean of the pixels it covers; red, green, blue.
Picture thumbnail(const Picture& picture, int32_t box);

struct SheetCell {
    std::string label;  // digits, ':', '-', '.', '/' and spaces are drawn
    Picture thumb;      // at most box x box
};

// Where the cells stand: `columns` to a row (0: as close to a square as the
// count allows), each cell box wide and box + kLabelHeight tall, kMargin
// pixels apart and from the edges; thumbnails centred in their boxes.
struct SheetLayout {
    static constexpr int32_t kMargin = 12;
    static constexpr int32_t kLabelHeight = 22;
    int32_t box = 0, columns = 0, rows = 0;
    int32_t width = 0, height = 0;
    SheetLayout(size_t cells, int32_t box, int32_t columns);
    int32_t cellX(size_t i) const {
        return kMargin + int32_t(i % size_t(columns)) * (box + kMargin);
    }
    int32_t cellY(size_t i) const {
        return kMargin + int32_t(i / size_t(columns)) * (box + kLabelHeight + kMargin);
    }
};

// The sheet, on a light grey ground.
Picture contactSheet(const std::vector<SheetCell>& cells, const SheetLayout& layout);

}  // namespace qxtool
