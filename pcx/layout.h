// layout.h - what a page's planes and bits per plane make of it: the depth
// the probe reports, the bitmap the loader delivers, how its planes merge,
// and whether it is one of the format's layouts at all. The one decision
// that the probe, the loader, the integrity reading and every host follow.
#pragma once

#include <cstdint>

#include "pcx/header.h"

namespace qx {

struct PcxLayout {
    // One of the format's layouts: one plane of 1, 2, 4 or 8 bits, two to
    // four planes of 1 bit, three or four planes of 8 bits. Such a page loads
    // as the probe describes it: bitsPerPixel bits of palette index, or red,
    // green, blue at 24. Any other page the loader still delivers (the bytes
    // its plane product selects) but no host can take its rows for pixels.
    bool known;
    // BitsPerPixel as the probe reports it, and whether the probe recognises
    // that depth; when it does not, the probe writes the refused plane
    // product and fails.
    int32_t probeBits;
    bool probeAccepts;
    // The bitmap the loader delivers: its depth and palette size (0 for none).
    int32_t bitsPerPixel;
    int32_t colours;
    // The plane product pcxAssemblePlanes is given for a page of two or more
    // planes (pcx/planes.h): 3 and 4 bit-merge, the others interleave bytes.
    int32_t mergeProduct;
    // Pixels of 3 bits (a plane product of 3): at Version 4 the palette's
    // first 8 colours are generated rather than taken from the header.
    bool eightColours;
};

// The layout of a page of `planes` planes of `bitsPerPlane` bits, both as
// the header's signed bytes give them.
PcxLayout pcxPageLayout(int32_t planes, int32_t bitsPerPlane) noexcept;
inline PcxLayout pcxPageLayout(const PcxHeader& h) noexcept {
    return pcxPageLayout(h.PlaneCount, h.BitsPerPlane);
}

}  // namespace qx
