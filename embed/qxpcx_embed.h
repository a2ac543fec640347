/*
 * qxpcx_embed.h - PCX and DCX files for programs: open, describe, load,
 * save and delete pages, on the filter module QXPCX10N and the kernel
 * library QXKRN10N.
 *
 * The library is a host of the module, as the qxpcx tool is: it loads
 * QXPCX10N at run time by its library name (beside the library itself, as
 * installed), and calls only its four entry points with the host's records,
 * row callback and conversions. Nothing here holds global state but the
 * loaded module, loaded once on first use.
 *
 * Usable from C and C++. Every function that can fail returns a
 * qxpcx_result: QXPCX_OK (1) on success, otherwise one of the module's
 * result codes or one of the host's own below, each with a text from
 * qxpcx_strerror. The values are those of the module's RESULT_* codes, so a
 * binding can show the code the module returned. Sizes in records are of
 * fixed width, so that the records are the same on 32- and 64-bit targets
 * (WebAssembly included); the layouts, modes and entry points below are
 * passed as plain uint32_t values, so that any value reaches the library
 * and an unknown one is refused. No function throws, and none keeps a pointer
 * given to it after it returns.
 *
 *     qxpcx_file* f;
 *     qxpcx_image* page;
 *     if (qxpcx_open("album.dcx", &f) != QXPCX_OK) ...
 *     if (qxpcx_load_image(f, 1, QXPCX_LAYOUT_RGB8, &page) == QXPCX_OK) {
 *         use(page->pixels, page->width, page->height, page->stride);
 *         qxpcx_image_free(page);
 *     }
 *     qxpcx_close(f);
 */
#ifndef QXPCX_EMBED_H
#define QXPCX_EMBED_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(QXPCX_EMBED_BUILD)
#define QXPCX_EMBED_API __declspec(dllexport)
#else
#define QXPCX_EMBED_API __declspec(dllimport)
#endif
#else
#define QXPCX_EMBED_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Results ------------------------------------------------------------- */
typedef int32_t qxpcx_result;

enum {
    /* The module's result codes (RESULT_* of abi/qxpcx.h). */
    QXPCX_OK = 1,
    QXPCX_NOT_RECOGNISED = 0,
    QXPCX_NO_MEMORY = -1,
    QXPCX_SEEK_FAILED = -4,
    QXPCX_WRITE_FAILED = -5,
    QXPCX_READ_FAILED = -7,
    QXPCX_NO_FILE_NAME = -8,
    QXPCX_BAD_FORMAT = -9,
    QXPCX_OPEN_FAILED = -10,
    QXPCX_CREATE_FAILED = -14,
    QXPCX_BAD_BITS_PER_PIXEL = -27,
    QXPCX_BAD_PAGE = -310,
    QXPCX_NOT_MULTIPAGE = -311,
    /* The host's conversions, which the module passes on from a save. */
    QXPCX_HOST_NO_MEMORY = -1001,
    QXPCX_HOST_BAD_BITMAP = -1002,
    QXPCX_HOST_QUANTIZE_FAILED = -1003,
    QXPCX_HOST_BAD_ROW = -1004,
    QXPCX_HOST_NO_QUANTIZER = -1005,
    /* This library's own. */
    QXPCX_E_MODULE = -2001,       /* QXPCX10N cannot be loaded, or lacks the entry point */
    QXPCX_E_ARGUMENT = -2002,     /* a null pointer, unknown layout, mode or depth */
    QXPCX_E_NO_FILE = -2003,      /* the file is missing or is not a regular file */
    QXPCX_E_NO_SUCH_PAGE = -2004, /* the page number is not one of the file's pages */
    QXPCX_E_BUFFER = -2005,       /* the caller's buffer or stride is too small */
    QXPCX_E_EMPTY_PAGE = -2006,   /* the page's header gives no pixels */
    QXPCX_E_TOO_LARGE = -2007,    /* no memory for a page or picture this large */
    QXPCX_E_INTERNAL = -2008,     /* an unexpected failure inside this library */
    QXPCX_E_BUSY = -2009,    /* another edit holds the file, and QXPCX_EDIT_NO_WAIT was given */
    QXPCX_E_JOURNAL = -2010, /* the edit's journal could not be made, kept or rolled back */
    QXPCX_E_DAMAGED = -2011, /* the page's data end early or are damaged (a strict load) */
    QXPCX_E_CHANGED = -2012, /* the file changed since it was opened */
    QXPCX_E_IO = -2013,      /* a read, seek or write failed during the call (qxpcx_io_error) */
    QXPCX_E_LIMIT = -2014,   /* the page has more pixels than the file's pixel budget */
    QXPCX_E_UNDONE = -2015,  /* the edit was rolled back before this call (a signal, a failure) */
    QXPCX_E_BAD_DIRECTORY = -2016 /* the DCX directory is damaged: an edit is refused */
};

/* The entry point a result came from: a few codes mean more there. */
typedef enum qxpcx_op {
    QXPCX_OP_ANY = 0,
    QXPCX_OP_INFO = 1,
    QXPCX_OP_LOAD = 2,
    QXPCX_OP_SAVE = 3,
    QXPCX_OP_DELETE = 4
} qxpcx_op;

