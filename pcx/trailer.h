// trailer.h - where the coded data of a page ends, so that a 256-colour page
// can find the palette trailer that its writer put right after it.
#pragma once

#include <cstdint>

#include "pcx/io.h"

namespace qx {

// Takes the run-length tokens that decode to `decoded` bytes, reading
// `source` from its current position, which is the file offset `from`, through
// `buffer` (`capacity` bytes), and never at or past the offset `limit`.
// Tokens are counted as the decoder takes them: a run whose count reaches
// past the last byte still has its value byte taken, and nothing is taken
// once `decoded` bytes are made. Gives in `end` the offset just past the last
// token taken. False, with `end` untouched, when the data ends first: the
// file, `limit`, or a count byte without its value byte. Reads at most
// limit - from bytes, whatever `decoded` asks for.
bool pcxCodedDataEnd(const StreamReader& source, uint32_t from, uint32_t limit, uint64_t decoded,
                     uint8_t* buffer, uint32_t capacity, uint32_t& end) noexcept;

// The same scan, with how far the data reach when they end first: what the
// whole tokens taken decode to (a run may pass `decoded`; a count byte
// without its value byte counts for nothing) and the offset just past them.
struct CodedReach {
    bool complete;  // the tokens decode to `decoded` bytes before the data end
    uint64_t made;
    uint32_t end;
};
CodedReach pcxCodedDataReach(const StreamReader& source, uint32_t from, uint32_t limit,
                             uint64_t decoded, uint8_t* buffer, uint32_t capacity) noexcept;

// The count of that scan over the coded bytes handed to it block by block,
// in the file's order, wherever they come from: pcxCodedDataReach takes its
// reads through one, and a host can take the blocks a load reads.
struct CodedScan {
    uint64_t left = 0;       // bytes still to decode
    bool valueNext = false;  // the last block ended in a count byte
    uint32_t pending = 0;    // that count, taken once its value byte comes

    explicit CodedScan(uint64_t decoded) noexcept : left(decoded) {}
    // Takes tokens from [p, p + count): the bytes taken, `count` unless the
    // tokens decode to what was asked for before the block's end.
    uint32_t take(const uint8_t* p, uint32_t count) noexcept;
    bool done() const noexcept { return left == 0 && !valueNext; }
};

}  // namespace qx
