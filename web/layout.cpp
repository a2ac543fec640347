// layout.cpp - writes the page's worker its view of the embedding library's
// records and constants as wasm32 lays them out, taken from the C header:
// the byte offsets of every record field the worker reads or writes, the
// records' sizes, and the result, operation, layout and save-mode values it
// passes. Built for the same target as the wasm program and run by node at
// build time; its output (qxpcx-layout.js) goes into the worker's bundle, so
// that a change to a record changes the offsets the worker uses with it.
#include <cstddef>
#include <cstdio>

#include "embed/qxpcx_embed.h"

namespace {

void field(const char* name, size_t offset, bool last = false) {
    std::printf("    %s: %zu%s\n", name, offset, last ? "" : ",");
}

void constant(const char* name, long long value) {
    std::printf("const %s = %lld;\n", name, value);
}

}  // namespace

#define QXW_FIELD(T, js, f) field(js, offsetof(T, f))

int main() {
    std::printf("// Made by web/layout.cpp from embed/qxpcx_embed.h for wasm32.\n");
    std::printf("'use strict';\n");
    std::printf("const LAYOUT = {\n  info: {\n");
    field("size", sizeof(qxpcx_page_info));
    QXW_FIELD(qxpcx_page_info, "width", width);
    QXW_FIELD(qxpcx_page_info, "height", height);
    QXW_FIELD(qxpcx_page_info, "bitsPerPixel", bits_per_pixel);
    QXW_FIELD(qxpcx_page_info, "planes", planes);
    QXW_FIELD(qxpcx_page_info, "bitsPerPlane", bits_per_plane);
    QXW_FIELD(qxpcx_page_info, "xDpi", x_dpi);
    QXW_FIELD(qxpcx_page_info, "yDpi", y_dpi);
    QXW_FIELD(qxpcx_page_info, "imageSize", image_size);
    QXW_FIELD(qxpcx_page_info, "version", version);
    QXW_FIELD(qxpcx_page_info, "paletteSource", palette_source);
    QXW_FIELD(qxpcx_page_info, "paletteCount", palette_count);
    QXW_FIELD(qxpcx_page_info, "pageOffset", page_offset);
    field("compression", offsetof(qxpcx_page_info, compression), true);
    std::printf("  },\n  image: {\n");
    field("size", sizeof(qxpcx_image));
    QXW_FIELD(qxpcx_image, "width", width);
    QXW_FIELD(qxpcx_image, "height", height);
    QXW_FIELD(qxpcx_image, "bitsPerPixel", bits_per_pixel);
    QXW_FIELD(qxpcx_image, "layout", layout);
    QXW_FIELD(qxpcx_image, "stride", stride);
    QXW_FIELD(qxpcx_image, "paletteCount", palette_count);
    QXW_FIELD(qxpcx_image, "xDpi", x_dpi);
    QXW_FIELD(qxpcx_image, "yDpi", y_dpi);
    QXW_FIELD(qxpcx_image, "palette", palette);
    QXW_FIELD(qxpcx_image, "pixels", pixels);
    QXW_FIELD(qxpcx_image, "bytes", size);
    QXW_FIELD(qxpcx_image, "damaged", damaged);
    field("rowsWhole", offsetof(qxpcx_image, rows_whole), true);
    std::printf("  },\n};\n");
    constant("QXPCX_OK", QXPCX_OK);
    constant("OP_INFO", QXPCX_OP_INFO);
    constant("OP_LOAD", QXPCX_OP_LOAD);
    constant("OP_SAVE", QXPCX_OP_SAVE);
    constant("OP_DELETE", QXPCX_OP_DELETE);
    constant("LAYOUT_NATIVE", QXPCX_LAYOUT_NATIVE);
    constant("LAYOUT_RGB8", QXPCX_LAYOUT_RGB8);
    constant("LAYOUT_RGBA8", QXPCX_LAYOUT_RGBA8);
    constant("SAVE_NEW", QXPCX_SAVE_NEW);
    constant("SAVE_APPEND", QXPCX_SAVE_APPEND);
    constant("SAVE_INSERT", QXPCX_SAVE_INSERT);
    constant("SAVE_REPLACE", QXPCX_SAVE_REPLACE);
    constant("NO_JOURNAL", QXPCX_NO_JOURNAL);
    constant("MAX_PAGES", QXPCX_MAX_PAGES);
    constant("LOAD_SALVAGE", QXPCX_LOAD_SALVAGE);
    constant("DEFAULT_MAX_PIXELS", QXPCX_DEFAULT_MAX_PIXELS);
    constant("QXPCX_BAD_FORMAT", QXPCX_BAD_FORMAT);
    constant("E_DAMAGED", QXPCX_E_DAMAGED);
    constant("E_LIMIT", QXPCX_E_LIMIT);
    return 0;
}
