/*
 * qxpcx.h - the public interface of the PCX/DCX filter module QXPCX10N.
 *
 * Usable from C and C++. The host fills the request records below and calls
 * one entry point per request; every entry point returns a signed 32-bit
 * result code (RESULT_*).
 *
 * Layout: on 32-bit targets every named field stands at the byte offset of
 * the host's layout (given in the comments, and held by static assertions at
 * the end of this file). Unnamed gaps are explicit padding members. On
 * 64-bit targets the same structs hold natural 64-bit pointers, so every
 * field after the first pointer moves; they are meant for use by native
 * 64-bit hosts and tests, never for exchanging raw record bytes.
 */
#ifndef QXPCX_H
#define QXPCX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The calling convention of entry points and host callbacks: the C default
 * (cdecl) on every target. It is spelled out on 32-bit x86, where a host
 * compiled with another default would otherwise disagree with the module. */
#if defined(__i386__) || defined(_M_IX86)
#if defined(_MSC_VER)
#define QX_CALL __cdecl
#else
#define QX_CALL __attribute__((cdecl))
#endif
#else
#define QX_CALL
#endif

/* Entry points are the only symbols the module exports. */
#if defined(_WIN32)
#define QX_EXPORT
#else
#define QX_EXPORT __attribute__((visibility("default")))
#endif

/* ---- Result codes -------------------------------------------------------- */
#define RESULT_SUCCESS 1
#define RESULT_NOT_RECOGNISED 0 /* fltInfo only */
#define RESULT_NO_MEMORY (-1)
#define RESULT_SEEK_FAILED (-4)
#define RESULT_WRITE_FAILED (-5)
#define RESULT_READ_FAILED (-7)
#define RESULT_NO_FILE_NAME (-8)
#define RESULT_BAD_FORMAT (-9)
#define RESULT_OPEN_FAILED (-10)
#define RESULT_CREATE_FAILED (-14)
#define RESULT_BAD_BITS_PER_PIXEL (-27)
#define RESULT_BAD_PAGE (-310)
#define RESULT_NOT_MULTIPAGE (-311)

/* ---- Flag bits ----------------------------------------------------------- */
#define BITMAPFLAG_ALLOCATED 0x1u  /* BitmapHandle.Flags: storage already allocated */
#define OPTFLAG_COUNT_PAGES 0x1u   /* FilterOptions.OptionFlags: count the pages */
#define ROWFLAG_ALWAYS 0x3         /* every ReceiveRow call carries these bits */
#define ROWFLAG_FIRST 0x4          /* the row with index 0 */
#define ROWFLAG_LAST 0x8           /* the row with index Height - 1 */
#define SAVEFLAG_APPEND_PAGE 0x4u  /* add the page at the end of a multi-page file */
#define SAVEFLAG_RGB_TO_RGB 0x400u /* set by fltSave: 24-bit bitmap saved at 24 bits */
#define PAGEFLAG_REPLACE 0x4000u   /* the page replaces page PageNumber */
#define PAGEFLAG_INSERT 0x8000u    /* the page is inserted as page PageNumber */

/* ---- Host records -------------------------------------------------------- */

/* One palette element as the kernel and the host keep it. */
typedef struct PaletteEntry {
    uint8_t Blue;
    uint8_t Green;
    uint8_t Red;
    uint8_t Reserved; /* left 0 by the module */
} PaletteEntry;

/* The host's bitmap record. The module reads and writes only the named
 * fields up to YResolution; Storage belongs to the host and its kernel. */
typedef struct BitmapHandle {
    uint8_t Reserved00[8];   /* 0x00 */
    int32_t Width;           /* 0x08 pixels per row */
    int32_t Height;          /* 0x0C number of rows */
    int32_t BitsPerPixel;    /* 0x10 */
    int32_t BytesPerLine;    /* 0x14 bytes of one stored row */
    uint8_t Reserved18[8];   /* 0x18 */
    uint32_t Flags;          /* 0x20 BITMAPFLAG_* */
    int32_t ColorCount;      /* 0x24 2, 16, 256, or 0 for 24-bit pages */
    uint32_t Palette;        /* 0x28 handle from krnCreatePalette */
    int32_t ViewPerspective; /* 0x2C 0: row 0 is the top row, 2: the bottom row */
    int32_t Order;           /* 0x30 the host's colour order, 0 or 1 */
    uint8_t Reserved34[16];  /* 0x34 */
    int32_t XResolution;     /* 0x44 dots per inch */
    int32_t YResolution;     /* 0x48 dots per inch */
    uint8_t* Storage;        /* 0x4C pixel rows, kept by the kernel's krnAllocBitmap */
} BitmapHandle;

/* What PrepareConversion hands to fltSave as the conversion's palette. */
typedef struct ConversionPalette {
    uint8_t Reserved[8];       /* not read by the module */
    PaletteEntry Entries[256]; /* 2, 16 or 256 of them are used */
} ConversionPalette;