/* "not a PCX or DCX page", "the file could not be opened", ...; a text for
 * every value, "unknown result" for values not listed above. */
QXPCX_EMBED_API const char* qxpcx_strerror(qxpcx_result result);
/* The same, with the meaning the code has for one entry point. */
QXPCX_EMBED_API const char* qxpcx_strerror_op(qxpcx_result result, uint32_t op);
/* "RESULT_BAD_FORMAT", "QXPCX_HOST_NO_MEMORY", "QXPCX_E_BUFFER"; null for
 * values not listed above. */
QXPCX_EMBED_API const char* qxpcx_result_name(qxpcx_result result);
/* The system's error number (errno) of this thread's last failed file call
 * of the module's (open, read, write, seek, close), 0 when none has failed
 * since the thread began or since qxpcx_clear_system_error. */
QXPCX_EMBED_API int qxpcx_system_error(void);
QXPCX_EMBED_API void qxpcx_clear_system_error(void);
/* "1.0.0" */
QXPCX_EMBED_API const char* qxpcx_version(void);
/* Why the module could not be loaded, once a call has returned
 * QXPCX_E_MODULE; "" otherwise. */
QXPCX_EMBED_API const char* qxpcx_module_error(void);

/* ---- Files and pages ----------------------------------------------------- */
typedef struct qxpcx_file qxpcx_file;

/* Where a page's colours come from, as the loader takes them. */
typedef enum qxpcx_palette_source {
    QXPCX_PALETTE_NONE = 0,               /* 24-bit pages: no palette */
    QXPCX_PALETTE_BLACK_WHITE = 1,        /* 1-bit page, header colours equal: black, white */
    QXPCX_PALETTE_HEADER_2 = 2,           /* 1-bit page, the header's two colours */
    QXPCX_PALETTE_HEADER_16 = 3,          /* 4-bit page, the header's 16 colours */
    QXPCX_PALETTE_GENERATED_8 = 4,        /* 3 planes of 1 bit at version 4: generated */
    QXPCX_PALETTE_TRAILER = 5,            /* 8-bit page, its 256-colour trailer */
    QXPCX_PALETTE_TRAILER_AFTER_DATA = 6, /* 8-bit DCX page, trailer right after its data */
    QXPCX_PALETTE_GREY_RAMP = 7           /* 8-bit page without a trailer */
} qxpcx_palette_source;

/* The source's words, as the tool, the Python package and the page show
 * them ("256-colour trailer", "grey ramp (no trailer)"), and its short key
 * ("trailer", "grey-ramp"); "none" and "none" for values not listed above. */
QXPCX_EMBED_API const char* qxpcx_palette_source_name(uint32_t source);
QXPCX_EMBED_API const char* qxpcx_palette_source_key(uint32_t source);

/* The most pages a DCX directory lists. */
#define QXPCX_MAX_PAGES 1023

/* One page as its header and the module's probe give it. A page whose
 * planes and bits per plane are none of the format's layouts (1 plane of 1,
 * 2, 4 or 8 bits, 2 to 4 planes of 1 bit, 3 or 4 planes of 8 bits) is
 * described as what it is (its size, planes, bits per plane, bits_per_pixel
 * their product, its offsets) with QXPCX_BAD_FORMAT, and every load of it
 * fails the same way: the module would deliver bytes that are no pixels of
 * the depth it gives. */
typedef struct qxpcx_page_info {
    uint32_t page;           /* 1-based */
    int32_t width;           /* pixels */
    int32_t height;          /* rows */
    int32_t bits_per_pixel;  /* 1, 4, 8 or 24: the depth a load delivers */
    int32_t planes;          /* the header's plane count */
    int32_t bits_per_plane;  /* the header's bits per plane */
    int32_t x_dpi, y_dpi;    /* resolution */
    uint32_t image_size;     /* bytes at that depth, rows padded to 4 bytes */
    int32_t version;         /* the header's version byte */
    int32_t encoding;        /* the header's encoding byte */
    uint32_t palette_source; /* qxpcx_palette_source */
    uint32_t palette_count;  /* colours: 2, 16, 256, or 0 */
    uint64_t page_offset;    /* where the page's header begins in the file */
    uint64_t page_end;       /* where the page ends: the next listed page or the file's end */
    char compression[24];    /* as the module names it: "Run Length", "Uncompressed" */
} qxpcx_page_info;

/* Opens a PCX or DCX file for reading: counts its pages, waiting for an
 * edit in progress (below, "Edits of a file in place"). An edit of the file
 * that was interrupted (a journal beside it, or one that the file's attribute
 * user.qxpcx.journal names when the edit went through another hard link,
 * that no running edit holds) is rolled back first, which is said on
 * standard error; a journal that cannot be rolled back gives
 * QXPCX_E_JOURNAL. The file is held open from here on, and every call
 * below reads the file as it was when opened: one that finds it changed
 * since (an edit in place, another file renamed over the name, the name
 * removed) fails with QXPCX_E_CHANGED and reads nothing (qxpcx_open again
 * after a save). An open file may be described and loaded from several
 * threads at once. */
