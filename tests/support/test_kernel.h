// test_kernel.h - a kernel for tests: in-memory files, a log of every call,
// fault injection and accounting of blocks, files and bitmaps.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/kernel.h"

namespace testkernel {

enum class Op {
    Open,
    Close,
    Read,
    Write,
    Seek,
    Alloc,
    Free,
    AllocBitmap,
    FreeBitmap,
    CreatePalette
};

// One kernel call as it was made. The meaning of a and b depends on op:
// Open: flags, permission; Read/Write: count asked; Seek: offset, origin;
// Alloc: size; AllocBitmap: width x height packed as a = width, b = height.
struct Call {
    Op op = Op::Open;
    int32_t file = -1;
    int64_t a = 0, b = 0;
    int64_t result = 0;
    std::string name;          // Open only
    std::string text() const;  // e.g. "seek(0,0)=0", "read(4100)=302"
};

enum class Fault {
    Null,           // Alloc returns null
    Short,          // Read/Write delivers one byte less than asked (or 0 when asked for 1)
    Zero,           // Read/Write delivers 0 bytes
    Error,          // Read/Write reports -1
    SeekFail,       // Seek returns -1 and does not move
    SeekElsewhere,  // Seek moves to, and returns, the asked position plus one
    OpenFail,       // Open returns -1
};

class Kernel {
  public:
    static Kernel& get();

    // Forgets files, log, faults and accounting.
    void reset();

    // Files.
    void putFile(const std::string& name, std::vector<uint8_t> bytes);
    bool hasFile(const std::string& name) const;
    std::vector<uint8_t> file(const std::string& name) const;
    // Opens a file for a caller that needs a handle (fltInfo's host). Logged.
    int32_t openForHost(const std::string& name);

    // Faults. The n-th call (1-based) of the given op, or of all calls when
    // op is unset, fails in the given way.
    void failNth(Op op, uint64_t n, Fault fault);
    void failCall(uint64_t n, Fault fault);
    // Allocations for which the predicate holds return null.
    void failAllocIf(std::function<bool(uint32_t)> predicate);
    // Bitmaps of more storage bytes than this get none (as the real kernel
    // refuses beyond its own limit); fuzzers keep their memory small so.
    void limitBitmapBytes(uint64_t bytes);

    // Log.
    const std::vector<Call>& calls() const { return calls_; }
    std::vector<std::string> trace() const;  // every call's text()
    void clearLog() { calls_.clear(); }
    uint64_t callCount() const { return calls_.size(); }
    size_t count(Op op) const;

    // Accounting.
    size_t liveBlocks() const { return blocks_.size(); }
    uint64_t peakBytes() const { return peakBytes_; }
    size_t openFiles() const { return handles_.size(); }
    size_t liveBitmaps() const { return bitmaps_.size(); }
    const std::vector<std::string>& violations() const { return violations_; }
    // Nothing live, nothing misused. Bitmaps are the host's and not counted.
    bool clean() const { return blocks_.empty() && handles_.empty() && violations_.empty(); }

    // Palettes made by krnCreatePalette.
    std::vector<PaletteEntry> palette(uint32_t handle) const;

    // Called by the C services.
    int32_t open(const char* name, int32_t flags, int32_t permission);
    int32_t close(int32_t file);
    int32_t read(int32_t file, void* buffer, uint32_t count);
    int32_t write(int32_t file, const void* buffer, uint32_t count);
    int32_t seek(int32_t file, uint32_t offset, int32_t origin);
    void* alloc(uint32_t size);
    void free(void* block);
    int32_t allocBitmap(BitmapHandle* bitmap, int32_t width, int32_t height, int32_t bpp);
    void freeBitmap(BitmapHandle* bitmap);
    uint32_t createPalette(const PaletteEntry* entries, int32_t count);

  private:
    struct OpenFile {
        std::shared_ptr<std::vector<uint8_t>> data;
        uint64_t position = 0;
        bool writable = false;
    };
    struct Rule {
        bool anyOp;
        Op op;
        uint64_t n;
        Fault fault;
    };
    // Logs the call and returns the fault that applies to it, if any.
    const Fault* begin(Op op);

    mutable std::recursive_mutex lock_;
    std::map<std::string, std::shared_ptr<std::vector<uint8_t>>> files_;
    std::map<int32_t, OpenFile> handles_;
    int32_t nextHandle_ = 3;
    std::map<void*, uint32_t> blocks_;
    uint64_t liveBytes_ = 0, peakBytes_ = 0;
    std::map<BitmapHandle*, std::vector<uint8_t>> bitmaps_;
    uint64_t bitmapLimit_ = UINT64_MAX;
    std::map<uint32_t, std::vector<PaletteEntry>> palettes_;
    uint32_t nextPalette_ = 0x1000;
    std::vector<Rule> rules_;
    std::function<bool(uint32_t)> allocFails_;
    std::map<Op, uint64_t> perOp_;
    std::vector<Call> calls_;
    std::vector<std::string> violations_;
};

}  // namespace testkernel