/* The host's option record; only OptionFlags is read. */
typedef struct FilterOptions {
    uint8_t Reserved000[0x47C];
    uint32_t OptionFlags; /* 0x47C OPTFLAG_* */
} FilterOptions;

/* The image-information record that fltInfo fills. */
typedef struct FileInfo {
    uint32_t Format;        /* 0x00 1 for PCX pages */
    uint8_t Reserved04[16]; /* 0x04 left as it is */
    int32_t Width;          /* 0x14 */
    int32_t Height;         /* 0x18 */
    int32_t BitsPerPixel;   /* 0x1C 1, 4, 8 or 24 */
    uint32_t Reserved20;    /* 0x20 left as it is */
    uint32_t ImageSize;     /* 0x24 bytes, rows padded to 4 bytes */
    char Compression[20];   /* 0x28 "Run Length" */
    uint32_t Reserved3C;    /* 0x3C written 0 */
    uint32_t Reserved40;    /* 0x40 written 0 */
    uint32_t PageNumber;    /* 0x44 the page found */
    uint32_t TotalPages;    /* 0x48 the page count, when asked for */
    int32_t XResolution;    /* 0x4C */
    int32_t YResolution;    /* 0x50 */
} FileInfo;

typedef struct FilterInfoRequest {
    uint8_t Reserved00[4];
    int32_t FileHandle;     /* 0x04 kernel handle, opened and closed by the host */
    FileInfo* Info;         /* 0x08 */
    uint8_t Reserved0C[16]; /* 0x0C */
    uint32_t PageNumber;    /* 0x1C 1-based */
    uint8_t Reserved20[0x41C];
    FilterOptions* Options; /* 0x43C may be null */
} FilterInfoRequest;

/* Row callback of fltLoad: 1 goes on, any other value ends the load. */
typedef int32_t(QX_CALL* ReceiveRowFn)(void* HostContext, BitmapHandle* Bitmap, const uint8_t* Row,
                                       int32_t RowFlags, int32_t RowIndex, int32_t RowCount,
                                       void* UserData);

typedef struct FilterLoadRequest {
    const char* FileName;    /* 0x00 */
    BitmapHandle* Bitmap;    /* 0x04 */
    ReceiveRowFn ReceiveRow; /* 0x08 */
    void* UserData;          /* 0x0C last argument of ReceiveRow */
    uint8_t Reserved10[16];
    int32_t PageNumber; /* 0x20 1-based */
    uint8_t Reserved24[0x424];
    uint32_t ReadBufferSize; /* 0x448 bytes wanted for the read buffer */
    uint8_t Reserved44C[0x20];
    void* HostContext; /* 0x46C first argument of ReceiveRow */
} FilterLoadRequest;

typedef int32_t(QX_CALL* QueryFileExistsFn)(const char* FileName, int32_t* FileExists,
                                            int32_t Reserved);
typedef int32_t(QX_CALL* PrepareConversionFn)(BitmapHandle* Bitmap, BitmapHandle** View,
                                              int32_t BitsPerPixel, uint32_t* SaveFlags,
                                              uint8_t** RowBuffer, int32_t RowsPerFetch,
                                              uint32_t Option1, uint32_t Option2,
                                              ConversionPalette** Palette);
typedef int32_t(QX_CALL* ReleaseConversionFn)(BitmapHandle* Bitmap, BitmapHandle** View,
                                              uint32_t* SaveFlags, uint8_t** RowBuffer,
                                              ConversionPalette** Palette);
typedef int32_t(QX_CALL* FetchRowFn)(BitmapHandle* Bitmap, BitmapHandle* View, uint8_t* RowBuffer,
                                     int32_t RowIndex, int32_t RowsPerFetch, uint32_t SaveFlags,
                                     uint32_t Option1, uint32_t Option2,
                                     ConversionPalette* Palette);

typedef struct FilterSaveRequest {
    const char* FileName;       /* 0x00 */
    BitmapHandle* Bitmap;       /* 0x04 */
    int32_t BitsPerPixel;       /* 0x08 output depth: 1, 4, 8 or 24 */
    uint8_t Reserved0C[4];      /* 0x0C */
    uint32_t SaveFlags;         /* 0x10 SAVEFLAG_* */
    uint32_t ConversionOption1; /* 0x14 */
    uint32_t ConversionOption2; /* 0x18 */
    uint8_t Reserved1C[24];
    uint32_t PageFlags; /* 0x34 PAGEFLAG_* */
    uint8_t Reserved38[4];
    int32_t PageNumber; /* 0x3C 1-based */
    uint8_t Reserved40[0x41C];
    QueryFileExistsFn QueryFileExists;     /* 0x45C */
    PrepareConversionFn PrepareConversion; /* 0x460 */
    ReleaseConversionFn ReleaseConversion; /* 0x464 */
    FetchRowFn FetchRow;                   /* 0x468 */
} FilterSaveRequest;