QXPCX_EMBED_API qxpcx_result qxpcx_open(const char* path, qxpcx_file** file);
QXPCX_EMBED_API void qxpcx_close(qxpcx_file* file); /* null is fine */

/* Opens `size` bytes at `data` as a PCX or DCX file, as qxpcx_open opens
 * one by name, for every call below that takes a qxpcx_file. The bytes are
 * read where they are: they stay unchanged until qxpcx_close. Memory has no
 * lock, journal or versions. QXPCX_E_ARGUMENT for a size no file has (2^63 -
 * 2^32 bytes or more), or bytes that would run past the end of the address
 * space. */
QXPCX_EMBED_API qxpcx_result qxpcx_open_memory(const void* data, size_t size, qxpcx_file** file);

/* A reader of a file of `size` bytes: copies up to `count` bytes from
 * `offset` into `buffer` and returns how many (fewer only at the end), or a
 * negative value when they cannot be had (-EIO, or -1 for EIO), which fails
 * the call reading with QXPCX_E_IO. Called from the threads that call the
 * library on the file, several at once when they do, until qxpcx_close.
 * QXPCX_E_ARGUMENT for a size no file has: 2^63 - 2^32 bytes or more
 * (INT64_MAX, UINT64_MAX). */
typedef int64_t (*qxpcx_read_fn)(void* user, uint64_t offset, void* buffer, size_t count);
QXPCX_EMBED_API qxpcx_result qxpcx_open_reader(qxpcx_read_fn read, void* user, uint64_t size,
                                               qxpcx_file** file);

/* Copies up to `count` bytes of the open file from `offset` into `buffer`
 * as the file was when opened, and how many into *got (fewer only at its
 * end). Takes no lock of its own: a caller that reads a file in many calls
 * holds it across them (qxpcx_hold_begin); each fails with QXPCX_E_CHANGED
 * once the file is not the one opened, or QXPCX_E_IO. */
QXPCX_EMBED_API qxpcx_result qxpcx_read(qxpcx_file* file, uint64_t offset, void* buffer,
                                        size_t count, size_t* got);
/* The file's size when it was opened (memory: its size). */
QXPCX_EMBED_API uint64_t qxpcx_file_size(const qxpcx_file* file);

/* The system's error number (EIO) of the read, seek or write whose failure
 * made this thread's last call return QXPCX_E_IO; 0 before any. */
QXPCX_EMBED_API int qxpcx_io_error(void);

/* What the file's first bytes say it is, without the module: */
typedef enum qxpcx_kind {
    QXPCX_KIND_OTHER = 0, /* neither (or unreadable) */
    QXPCX_KIND_PCX = 1,   /* begins with a PCX header's manufacturer byte */
    QXPCX_KIND_DCX = 2    /* begins with the DCX directory's magic number */
} qxpcx_kind;
QXPCX_EMBED_API qxpcx_kind qxpcx_sniff(const char* path);

QXPCX_EMBED_API uint32_t qxpcx_page_count(const qxpcx_file* file);
/* 1 when the file begins with the DCX directory's magic number. */
QXPCX_EMBED_API int qxpcx_is_dcx(const qxpcx_file* file);
QXPCX_EMBED_API qxpcx_result qxpcx_describe(qxpcx_file* file, uint32_t page, qxpcx_page_info* info);

/* The page's palette as the loader gives it: `count` red, green, blue
 * triples into rgb (room for 256), 0 for 24-bit pages. */
QXPCX_EMBED_API qxpcx_result qxpcx_palette(qxpcx_file* file, uint32_t page, uint8_t* rgb,
                                           uint32_t* count);

/* Where the page's coded data lie: from just after its 128-byte header to
 * just past the run-length tokens that decode to the whole page, as the
 * loader's trailer search scans them. `complete` is 0 when the data reach
 * the page's end first (a short page); `end` is then the page's end. */
QXPCX_EMBED_API qxpcx_result qxpcx_data_extent(qxpcx_file* file, uint32_t page, uint64_t* start,
                                               uint64_t* end, int32_t* complete);

/* ---- Loading -------------------------------------------------------------
 * A load delivers a page as qxpcx_describe gives it, or fails:
 *   - with the probe's result (QXPCX_NOT_RECOGNISED, QXPCX_BAD_FORMAT) for a
 *     page that qxpcx_describe refuses;
 *   - with QXPCX_E_EMPTY_PAGE for a page whose header gives no pixels;
 *   - with QXPCX_E_LIMIT when width x height passes the file's pixel budget
 *     (qxpcx_set_max_pixels), before anything is allocated for the page;
 *   - with QXPCX_E_DAMAGED (strict, the default) when the page is not whole
 *     as qxpcx_check reads it: its data end before its last row, an 8-bit
 *     page lacks its palette trailer, a plane-row is shorter than its width
 *     (qxpcx_load and qxpcx_load_image tell data that end early from the
 *     load's own reads: unless too few for the rows by their count alone,
 *     such a page is refused after its rows are decoded, into the caller's
 *     buffer, or into pixels given back);
 *   - with QXPCX_READ_FAILED when a read of the file fails meanwhile (which
 *     the module alone would take for data that end early).
 * qxpcx_edit_reason then says why in the words of qxpcx check, naming the
 * file and the page ("a.dcx: page 1: the data ends in row 2 of 18000"; for a
 * failed read the system's words, "a.dcx: page 1: Input/output error").
 * QXPCX_LOAD_SALVAGE, or'd into the layout (or given in the flags of
 * qxpcx_load_rows_ex), loads a damaged page as far as its data go: the rows
 * past the cut are blank (index 0, or black; opaque in RGBA) and the
 * image's `damaged` and `rows_whole` say so. */
