// decoder.h - the run-length decoder of PCX image data, one plane-row at a
// time, reading the file through a caller-owned read buffer.
#pragma once

#include <cstdint>

namespace qx {

constexpr uint8_t kRleCountFlag = 0xC0;  // both top bits set: a count byte
constexpr uint8_t kRleCountMask = 0x3F;  // its low six bits: the repeat count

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
// current position. Returns the bytes written, which is `count` unless the
// data ended (a refill delivered nothing or failed); the rest of the
// destination is then 0. A count of 0 or less writes nothing and leaves the
// state as it was. Reads the file only through krnReadFile.
int32_t pcxDecodeScanline(uint8_t* destination, int32_t file, int32_t count,
                          RleDecodeState& state) noexcept;

// The same decoding by one path each: pcxDecodeScanline takes the SSSE3 one
// where the processor has it (see pcx/cpu.h), else the plain one. Exposed
// so that tests run both on any machine that can.
int32_t pcxDecodeScanlinePlain(uint8_t* destination, int32_t file, int32_t count,
                               RleDecodeState& state) noexcept;
int32_t pcxDecodeScanlineSsse3(uint8_t* destination, int32_t file, int32_t count,
                               RleDecodeState& state) noexcept;

// True once the data has ended with no run pending. It stays true: every
// later call makes one empty refill and writes only zeros.
inline bool rleDataEnded(const RleDecodeState& state) noexcept {
    return state.Filled == 0 && state.PendingCount == 0;
}

// pcxDecodeScanline for a state whose data has ended, into a destination
// that already holds `count` zeros: the same refill and result, without
// writing the zeros again.
int32_t pcxDecodeEndedScanline(int32_t file, int32_t count, RleDecodeState& state) noexcept;

}  // namespace qx
