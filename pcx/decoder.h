// decoder.h - the run-length decoder of PCX image data, one plane-row at a
// time, reading the file through a caller-owned read buffer and a borrowed
// reader.
#pragma once

#include <cstdint>

#include "pcx/format.h"
#include "pcx/io.h"
#include "pcx/simd.h"

namespace qx {

// What the decoder carries from one plane-row to the next of one page: a run
// may cross plane-rows and scanlines, and the read buffer is refilled as it
// empties. Owned by the caller; set up with rleBeginPage before the first call.
struct RleDecodeState {
    uint8_t* ReadBuffer;    // the caller's read buffer
    uint32_t Filled;        // valid bytes in ReadBuffer; also what the next refill asks for
    uint32_t Position;      // index of the next byte to take
    uint8_t PendingValue;   // value of the run in progress
    uint32_t PendingCount;  // bytes of that run still to write; 0 when none
    // The page's own bytes: ReadBuffer[0, Usable) belongs to the page, and
    // PageLeft more bytes of it are still to be read. Bytes past the page are
    // read and taken as tokens all the same, so that the reads stay what they
    // would be, but decode as zeros and count as the end of the data does:
    // a row is decoded as if the file ended with the page.
    uint32_t Usable;
    uint32_t PageLeft;
    bool PendingPastPage;  // the pending run's value byte is past the page
};

constexpr uint32_t kRleUnbounded = UINT32_MAX;  // a page that runs to the end of the file

// Sets up a state for a page: the first byte wanted refills the buffer with
// up to `capacity` bytes. A capacity of 0xFFFFFFFF is used as 0xFFFFFFFE,
// so that Position (capacity + 1) cannot wrap to 0 and take bytes that were
// never read.
// `pageBytes` is how many bytes of coded data, from the file's position,
// belong to the page.
void rleBeginPage(RleDecodeState& state, uint8_t* readBuffer, uint32_t capacity,
                  uint32_t pageBytes = kRleUnbounded) noexcept;

// Decodes up to `count` bytes into destination[0, count) from the file's
// reader's current position. Returns the bytes written, which is `count`
// unless the data ended (a refill delivered nothing or failed); the rest of
// the destination is then 0. A count of 0 or less writes nothing and leaves
// the state as it was. Reads only through `source.read`, one call a refill.
// One function per instruction-set path (see pcx/simd.h); pcx/paths.h picks.
int32_t pcxDecodeScanlineBaseline(uint8_t* destination, const StreamReader& source, int32_t count,
                                  RleDecodeState& state) noexcept;
#if QX_SSSE3_PATH
int32_t pcxDecodeScanlineSsse3(uint8_t* destination, const StreamReader& source, int32_t count,
                               RleDecodeState& state) noexcept;
#endif
#if QX_AVX2_PATH
int32_t pcxDecodeScanlineAvx2(uint8_t* destination, const StreamReader& source, int32_t count,
                              RleDecodeState& state) noexcept;
#endif
#if QX_AVX512_PATH
int32_t pcxDecodeScanlineAvx512(uint8_t* destination, const StreamReader& source, int32_t count,
                                RleDecodeState& state) noexcept;
#endif

// The same refills, result and zeros as a scanline decode, for a page whose
// rows are stored as they stand (Encoding 0): `count` bytes taken from the
// reader one for one, without run-length tokens. Bytes past the page's own
// are zeros and end the count, as the end of the data does. No path of its
// own: the copy is memcpy's.
int32_t pcxCopyScanline(uint8_t* destination, const StreamReader& source, int32_t count,
                        RleDecodeState& state) noexcept;

// True once the data has ended with no run pending. It stays true: every
// later call makes one empty refill and writes only zeros.
inline bool rleDataEnded(const RleDecodeState& state) noexcept {
    return state.Filled == 0 && state.PendingCount == 0;
}

// A scanline decode for a state whose data has ended, into a destination
// that already holds `count` zeros: the same refill and result, without
// writing the zeros again.
int32_t pcxDecodeEndedScanline(const StreamReader& source, int32_t count,
                               RleDecodeState& state) noexcept;

}  // namespace qx