#define QXPCX_LOAD_SALVAGE 0x100u

/* The pixel budget of a file newly opened: 8192 x 8192. */
#define QXPCX_DEFAULT_MAX_PIXELS 67108864u
/* The most pixels (width x height) a page may have for a load of `file` to
 * take it; 0 for no limit. */
QXPCX_EMBED_API qxpcx_result qxpcx_set_max_pixels(qxpcx_file* file, uint64_t pixels);
QXPCX_EMBED_API uint64_t qxpcx_max_pixels(const qxpcx_file* file); /* 0 for a null file */
/* A budget as a person writes it (QXPCX_MAX_PIXELS, --max-pixels): decimal
 * digits alone, no sign, space or other character, at most 2^64 - 1; "0"
 * for no limit. QXPCX_E_ARGUMENT for anything else, " -1" and "" included. */
QXPCX_EMBED_API qxpcx_result qxpcx_parse_max_pixels(const char* text, uint64_t* pixels);

/* How loaded pixels are laid out: rows top first, `stride` bytes apart. */
typedef enum qxpcx_layout {
    QXPCX_LAYOUT_NATIVE = 0, /* the page's depth: 1, 4 or 8 bits of palette index per pixel,
                                packed from the high bit, or 24 bits as red, green, blue */
    QXPCX_LAYOUT_RGB8 = 1,   /* red, green, blue bytes */
    QXPCX_LAYOUT_RGBA8 = 2   /* red, green, blue, 255 */
} qxpcx_layout;

/* A loaded page, or a picture to save. */
typedef struct qxpcx_image {
    int32_t width, height;
    int32_t bits_per_pixel;   /* of the pixels as laid out: 1, 4, 8, 24 or 32 (see qxpcx_save) */
    uint32_t layout;          /* qxpcx_layout */
    uint32_t stride;          /* bytes from one row to the next */
    uint32_t palette_count;   /* entries of palette used; 0 for 24-bit pages */
    int32_t x_dpi, y_dpi;     /* resolution; 0 saves as 72, above 32767 as 32767 */
    uint8_t palette[256 * 3]; /* red, green, blue of each palette entry */
    uint8_t* pixels;
    uint64_t size;       /* bytes of pixels: stride x height */
    uint32_t damaged;    /* set by a load: 1 for a damaged page loaded by QXPCX_LOAD_SALVAGE */
    uint32_t rows_whole; /* set by a load: rows the page's data cover in full (height: all) */
} qxpcx_image;

/* The smallest stride and buffer size for a page loaded in the layout; the
 * page refused as a load in that layout would refuse it. */
QXPCX_EMBED_API qxpcx_result qxpcx_load_size(qxpcx_file* file, uint32_t page, uint32_t layout,
                                             uint32_t* stride, uint64_t* size);
/* Loads the page into the caller's buffer of `size` bytes, rows `stride`
 * bytes apart (0: the smallest). `image`, when not null, receives the
 * description and palette, with pixels set to `buffer`. */
QXPCX_EMBED_API qxpcx_result qxpcx_load(qxpcx_file* file, uint32_t page, uint32_t layout,
                                        void* buffer, size_t size, uint32_t stride,
                                        qxpcx_image* image);
/* Loads the page into a buffer of this library's; give it back with
 * qxpcx_image_free. */
QXPCX_EMBED_API qxpcx_result qxpcx_load_image(qxpcx_file* file, uint32_t page, uint32_t layout,
                                              qxpcx_image** image);
QXPCX_EMBED_API void qxpcx_image_free(qxpcx_image* image); /* null is fine */

/* Hands the page's rows to `row` one at a time, top row first, in the
 * native layout (`bytes` = the smallest stride), without holding the page:
 * memory of the order of a row whatever its size. `image`, when not null,
 * receives the description and palette first (pixels null). `row` returns 0
 * to go on; anything else stops the load, which returns QXPCX_E_ARGUMENT. */
typedef int (*qxpcx_row_fn)(void* user, uint32_t index, const uint8_t* row, uint32_t bytes);
QXPCX_EMBED_API qxpcx_result qxpcx_load_rows(qxpcx_file* file, uint32_t page, qxpcx_row_fn row,
                                             void* user, qxpcx_image* image);
/* The same; `flags` QXPCX_LOAD_SALVAGE loads a damaged page. */
QXPCX_EMBED_API qxpcx_result qxpcx_load_rows_ex(qxpcx_file* file, uint32_t page, uint32_t flags,
                                                qxpcx_row_fn row, void* user, qxpcx_image* image);

