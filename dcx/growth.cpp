#include "dcx/growth.h"

#include <cstring>

#include "dcx/directory.h"

namespace qx {

namespace {

bool writeAll(const StreamWriter& out, const uint8_t* bytes, uint32_t count) noexcept {
    return out.write(out.context, bytes, count);
}

// Writes `count` zero bytes from the current position, `buffer` (already
// zeroed) at a time.
bool writeZeros(const StreamWriter& out, const uint8_t* buffer, uint32_t capacity,
                uint32_t count) noexcept {
    while (count > 0) {
        const uint32_t n = count < capacity ? count : capacity;
        if (!writeAll(out, buffer, n)) return false;
        count -= n;
    }
    return true;
}

}  // namespace

DcxGrowth dcxGrowDirectory(const StreamReader& in, const StreamWriter& out, uint8_t* buffer,
                           uint32_t capacity, uint32_t first, uint32_t& length) noexcept {
    const uint32_t distance = DCX_DIRECTORY_SIZE - first;
    // The length as the seek reports it; the checked seeks below catch a
    // failure (-1 reads as the largest length, which no growth fits).
    const uint32_t size = static_cast<uint32_t>(seekToEnd(in));

    if (first < size) {
        // A file this close to 4 GiB cannot be extended by the distance: no
        // 32-bit position would reach its new end.
        if (size > UINT32_MAX - distance) return DcxGrowth::SeekFailed;
        const uint32_t end = size + distance;
        // Extend the file first with real bytes, all `distance` of them: the
        // file system then holds every block the move below writes, so a full
        // disk stops the growth here, before any byte has moved. (A hole
        // would be filled only by the move, which could fail part-way with
        // the page data half overwritten.)
        if (!seekExactly(in, size)) return DcxGrowth::SeekFailed;
        std::memset(buffer, 0, capacity);
        if (!writeZeros(out, buffer, capacity, distance)) return DcxGrowth::WriteFailed;

        // From the top down: each piece is read before anything is written
        // over it, as the target lies above the source.
        uint32_t source = size;
        uint32_t target = end;
        while (source > first) {
            const uint32_t left = source - first;
            const uint32_t n = left < capacity ? left : capacity;
            source -= n;
            target -= n;
            if (!seekExactly(in, source)) return DcxGrowth::SeekFailed;
            if (in.read(in.context, buffer, n) != static_cast<int32_t>(n))
                return DcxGrowth::ReadFailed;
            if (!seekExactly(in, target)) return DcxGrowth::SeekFailed;
            if (!writeAll(out, buffer, n)) return DcxGrowth::WriteFailed;
        }

        if (!seekExactly(in, first)) return DcxGrowth::SeekFailed;
        std::memset(buffer, 0, capacity);
        if (!writeZeros(out, buffer, capacity, distance)) return DcxGrowth::WriteFailed;
        length = end;
    } else {
        // Nothing at or after the first page: the directory area is made of
        // zeros up to the full block.
        if (!seekExactly(in, size)) return DcxGrowth::SeekFailed;
        std::memset(buffer, 0, capacity);
        if (!writeZeros(out, buffer, capacity, DCX_DIRECTORY_SIZE - size))
            return DcxGrowth::WriteFailed;
        length = DCX_DIRECTORY_SIZE;
    }
    return DcxGrowth::Done;
}

}  // namespace qx
