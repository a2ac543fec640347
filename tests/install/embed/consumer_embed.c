/* consumer_embed.c - a program on the installed embedding library: describes
 * a multi-page file, loads page 1 as red, green, blue into its own buffer,
 * saves that as a new file and as pages of a DCX file, loads it back and
 * deletes a page. Prints "PAGES pages, page 1: W x H, BITS bits" and
 * succeeds when every step gave what it should. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "embed/qxpcx_embed.h"

static int failed(const char* what, qxpcx_result r) {
    fprintf(stderr, "consumer_embed: %s: %s (%s)\n", what, qxpcx_strerror(r),
            qxpcx_result_name(r) ? qxpcx_result_name(r) : "?");
    return 1;
}

int main(int argc, char** argv) {
    qxpcx_file* file = NULL;
    qxpcx_file* back = NULL;
    qxpcx_page_info info;
    qxpcx_image image;
    qxpcx_image* again = NULL;
    uint32_t stride = 0;
    uint64_t size = 0;
    uint8_t* pixels;
    qxpcx_result r;
    char out[4096];
    if (argc != 3) return 2;
    snprintf(out, sizeof out, "%s/out.dcx", argv[2]);

    if ((r = qxpcx_open(argv[1], &file)) != QXPCX_OK) return failed("open", r);
    if ((r = qxpcx_describe(file, 1, &info)) != QXPCX_OK) return failed("describe", r);
    if ((r = qxpcx_load_size(file, 1, QXPCX_LAYOUT_RGB8, &stride, &size)) != QXPCX_OK)
        return failed("load_size", r);
    pixels = malloc((size_t)size);
    if (!pixels) return 1;
    if (qxpcx_load(file, 1, QXPCX_LAYOUT_RGB8, pixels, (size_t)size - 1, 0, &image) !=
        QXPCX_E_BUFFER)
        return failed("a buffer one byte short", QXPCX_E_INTERNAL);
    if ((r = qxpcx_load(file, 1, QXPCX_LAYOUT_RGB8, pixels, (size_t)size, 0, &image)) != QXPCX_OK)
        return failed("load", r);
    printf("%u pages, page 1: %d x %d, %d bits\n", qxpcx_page_count(file), info.width, info.height,
           info.bits_per_pixel);
    qxpcx_close(file);

    /* A new file, then two more pages: appended, and inserted as page 1. */
    if ((r = qxpcx_save(out, &image, 24, QXPCX_SAVE_NEW, 0)) != QXPCX_OK) return failed("save", r);
    if ((r = qxpcx_save(out, &image, 8, QXPCX_SAVE_APPEND, 0)) != QXPCX_OK)
        return failed("append", r);
    if ((r = qxpcx_save(out, &image, 24, QXPCX_SAVE_INSERT, 1)) != QXPCX_OK)
        return failed("insert", r);
    if ((r = qxpcx_delete_page(out, 2)) != QXPCX_OK) return failed("delete", r);
    if ((r = qxpcx_open(out, &back)) != QXPCX_OK) return failed("open again", r);
    if (qxpcx_page_count(back) != 2 || !qxpcx_is_dcx(back))
        return failed("count", QXPCX_E_INTERNAL);
    if ((r = qxpcx_load_image(back, 1, QXPCX_LAYOUT_RGB8, &again)) != QXPCX_OK)
        return failed("load again", r);
    if (again->size != size || memcmp(again->pixels, pixels, (size_t)size) != 0)
        return failed("the 24-bit page differs", QXPCX_E_INTERNAL);
    qxpcx_image_free(again);
    qxpcx_close(back);
    free(pixels);
    return 0;
}
