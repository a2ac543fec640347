// layout.cpp - the byte offsets of the embedding library's records that the
// page's worker reads and writes in wasm memory (worker.js, LAYOUT). A change
// to the records fails the build here rather than misreading them there.
#include <cstddef>

#include "embed/qxpcx_embed.h"

#define QXW_AT(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f " offset")

QXW_AT(qxpcx_page_info, width, 4);
QXW_AT(qxpcx_page_info, height, 8);
QXW_AT(qxpcx_page_info, bits_per_pixel, 12);
QXW_AT(qxpcx_page_info, planes, 16);
QXW_AT(qxpcx_page_info, bits_per_plane, 20);
QXW_AT(qxpcx_page_info, x_dpi, 24);
QXW_AT(qxpcx_page_info, y_dpi, 28);
QXW_AT(qxpcx_page_info, image_size, 32);
QXW_AT(qxpcx_page_info, version, 36);
QXW_AT(qxpcx_page_info, palette_source, 44);
QXW_AT(qxpcx_page_info, palette_count, 48);
QXW_AT(qxpcx_page_info, compression, 72);
static_assert(sizeof(qxpcx_page_info) == 96, "qxpcx_page_info size");

QXW_AT(qxpcx_image, width, 0);
QXW_AT(qxpcx_image, height, 4);
QXW_AT(qxpcx_image, bits_per_pixel, 8);
QXW_AT(qxpcx_image, layout, 12);
QXW_AT(qxpcx_image, stride, 16);
QXW_AT(qxpcx_image, palette_count, 20);
QXW_AT(qxpcx_image, x_dpi, 24);
QXW_AT(qxpcx_image, y_dpi, 28);
QXW_AT(qxpcx_image, palette, 32);
QXW_AT(qxpcx_image, pixels, 800);
QXW_AT(qxpcx_image, size, 808);
static_assert(sizeof(qxpcx_image) == 816, "qxpcx_image size");