/* ---- Saving and deleting ------------------------------------------------- */
typedef enum qxpcx_save_mode {
    QXPCX_SAVE_NEW = 0,    /* a new single-page PCX file, in place of any file of the name:
                              written to a temporary file beside it and renamed over it
                              (the old file's mode and owner kept), never cut short in place */
    QXPCX_SAVE_APPEND = 1, /* a new last page of a DCX file (a PCX file becomes one) */
    QXPCX_SAVE_INSERT = 2, /* inserted as page `page` */
    QXPCX_SAVE_REPLACE = 3 /* in place of page `page` */
} qxpcx_save_mode;

/* Saves the picture at `bits` (1, 4, 8 or 24; 0: the picture's own depth)
 * through the host's conversions: exact where the picture fits the depth,
 * quantized or dithered otherwise. The picture is NATIVE at 1, 4 or 8 bits
 * (palette indices, palette_count colours) or 24 bits, RGB8 or RGBA8 (alpha
 * ignored). For RGB8 and RGBA8, bits_per_pixel 24, 32 (or 0) make the own
 * depth 24, and 1, 4 or 8 make it that depth, the colours quantized as a
 * save at that `bits` quantizes them; any other bits_per_pixel is refused
 * (QXPCX_E_ARGUMENT). Its rows are `stride` bytes apart;
 * `size`, when not 0, is the bytes at `pixels`, and a picture whose last row
 * ends past it is refused (QXPCX_E_BUFFER). */
QXPCX_EMBED_API qxpcx_result qxpcx_save(const char* path, const qxpcx_image* image, int32_t bits,
                                        uint32_t mode, int32_t page);
/* QXPCX_NO_JOURNAL, or'd into the mode, saves without the journal and its
 * lock (below): for a file the caller alone writes and keeps safe itself,
 * such as a temporary file it holds locked. */
#define QXPCX_NO_JOURNAL 0x100u
/* A REPLACE of page `page` of a file of fewer pages, or an INSERT past the
 * page after its last, is refused with QXPCX_E_NO_SUCH_PAGE before anything
 * is written (the module alone would append), and so is a `page` below 1
 * (the module would take page 1; QXPCX_LAST_PAGE is for deletes only). */

/* Removes page `page` (QXPCX_LAST_PAGE: the last) from the directory of a
 * DCX file of two or more pages; its data stay in the file. Edited in place
 * through a journal, as qxpcx_save's edits are. The module refuses every
 * page of a full directory (1023 pages); the library removes that entry
 * itself, writing the directory block's first 4096 bytes in place. */
#define QXPCX_LAST_PAGE (-1)
QXPCX_EMBED_API qxpcx_result qxpcx_delete_page(const char* path, int32_t page);
/* The same; `flags` QXPCX_NO_JOURNAL deletes without the journal. */
QXPCX_EMBED_API qxpcx_result qxpcx_delete_page_flags(const char* path, int32_t page,
                                                     uint32_t flags);

/* ---- Edits of a file in place, safe against a crash ----------------------
 * Every APPEND, INSERT or REPLACE save and every delete edits the file in
 * place, keeping its mode, owner and links (a symbolic link is followed).
 * Before the module writes a byte, the old bytes it can overwrite and the
 * file's length are synced to a journal beside it, NAME-journal; on success
 * the file is synced and the journal deleted; on a failure, or SIGINT,
 * SIGTERM or SIGHUP during the edit, the old bytes are put back. After a
 * crash, the next edit or read of the file rolls it back, through any
 * of its names where the file system keeps user extended attributes (the
 * file names its journal in user.qxpcx.journal while the edit runs). One
 * editor at a time holds an exclusive advisory lock (flock LOCK_EX) on the
 * file. A file that qxpcx_save's APPEND creates is removed on rollback.
 * Edits of different files run at once from threads; edits of one file (by
 * device and inode) wait for one another in the process as across
 * processes. The library handles no signal unless the host asks for it
 * (qxpcx_edit_guard_signals).
 *
 * Readers never see an edit half done. Each call that reads the file
 * (qxpcx_open, qxpcx_sniff, qxpcx_describe, qxpcx_palette,
 * qxpcx_data_extent, qxpcx_load_size, qxpcx_load, qxpcx_load_image,
 * qxpcx_load_rows, qxpcx_check) holds a shared lock (flock LOCK_SH, through
 * a descriptor of its own opened read-only) for that one call: it waits
 * while an edit runs, and an edit waits until it returns, so the call sees
 * the file as before the edit or as after it. Readers do not wait for each
 * other. An editor therefore waits for the reading calls running when it
 * begins (a qxpcx_load_rows lasts until its callback has had the last row);
 * flock keeps no queue, so reads that begin while it waits go first, and
 * reads that never pause (threads loading page after page) keep it waiting
 * until they do. One begun with QXPCX_EDIT_NO_WAIT (qxpcx --no-wait) gets
 * QXPCX_E_BUSY at once while any call reads the file. Between two calls an
 * edit may run, and the open file's later calls fail with QXPCX_E_CHANGED. A
 * reader never waits for a dead process: the system lets a process's locks
 * go when it ends, and a journal of the file found once the lock is held is
 * a crashed edit's, which the read rolls back first (QXPCX_E_JOURNAL when it
 * cannot).
 * The process that holds an edit (between qxpcx_edit_begin and its commit or
 * free) reads the file, under any name, without waiting for itself, and sees
 * its edit as far as it has gone. A file that cannot be opened read-only, or
 * on a file system without flock, is read without a lock, as are files in
 * the WebAssembly build. Locks are advisory: a program that writes the file
 * without taking LOCK_EX is not waited for.
 *
 * qxpcx_save and qxpcx_delete_page make one edit each, waiting for another
 * editor. An edit of several pages that stands or falls as a whole, or one
 * that must not wait, is made with the calls below:
 *
 *     qxpcx_edit* e;
 *     if (qxpcx_edit_begin("a.dcx", QXPCX_EDIT_APPEND, 0, 2, 0, &e) == QXPCX_OK) {
 *         if (qxpcx_edit_save(e, &one, 0, 0) == QXPCX_OK &&
 *             qxpcx_edit_save(e, &two, 0, 0) == QXPCX_OK)
 *             qxpcx_edit_commit(e);
 *         qxpcx_edit_free(e); (rolls back unless committed)
 *     }
 */
