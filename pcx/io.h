// io.h - how the codec reaches the bytes of a file: a reader and a writer it
// borrows, each a function table and the caller's context. The operations
// bind them to the kernel's file services (kernel/io.h); tests, the tool and
// the benchmark bind them to memory (MemoryReader below) or to files of
// their own. The codec never calls anything else for I/O.
#pragma once

#include <cstdint>
#include <cstring>

namespace qx {

// Origins of StreamReader::seek, the kernel's values.
constexpr int32_t kSeekFromStart = 0;
constexpr int32_t kSeekFromEnd = 2;

struct StreamReader {
    void* context;
    // Up to `count` bytes into `buffer` from the current position: the bytes
    // read, 0 or less when none could be.
    int32_t (*read)(void* context, void* buffer, uint32_t count) noexcept;
    // The new position from the start, -1 on failure.
    int32_t (*seek)(void* context, uint32_t offset, int32_t origin) noexcept;
};

struct StreamWriter {
    void* context;
    // True when all `count` bytes were written.
    bool (*write)(void* context, const void* bytes, uint32_t count) noexcept;
};

// A seek whose result the caller deliberately leaves unexamined: a failure
// shows up in the reads that follow (short or empty), which the caller checks.
inline void seekUnexamined(const StreamReader& in, uint32_t offset) noexcept {
    in.seek(in.context, offset, kSeekFromStart);
}

// A seek that must land exactly on `offset` (-1 is never a position).
inline bool seekExactly(const StreamReader& in, uint32_t offset) noexcept {
    const int32_t landed = in.seek(in.context, offset, kSeekFromStart);
    return landed != -1 && static_cast<uint32_t>(landed) == offset;
}

// The file's length as the seek to its end reports it (-1 on failure); the
// position is then the end.
inline int32_t seekToEnd(const StreamReader& in) noexcept {
    return in.seek(in.context, 0, kSeekFromEnd);
}

// A reader over bytes in memory, with a position, that behaves as a kernel
// file does: a seek lands on any 32-bit offset, even past the end (the
// position is reported as the kernel reports it, in an int32_t), and reads
// at or past the end give fewer bytes or none.
class MemoryReader {
  public:
    MemoryReader(const uint8_t* bytes, uint32_t size) noexcept : bytes_(bytes), size_(size) {}
    StreamReader reader() noexcept {
        return {this, &MemoryReader::readBytes, &MemoryReader::seekTo};
    }
    uint32_t position() const noexcept { return at_; }

  private:
    static int32_t readBytes(void* context, void* buffer, uint32_t count) noexcept {
        MemoryReader& m = *static_cast<MemoryReader*>(context);
        uint32_t n = m.at_ < m.size_ ? m.size_ - m.at_ : 0;
        if (n > count) n = count;
        if (n > INT32_MAX) n = INT32_MAX;
        if (n) std::memcpy(buffer, m.bytes_ + m.at_, n);
        m.at_ += n;
        return static_cast<int32_t>(n);
    }
    static int32_t seekTo(void* context, uint32_t offset, int32_t origin) noexcept {
        MemoryReader& m = *static_cast<MemoryReader*>(context);
        const uint64_t target = origin == kSeekFromEnd ? uint64_t{m.size_} + offset : offset;
        if (target > UINT32_MAX) return -1;
        m.at_ = static_cast<uint32_t>(target);
        return static_cast<int32_t>(m.at_);
    }

    const uint8_t* bytes_;
    uint32_t size_;
    uint32_t at_ = 0;
};

}  // namespace qx