typedef struct FilterDeleteRequest {
    const char* FileName; /* 0x00 */
    int32_t PageNumber;   /* 0x04 1 to the page count, or -1 for the last page */
} FilterDeleteRequest;

/* ---- Entry points (exported by name and by ordinal) ---------------------- */
QX_EXPORT int32_t QX_CALL fltInfo(FilterInfoRequest* Request);         /* 100 */
QX_EXPORT int32_t QX_CALL fltLoad(FilterLoadRequest* Request);         /* 101 */
QX_EXPORT int32_t QX_CALL fltSave(FilterSaveRequest* Request);         /* 102 */
QX_EXPORT int32_t QX_CALL fltDeletePage(FilterDeleteRequest* Request); /* 103 */

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- The 32-bit layout (x86 and wasm32) ---------------------------------- */
#if defined(__i386__) || defined(_M_IX86) || defined(__wasm32__)
#ifdef __cplusplus
#define QX_STATIC_ASSERT static_assert
#else
#define QX_STATIC_ASSERT _Static_assert
#endif
#define QX_AT(T, f, off) QX_STATIC_ASSERT(offsetof(T, f) == (off), #T "." #f " offset")
QX_STATIC_ASSERT(sizeof(PaletteEntry) == 4, "PaletteEntry size");
QX_AT(BitmapHandle, Width, 0x08);
QX_AT(BitmapHandle, Height, 0x0C);
QX_AT(BitmapHandle, BitsPerPixel, 0x10);
QX_AT(BitmapHandle, BytesPerLine, 0x14);
QX_AT(BitmapHandle, Flags, 0x20);
QX_AT(BitmapHandle, ColorCount, 0x24);
QX_AT(BitmapHandle, Palette, 0x28);
QX_AT(BitmapHandle, ViewPerspective, 0x2C);
QX_AT(BitmapHandle, Order, 0x30);
QX_AT(BitmapHandle, XResolution, 0x44);
QX_AT(BitmapHandle, YResolution, 0x48);
QX_AT(ConversionPalette, Entries, 8);
QX_AT(FilterOptions, OptionFlags, 0x47C);
QX_AT(FileInfo, Format, 0x00);
QX_AT(FileInfo, Width, 0x14);
QX_AT(FileInfo, Height, 0x18);
QX_AT(FileInfo, BitsPerPixel, 0x1C);
QX_AT(FileInfo, ImageSize, 0x24);
QX_AT(FileInfo, Compression, 0x28);
QX_AT(FileInfo, Reserved3C, 0x3C);
QX_AT(FileInfo, Reserved40, 0x40);
QX_AT(FileInfo, PageNumber, 0x44);
QX_AT(FileInfo, TotalPages, 0x48);
QX_AT(FileInfo, XResolution, 0x4C);
QX_AT(FileInfo, YResolution, 0x50);
QX_AT(FilterInfoRequest, FileHandle, 0x04);
QX_AT(FilterInfoRequest, Info, 0x08);
QX_AT(FilterInfoRequest, PageNumber, 0x1C);
QX_AT(FilterInfoRequest, Options, 0x43C);
QX_AT(FilterLoadRequest, FileName, 0x00);
QX_AT(FilterLoadRequest, Bitmap, 0x04);
QX_AT(FilterLoadRequest, ReceiveRow, 0x08);
QX_AT(FilterLoadRequest, UserData, 0x0C);
QX_AT(FilterLoadRequest, PageNumber, 0x20);
QX_AT(FilterLoadRequest, ReadBufferSize, 0x448);
QX_AT(FilterLoadRequest, HostContext, 0x46C);
QX_STATIC_ASSERT(sizeof(FilterLoadRequest) == 0x470, "FilterLoadRequest size");
QX_AT(FilterSaveRequest, FileName, 0x00);
QX_AT(FilterSaveRequest, Bitmap, 0x04);
QX_AT(FilterSaveRequest, BitsPerPixel, 0x08);
QX_AT(FilterSaveRequest, SaveFlags, 0x10);
QX_AT(FilterSaveRequest, ConversionOption1, 0x14);
QX_AT(FilterSaveRequest, ConversionOption2, 0x18);
QX_AT(FilterSaveRequest, PageFlags, 0x34);
QX_AT(FilterSaveRequest, PageNumber, 0x3C);
QX_AT(FilterSaveRequest, QueryFileExists, 0x45C);
QX_AT(FilterSaveRequest, PrepareConversion, 0x460);
QX_AT(FilterSaveRequest, ReleaseConversion, 0x464);
QX_AT(FilterSaveRequest, FetchRow, 0x468);
QX_AT(FilterDeleteRequest, FileName, 0x00);
QX_AT(FilterDeleteRequest, PageNumber, 0x04);
#undef QX_AT
#endif

#endif /* QXPCX_H */