typedef struct qxpcx_edit qxpcx_edit;

typedef enum qxpcx_edit_kind {
    QXPCX_EDIT_APPEND = 1,  /* saves as in QXPCX_SAVE_APPEND */
    QXPCX_EDIT_INSERT = 2,  /* saves as in QXPCX_SAVE_INSERT */
    QXPCX_EDIT_REPLACE = 3, /* saves as in QXPCX_SAVE_REPLACE */
    QXPCX_EDIT_DELETE = 4   /* page deletions */
} qxpcx_edit_kind;

/* qxpcx_edit_begin's flags. */
#define QXPCX_EDIT_NO_WAIT 1u /* QXPCX_E_BUSY at once when another edit holds the file */

/* Locks the file, rolls back an interrupted edit of it, and journals what
 * `saves` saves (or the deletions) of that kind from page `page` can
 * overwrite. QXPCX_E_NO_FILE when the file to delete from (or the folder
 * to save into) is missing, QXPCX_E_BUSY, or QXPCX_E_JOURNAL (a file that
 * cannot be written among them); qxpcx_edit_reason then says why. Where
 * the file's directory already refuses the edit of `page` (a delete from a
 * PCX file or of a page it does not list, a replace or insert past the
 * end), no journal is made: the edit's save or delete of that page is
 * refused writing nothing, and one of another page makes the journal first
 * (and fails as the begin would when it cannot). */
QXPCX_EMBED_API qxpcx_result qxpcx_edit_begin(const char* path, uint32_t kind, int32_t page,
                                              uint32_t saves, uint32_t flags, qxpcx_edit** edit);
/* One save of the edit's kind, as qxpcx_save; no more than `saves`. A save
 * that fails once the module has begun to write rolls the whole edit back:
 * its later saves and its commit then fail with QXPCX_E_UNDONE, as they do
 * after a signal undid it (qxpcx_edit_guard_signals). */
QXPCX_EMBED_API qxpcx_result qxpcx_edit_save(qxpcx_edit* edit, const qxpcx_image* image,
                                             int32_t bits, int32_t page);
/* One deletion, as qxpcx_delete_page. */
QXPCX_EMBED_API qxpcx_result qxpcx_edit_delete(qxpcx_edit* edit, int32_t page);
/* Syncs the file and deletes the journal: the edit is made. */
QXPCX_EMBED_API qxpcx_result qxpcx_edit_commit(qxpcx_edit* edit);
/* Rolls the edit back unless it was committed, and unlocks. Null is fine. */
QXPCX_EMBED_API void qxpcx_edit_free(qxpcx_edit* edit);
/* Asks the library to guard edits against SIGINT, SIGTERM and SIGHUP: it
 * installs its handlers of them once, over the handlers there were (a
 * signal ignored stays ignored). Where that handler was the default, which
 * ends the process, every edit in progress is rolled back in the handler
 * before the process ends by the signal. Where it was the program's own
 * function, that function is called, and each edit in progress is rolled
 * back by its own thread at its next call (the save that was running, the
 * next save, the commit, or qxpcx_edit_free), which fails with
 * QXPCX_E_UNDONE; a process that ends first leaves the journal, rolled back
 * by the next read or edit of the file. A handler the program installs
 * after this call replaces the library's. Without this call the library
 * installs no handler, and a signal does not touch an edit. */
QXPCX_EMBED_API qxpcx_result qxpcx_edit_guard_signals(void);
/* How long the calls of this process wait for a lock that another process
 * or thread holds on a file (a reading call, qxpcx_open among them, for an
 * edit in progress; an edit or a hold for readers and other editors):
 * `milliseconds`, 0 not at all, negative (the default) for as long as it
 * takes. A wait that runs out fails as QXPCX_EDIT_NO_WAIT does
 * (QXPCX_E_BUSY, qxpcx_edit_reason saying why). */
