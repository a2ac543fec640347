// reference.h - the run-length rules one byte at a time, for the tests and
// the benchmark: what the fast coders are checked against and what fixtures
// and generated pages are coded with. Written for clarity, never for speed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace reference {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kCountFlag = 0xC0;  // bytes from here on are count bytes
constexpr uint32_t kMaxRun = 63;      // the largest count a count byte holds

// Codes one plane-row and appends it to `out`: each run of 2 to 63 equal
// bytes, and each single byte of 0xC0 or above, as a count byte and the
// value; other single bytes as they are. A longer run is cut into runs of 63
// and the rest. Nothing crosses the end of the row.
inline void encodeRow(const uint8_t* row, size_t length, Bytes& out) {
    for (size_t i = 0; i < length;) {
        size_t n = 1;
        while (i + n < length && n < kMaxRun && row[i + n] == row[i]) ++n;
        if (n > 1 || row[i] >= kCountFlag) out.push_back(uint8_t(kCountFlag | n));
        out.push_back(row[i]);
        i += n;
    }
}

inline Bytes encode(const uint8_t* row, size_t length) {
    Bytes out;
    encodeRow(row, length, out);
    return out;
}

inline Bytes encode(const Bytes& row) {
    return encode(row.data(), row.size());
}

// Decodes a stream row by row. A run may go on past the end of a row: the
// rest of it is held and opens the next row. A stream that ends early leaves
// the rest of the row zero; a count byte whose value is missing ends it.
struct Decoder {
    uint8_t pendingValue = 0;
    uint32_t pendingCount = 0;
    bool ended = false;

    // Fills dst[0, n) from bytes that `take(uint8_t&)` hands out one at a
    // time (false at the end of the data). Returns the bytes delivered.
    template <typename Take>
    size_t decodeRow(uint8_t* dst, size_t n, Take&& take) {
        for (size_t k = 0; k < n; ++k) dst[k] = 0;
        size_t i = 0;
        for (; i < n && pendingCount; --pendingCount) dst[i++] = pendingValue;
        while (i < n && !ended) {
            uint8_t b;
            if (!take(b)) {
                ended = true;
                break;
            }
            if (b < kCountFlag) {
                dst[i++] = b;
                continue;
            }
            if (!take(pendingValue)) {
                ended = true;
                break;
            }
            for (pendingCount = b & kMaxRun; i < n && pendingCount; --pendingCount)
                dst[i++] = pendingValue;
        }
        return i;
    }
};

// Decodes `stream` as rows of the given lengths, one after another.
inline Bytes decodeRows(const Bytes& stream, const std::vector<int32_t>& rows) {
    Bytes out;
    size_t at = 0;
    auto take = [&](uint8_t& b) {
        if (at >= stream.size()) return false;
        b = stream[at++];
        return true;
    };
    Decoder decoder;
    for (int32_t n : rows) {
        Bytes row(size_t(n > 0 ? n : 0));
        decoder.decodeRow(row.data(), row.size(), take);
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

}  // namespace reference
