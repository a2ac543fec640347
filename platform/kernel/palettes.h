// palettes.h - services of the stand-in kernels beyond the ten the module
// uses: a host reads a palette back by its handle, and lets it go.
#pragma once

#include "kernel/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copies up to MaxCount entries of the palette into Entries; returns the
 * palette's entry count, or -1 for an unknown handle. */
QXKRN_API int32_t QX_CALL krnPaletteEntries(uint32_t Palette, PaletteEntry* Entries,
                                            int32_t MaxCount);
/* Forgets a palette; unknown handles are ignored. */
QXKRN_API void QX_CALL krnDestroyPalette(uint32_t Palette);

#ifdef __cplusplus
}
#endif