QXPCX_EMBED_API void qxpcx_set_wait(int32_t milliseconds);
/* How the saves of this process make 1-bit pages of pictures that are not
 * black and white (a picture of two colours keeps them): `level` 0 to 255
 * cuts the luminance there, a pixel below it black and the others white,
 * which keeps text and line art clean; negative (the default) diffuses the
 * error (Floyd-Steinberg), which suits photos. Other values are clamped. */
QXPCX_EMBED_API void qxpcx_set_threshold(int32_t level);
/* Rolls back an interrupted edit of `path` (a journal beside it, or one its
 * attribute names, that no running edit holds) without waiting for a
 * running edit; `notice`, when not null, is told what was done (and of a
 * thing at the journal's name that is not taken for a journal, once in the
 * process for as long as it stays there unchanged, as the other calls say it
 * on standard error). QXPCX_OK
 * when there was nothing to do; QXPCX_E_JOURNAL (qxpcx_edit_reason says
 * why) when a journal is there and cannot be rolled back. */
typedef void (*qxpcx_notice_fn)(void* user, const char* notice);
QXPCX_EMBED_API qxpcx_result qxpcx_recover(const char* path, qxpcx_notice_fn notice, void* user);
/* Whether an edit may write the DCX directory of the file at `path`: every
 * edit (qxpcx_edit_begin, qxpcx_save's APPEND, INSERT and REPLACE,
 * qxpcx_delete_page, with or without the journal) first reads it, and
 * refuses with QXPCX_E_BAD_DIRECTORY, writing nothing, a directory with no 0
 * word to end its list before the page data, or a page whose offset lies
 * inside the directory, past the end of the file, or is an earlier page's;
 * qxpcx_edit_reason names the fault. QXPCX_OK for a whole directory or a
 * file that is no DCX file; QXPCX_E_NO_FILE when it cannot be read. */
QXPCX_EMBED_API qxpcx_result qxpcx_check_directory(const char* path);
/* The file that an edit of `path` changes: `path` with its symbolic links
 * followed (a missing file's folder resolved, its name kept). Free it with
 * free(); null without memory, for a null path, or for a link that another
 * user made in a shared sticky folder, which no edit follows (then
 * qxpcx_edit_reason says so). */
QXPCX_EMBED_API char* qxpcx_edit_target(const char* path);
/* The words for this thread's last failure of an edit to begin or commit,
 * of a hold, or of a read's lock or rollback (QXPCX_E_BUSY,
 * QXPCX_E_JOURNAL, QXPCX_E_NO_FILE: "a.dcx: another process is reading or
 * editing it ..."), or of a load that refused a page (QXPCX_E_DAMAGED,
 * QXPCX_E_LIMIT, QXPCX_BAD_FORMAT for a layout: "a.dcx: page 1: the data
 * ends in row 2 of 18000"). The words are those of this thread's last call
 * that answers with a result (and of qxpcx_check, qxpcx_check_file), never
 * an earlier one's: "" after a call that succeeded, and after a failure
 * that has no words of its own (a page past the last, QXPCX_E_NO_SUCH_PAGE:
 * the result's text says it all). qxpcx_parse_max_pixels, which reads no
 * file, leaves them as they were. */
QXPCX_EMBED_API const char* qxpcx_edit_reason(void);

/* Holds the file as one reading call does (shared: edits wait, readers
 * do not) or as an edit does (QXPCX_HOLD_EXCLUSIVE: edits and the reading
 * calls of other processes wait), until qxpcx_hold_end: for a program that
 * reads the file in several calls that must agree, or reads it by other
 * means, or (exclusive) puts a new file in its place. This process's reading
 * calls go on under its hold. Waits for the other mode's holders unless
 * QXPCX_HOLD_NO_WAIT is given (QXPCX_E_BUSY). An edit begun by the thread
 * that holds the file shared (until it ends the hold), or from the callback
 * of a qxpcx_load_rows of the file, is refused with QXPCX_E_BUSY (it would
 * wait for itself); one begun by another thread waits for the hold to end,
 * as another process's does. QXPCX_E_NO_FILE when the
 * file is missing or not a regular file. A shared hold of a file that cannot be locked holds
 * nothing, as a reading call does; an exclusive one fails (QXPCX_E_JOURNAL), and qxpcx_edit_reason
 * says why. Keep it short: editors wait for it. */
typedef struct qxpcx_hold qxpcx_hold;
#define QXPCX_HOLD_EXCLUSIVE 1u
#define QXPCX_HOLD_NO_WAIT 2u
QXPCX_EMBED_API qxpcx_result qxpcx_hold_begin(const char* path, uint32_t flags, qxpcx_hold** hold);
QXPCX_EMBED_API void qxpcx_hold_end(qxpcx_hold* hold); /* null is fine */

/* Whether every page of the PCX or DCX file at `path` is whole, read from
 * its bytes without loading a page, in the words of `qxpcx check`, as JSON:
 *   {"whole": false, "pages": [{"page": 1, "whole": false,
 *     "faults": ["the data ends in row 97 of 200"]}],
 *    "directory_faults": [...], "notes": [...]}
 * or {"error": "..."} when the file cannot be read. A block released with
 * free(); null without memory or for a null path. */
QXPCX_EMBED_API char* qxpcx_check(const char* path);
/* The same of an open file, as it was opened: {"error": "...: the file
 * changed since it was opened"} when it no longer is. */
