/*
 * kernel.h - the kernel library QXKRN10N's services, as the module calls
 * them. The library is imported by ordinal (given beside each service); the
 * stand-in kernels of this project implement exactly these declarations.
 */
#ifndef QXPCX_KERNEL_H
#define QXPCX_KERNEL_H

#include "abi/qxpcx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Open flags and permission bits of krnOpenFile. */
#define KRN_OPEN_READWRITE 0x0002
#define KRN_OPEN_APPEND 0x0008
#define KRN_OPEN_CREATE 0x0100
#define KRN_OPEN_TRUNCATE 0x0200
#define KRN_OPEN_BINARY 0x8000
#define KRN_PERM_READ 0x0100
#define KRN_PERM_WRITE 0x0080

/* Origins of krnSeekFile. */
#define KRN_SEEK_SET 0
#define KRN_SEEK_END 2

#if defined(QXKRN_BUILD) && !defined(_WIN32)
#define QXKRN_API __attribute__((visibility("default")))
#else
#define QXKRN_API
#endif

/* 189: a handle, negative on failure. */
QXKRN_API int32_t QX_CALL krnOpenFile(const char* FileName, int32_t OpenFlags, int32_t Permission);
/* 188 */
QXKRN_API int32_t QX_CALL krnCloseFile(int32_t File);
/* 190: bytes read, never more than asked; 0 or less when nothing could be read. */
QXKRN_API int32_t QX_CALL krnReadFile(int32_t File, void* Buffer, uint32_t Count);
/* 192: bytes written; fewer than asked is a failure. */
QXKRN_API int32_t QX_CALL krnWriteFile(int32_t File, const void* Buffer, uint32_t Count);
/* 191: the new position from the start, -1 on failure. */
QXKRN_API int32_t QX_CALL krnSeekFile(int32_t File, uint32_t Offset, int32_t Origin);
/* 174: a block, null on failure. */
QXKRN_API void* QX_CALL krnAllocMemory(uint32_t Size);
/* 179 */
QXKRN_API void QX_CALL krnFreeMemory(void* Block);
/* 134: storage for the bitmap; fills Width, Height, BitsPerPixel, BytesPerLine. */
QXKRN_API int32_t QX_CALL krnAllocBitmap(BitmapHandle* Bitmap, int32_t Width, int32_t Height,
                                         int32_t BitsPerPixel);
/* 125 */
QXKRN_API void QX_CALL krnFreeBitmap(BitmapHandle* Bitmap);
/* 163: a palette handle that does not depend on Entries after the call. */
QXKRN_API uint32_t QX_CALL krnCreatePalette(const PaletteEntry* Entries, int32_t Count);

#ifdef __cplusplus
}
#endif

#endif