QXPCX_EMBED_API char* qxpcx_check_file(qxpcx_file* file);

/* ---- Repair of a DCX directory -------------------------------------------
 * qxpcx_repair writes to `output` a new DCX file whose directory is rebuilt
 * from the pages found in the file at `path`, each page's bytes copied as
 * they are (so every page loads with the pixels it had): for a directory
 * lost or zeroed, offsets past the end or inside the directory, pages listed
 * out of order or twice, a directory without its 0 terminator, a cut last
 * page. `path` is read under a shared lock, as a reading call reads it, and
 * never written; `output` (not the same file: QXPCX_E_ARGUMENT) is created
 * or truncated, written and synced (a failure may leave it partly written:
 * write to a temporary file and rename it). A null `output` plans the
 * repair and writes nothing.
 *
 * The pages: the directory's entries that still stand for a page (an
 * offset inside the file, past the directory, at a PCX header of a known
 * layout, listed once), in their order. Where no entry stands, every page a
 * scan of the file finds is kept, in file order. Where some entries are
 * lost, the pages the scan finds in the bytes no listed page takes fill
 * the lost entries' places only when they are exactly as many; otherwise
 * they are reported and not kept, since the bytes of a deleted page stay in
 * the file and are found as well. QXPCX_REPAIR_SCAN keeps every page found.
 * A page whose data end early (a cut last page) is kept, and qxpcx check
 * calls it damaged, unless QXPCX_REPAIR_DROP_DAMAGED.
 *
 * Fails with QXPCX_NOT_MULTIPAGE for a PCX file (nothing to repair),
 * QXPCX_BAD_FORMAT when no page is found, QXPCX_E_TOO_LARGE for a new
 * file past 4 GiB, QXPCX_E_IO when a read or seek of the file failed (the
 * bytes it would have given are never taken for the file's end; the
 * reason is qxpcx_io_error), QXPCX_READ_FAILED when the file changed while
 * it was copied, QXPCX_CREATE_FAILED or QXPCX_WRITE_FAILED;
 * qxpcx_edit_reason then says why. On success `report`
 * (give it back with qxpcx_repair_free) lists what was done, one item each
 * for every page kept, every entry dropped, every page found and not kept
 * and a note on the directory as a whole, with its words (qxpcx_repair_words): the page's faults as
 * qxpcx check says them, or why an entry was dropped. */
#define QXPCX_REPAIR_SCAN 1u         /* keep every page found, listed or not */
#define QXPCX_REPAIR_DROP_DAMAGED 2u /* leave out the pages that are not whole */

typedef enum qxpcx_repair_kind {
    QXPCX_REPAIR_KEPT = 1,    /* a page of the new file */
    QXPCX_REPAIR_DROPPED = 2, /* an entry of the old directory that is no page of it */
    QXPCX_REPAIR_UNKEPT = 3,  /* a page found in the file that the new one does not list */
    QXPCX_REPAIR_NOTE = 4     /* about the directory as a whole: its words alone */
} qxpcx_repair_kind;

typedef struct qxpcx_repair_item {
    uint32_t kind;  /* qxpcx_repair_kind */
    uint32_t page;  /* KEPT: its number in the new file; 0 otherwise */
    uint32_t entry; /* the old directory's entry (its page number there); 0: found by the scan */
    uint32_t slot;  /* KEPT, found by the scan: the lost entry whose place it takes, or 0 */
    uint32_t whole; /* KEPT, UNKEPT: 1 when the page is whole as qxpcx check reads it */
    uint32_t reserved;
    uint64_t offset; /* where the page's header stands in the old file (DROPPED: the entry) */
    uint64_t bytes;  /* KEPT: what it takes in the new file; UNKEPT: in the old one */
} qxpcx_repair_item;

typedef struct qxpcx_repair_report qxpcx_repair_report;
QXPCX_EMBED_API qxpcx_result qxpcx_repair(const char* path, const char* output, uint32_t flags,
                                          qxpcx_repair_report** report);
/* The items, and the pages the new file lists. */
QXPCX_EMBED_API uint32_t qxpcx_repair_items(const qxpcx_repair_report* report);
QXPCX_EMBED_API uint32_t qxpcx_repair_pages(const qxpcx_repair_report* report);
/* The size of the new file, in bytes. */
QXPCX_EMBED_API uint64_t qxpcx_repair_size(const qxpcx_repair_report* report);
/* Item `index` (from 0); QXPCX_E_ARGUMENT past the last. */
QXPCX_EMBED_API qxpcx_result qxpcx_repair_item_at(const qxpcx_repair_report* report, uint32_t index,
                                                  qxpcx_repair_item* item);
/* Its words: "" for a whole page, else its faults or why the entry was
 * dropped ("its offset 90000 is past the end of the file"); "" past the
 * last. Valid until qxpcx_repair_free. */
QXPCX_EMBED_API const char* qxpcx_repair_words(const qxpcx_repair_report* report, uint32_t index);
QXPCX_EMBED_API void qxpcx_repair_free(qxpcx_repair_report* report); /* null is fine */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QXPCX_EMBED_H */
