/*
 * Emulates the kernel's services in memory: the krn functions at the end forward to the one
 * Kernel, which keeps files, handles, blocks and bitmaps in maps. Each logged service takes the
 * lock and calls begin(), which appends a log entry and picks the fault due for this call; the
 * service then does its work and completes that entry. Files are shared buffers, so their bytes
 * outlive the handles opened on them. Misuse such as closing an unknown handle goes into
 * violations_ and does not stop the test.
 */
#include "tests/support/test_kernel.h"

#include <algorithm>
#include <cstring>

#include "platform/kernel/bitmap_size.h"
#include "platform/kernel/palettes.h"

namespace testkernel {

namespace {
// These words start the lines of trace(), so changing one changes every trace that holds the
// operation.
const char* opName(Op op) {
    switch (op) {
        case Op::Open:
            return "open";
        case Op::Close:
            return "close";
        case Op::Read:
            return "read";
        case Op::Write:
            return "write";
        case Op::Seek:
            return "seek";
        case Op::Alloc:
            return "alloc";
        case Op::Free:
            return "free";
        case Op::AllocBitmap:
            return "allocbitmap";
        case Op::FreeBitmap:
            return "freebitmap";
        case Op::CreatePalette:
            return "palette";
    }
    return "?";
}
}  // namespace

// Not every result is printed: bitmap and palette calls show their arguments only, and close, free
// and freebitmap just their name. For Alloc the result is 1 or 0 and not an address, which keeps
// traces equal from run to run.
std::string Call::text() const {
    std::string s = opName(op);
    switch (op) {
        case Op::Open:
            return s + "(" + name + "," + std::to_string(a) + "," + std::to_string(b) +
                   ")=" + std::to_string(result);
        case Op::Read:
        case Op::Write:
        case Op::Alloc:
            return s + "(" + std::to_string(a) + ")=" + std::to_string(result);
        case Op::Seek:
            return s + "(" + std::to_string(a) + "," + std::to_string(b) +
                   ")=" + std::to_string(result);
        case Op::AllocBitmap:
            return s + "(" + std::to_string(a) + "," + std::to_string(b) + ")";
        case Op::CreatePalette:
            return s + "(" + std::to_string(a) + ")";
        case Op::Close:
        case Op::Free:
        case Op::FreeBitmap:
            return s;
    }
    return s;
}

Kernel& Kernel::get() {
    static Kernel kernel;
    return kernel;
}

// Pointers from alloc() and bitmap storage handed out earlier must not be used afterwards. Handle
// numbers start at 3 again, so traces repeat, while nextPalette_ runs on and palette handles stay
// distinct across resets.
void Kernel::reset() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Blocks still live are given back to the C library before the map forgets them.
    for (auto& [block, size] : blocks_) std::free(block);
    files_.clear();
    handles_.clear();
    blocks_.clear();
    bitmaps_.clear();
    palettes_.clear();
    rules_.clear();
    allocFails_ = nullptr;
    bitmapLimit_ = UINT64_MAX;
    perOp_.clear();
    calls_.clear();
    violations_.clear();
    liveBytes_ = peakBytes_ = 0;
    nextHandle_ = 3;
}

// Puts a new buffer under the name instead of changing the old one, so a handle already open goes
// on with the earlier bytes.
void Kernel::putFile(const std::string& name, std::vector<uint8_t> bytes) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    files_[name] = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
}

bool Kernel::hasFile(const std::string& name) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return files_.count(name) != 0;
}

// Returns a copy. A missing file and an empty one look alike here; hasFile() tells them apart.
std::vector<uint8_t> Kernel::file(const std::string& name) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = files_.find(name);
    return it == files_.end() ? std::vector<uint8_t>{} : *it->second;
}

// Passes no create flag, so a missing file gives -1. The call counts for fault rules, and the
// handle must be closed before clean() can hold.
int32_t Kernel::openForHost(const std::string& name) {
    return open(name.c_str(), KRN_OPEN_BINARY | KRN_OPEN_READWRITE, KRN_PERM_READ);
}

// n counts from the last reset(). clearLog() does not restart this count, but it does restart the
// one failCall() uses, which is the length of the log.
void Kernel::failNth(Op op, uint64_t n, Fault fault) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    rules_.push_back({false, op, n, fault});
}

void Kernel::failCall(uint64_t n, Fault fault) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // The op here only fills the field; begin() ignores it when anyOp is true.
    rules_.push_back({true, Op::Open, n, fault});
}

// The predicate runs under the lock, for allocations that no Fault::Null rule has already failed.
// An empty function turns the check off.
void Kernel::failAllocIf(std::function<bool(uint32_t)> predicate) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    allocFails_ = std::move(predicate);
}

void Kernel::limitBitmapBytes(uint64_t bytes) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    bitmapLimit_ = bytes;
}

std::vector<std::string> Kernel::trace() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::vector<std::string> out;
    for (const Call& c : calls_) out.push_back(c.text());
    return out;
}

size_t Kernel::count(Op op) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return std::count_if(calls_.begin(), calls_.end(), [op](const Call& c) { return c.op == op; });
}

// createPalette() refuses empty palettes, so an empty result means an unknown handle.
std::vector<PaletteEntry> Kernel::palette(uint32_t handle) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = palettes_.find(handle);
    return it == palettes_.end() ? std::vector<PaletteEntry>{} : it->second;
}

// Takes no lock itself, so the caller must hold it. The entry is added before counting, which
// makes both counts 1-based: after open, read, read the last call has all = 3 and mine = 2, and
// matches failCall(3) as well as failNth(Op::Read, 2). The first matching rule in the order added
// wins. The returned pointer goes into rules_ and is valid until that vector changes.
const Fault* Kernel::begin(Op op) {
    Call call;
    call.op = op;
    calls_.push_back(call);
    const uint64_t all = calls_.size();
    const uint64_t mine = ++perOp_[op];
    for (const Rule& r : rules_) {
        if (r.anyOp ? r.n == all : (r.op == op && r.n == mine)) return &r.fault;
    }
    return nullptr;
}

int32_t Kernel::open(const char* name, int32_t flags, int32_t permission) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const Fault* fault = begin(Op::Open);
    Call& call = calls_.back();
    call.name = name ? name : "(null)";
    call.a = flags;
    call.b = permission;
    int32_t result = -1;
    // A null name fails with -1 and is logged as "(null)", without counting as a violation. Faults
    // other than OpenFail have no effect here.
    if (name && !(fault && *fault == Fault::OpenFail)) {
        auto it = files_.find(name);
        if (it == files_.end() && (flags & KRN_OPEN_CREATE))
            it = files_.emplace(name, std::make_shared<std::vector<uint8_t>>()).first;
        if (it != files_.end()) {
            // Clears the shared buffer in place, so other handles open on the file see it empty
            // too.
            if (flags & KRN_OPEN_TRUNCATE) it->second->clear();
            result = nextHandle_++;
            // Handles on the same file share its bytes, but each has its own position.
            handles_[result] = OpenFile{it->second, 0, (flags & KRN_OPEN_READWRITE) != 0};
        }
    }
    call.result = result;
    return result;
}

int32_t Kernel::close(int32_t file) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    begin(Op::Close);
    calls_.back().file = file;
    // Drops only the handle; the bytes stay in files_ for file() and later opens.
    if (handles_.erase(file) == 0) {
        violations_.push_back("close of a handle not open: " + std::to_string(file));
        calls_.back().result = -1;
        return -1;
    }
    calls_.back().result = 1;
    return 1;
}

namespace {
// The count a faulty transfer reports instead of `count`.
int32_t faulted(const Fault* fault, uint32_t count, bool* applies) {
    *applies = false;
    if (!fault) return 0;
    switch (*fault) {
        case Fault::Short:
            *applies = true;
            // A count of 100 becomes 99, and 0 stays 0 instead of wrapping around.
            return count ? int32_t(count - 1) : 0;
        case Fault::Zero:
            *applies = true;
            return 0;
        case Fault::Error:
            *applies = true;
            return -1;
        // A fault meant for another kind of call leaves applies false, and the transfer runs as
        // usual.
        default:
            return 0;
    }
}
}  // namespace

int32_t Kernel::read(int32_t file, void* buffer, uint32_t count) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const Fault* fault = begin(Op::Read);
    Call& call = calls_.back();
    call.file = file;
    call.a = count;
    auto it = handles_.find(file);
    if (it == handles_.end()) {
        violations_.push_back("read of a handle not open");
        return call.result = -1;
    }
    OpenFile& f = it->second;
    const uint64_t size = f.data->size();
    // Limited to what is left: asking for 4100 bytes at the start of a 302-byte file gives 302. A
    // position at or past the end gives 0, and the test keeps the subtraction from wrapping.
    uint64_t n = f.position < size ? std::min<uint64_t>(count, size - f.position) : 0;
    bool applies;
    // The fault works on the bytes available, not on those asked for: with Fault::Short the same
    // read of 4100 from 302 bytes gives 301.
    const int32_t forced = faulted(fault, static_cast<uint32_t>(n), &applies);
    if (applies) {
        if (forced < 0) return static_cast<int32_t>(call.result = -1);
        n = static_cast<uint64_t>(forced);
    }
    if (n) std::memcpy(buffer, f.data->data() + f.position, n);
    // Moves on by the bytes delivered, so after a short read the next one continues where it
    // stopped.
    f.position += n;
    call.result = static_cast<int64_t>(n);
    return static_cast<int32_t>(n);
}

int32_t Kernel::write(int32_t file, const void* buffer, uint32_t count) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const Fault* fault = begin(Op::Write);
    Call& call = calls_.back();
    call.file = file;
    call.a = count;
    auto it = handles_.find(file);
    if (it == handles_.end()) {
        violations_.push_back("write to a handle not open");
        return call.result = -1;
    }
    OpenFile& f = it->second;
    // Fails without a violation, unlike a write to a handle that is not open.
    if (!f.writable) return static_cast<int32_t>(call.result = -1);
    uint64_t n = count;
    bool applies;
    const int32_t forced = faulted(fault, count, &applies);
    if (applies) {
        if (forced < 0) return static_cast<int32_t>(call.result = -1);
        n = static_cast<uint64_t>(forced);
    }
    // Must come before the copy, as growing can move the storage. A gap left by a seek past the
    // end is filled with zeros: 2 bytes written at position 10 of a 4-byte file make it 12 bytes
    // long, with bytes 4 to 9 zero.
    if (f.position + n > f.data->size()) f.data->resize(f.position + n);
    if (n) std::memcpy(f.data->data() + f.position, buffer, n);
    f.position += n;
    call.result = static_cast<int64_t>(n);
    return static_cast<int32_t>(n);
}

int32_t Kernel::seek(int32_t file, uint32_t offset, int32_t origin) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const Fault* fault = begin(Op::Seek);
    Call& call = calls_.back();
    call.file = file;
    call.a = offset;
    call.b = origin;
    auto it = handles_.find(file);
    if (it == handles_.end()) {
        violations_.push_back("seek of a handle not open");
        return static_cast<int32_t>(call.result = -1);
    }
    OpenFile& f = it->second;
    // From the end the offset is read as signed: 0xFFFFFFFC is -4, which in a 100-byte file gives
    // 96.
    int64_t target =
        origin == KRN_SEEK_END ? int64_t(f.data->size()) + int32_t(offset) : int64_t(offset);
    if (fault && *fault == Fault::SeekFail) return static_cast<int32_t>(call.result = -1);
    if (fault && *fault == Fault::SeekElsewhere) ++target;
    // Checked after SeekElsewhere has moved the target. A refused seek leaves the position as it
    // was.
    if (target < 0 || target > int64_t(UINT32_MAX)) return static_cast<int32_t>(call.result = -1);
    f.position = static_cast<uint64_t>(target);
    call.result = target;
    // Returns the position's 32 bits, so from 0x80000000 up the value is negative, while the log
    // keeps the full number.
    return static_cast<int32_t>(static_cast<uint32_t>(target));
}

void* Kernel::alloc(uint32_t size) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const Fault* fault = begin(Op::Alloc);
    calls_.back().a = size;
    if ((fault && *fault == Fault::Null) || (allocFails_ && allocFails_(size))) {
        calls_.back().result = 0;
        return nullptr;
    }
    // malloc(0) may return null, which would look like a failure; a request for 0 bytes gets a
    // real block, accounted as 0 bytes.
    void* block = std::malloc(size ? size : 1);
    if (!block) return nullptr;
    // Fresh blocks hold a pattern, so that reading bytes never written shows.
    std::memset(block, 0xA5, size);
    blocks_[block] = size;
    liveBytes_ += size;
    peakBytes_ = std::max(peakBytes_, liveBytes_);
    calls_.back().result = 1;
    return block;
}

void Kernel::free(void* block) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    begin(Op::Free);
    auto it = blocks_.find(block);
    if (it == blocks_.end()) {
        // Null counts as misuse here, though the C library's free accepts it.
        violations_.push_back(block ? "free of a block not allocated (or freed twice)"
                                    : "free of null");
        return;
    }
    liveBytes_ -= it->second;
    blocks_.erase(it);
    // The qualifier is needed: a plain free(block) would call this member function again.
    std::free(block);
}

int32_t Kernel::allocBitmap(BitmapHandle* bitmap, int32_t width, int32_t height, int32_t bpp) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    begin(Op::AllocBitmap);
    calls_.back().a = width;
    calls_.back().b = height;
    calls_.back().result = bpp;
    // Drops storage from an earlier allocation for the same handle, so each handle owns one buffer
    // at most. Nulling Storage next keeps it from pointing at the freed bytes if this allocation
    // is refused.
    bitmaps_.erase(bitmap);
    bitmap->Storage = nullptr;
    const uint64_t total = qx::setBitmapGeometry(bitmap, width, height, bpp);
    if (total == 0 || total > bitmapLimit_) return 0;
    // Keyed by the handle's address, so freeBitmap() must get the same BitmapHandle object and not
    // a copy. Map entries do not move, so Storage stays valid while other bitmaps come and go.
    auto& storage = bitmaps_[bitmap];
    storage.assign(static_cast<size_t>(total), 0);
    bitmap->Storage = storage.data();
    return 1;
}

// An unknown or null handle is logged but is no violation.
void Kernel::freeBitmap(BitmapHandle* bitmap) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    begin(Op::FreeBitmap);
    bitmaps_.erase(bitmap);
    if (bitmap) bitmap->Storage = nullptr;
}

uint32_t Kernel::createPalette(const PaletteEntry* entries, int32_t count) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    begin(Op::CreatePalette);
    calls_.back().a = count;
    // Returns 0 for refused input, a value that no palette gets as handles count up from 0x1000.
    if (!entries || count <= 0 || count > 256) return 0;
    const uint32_t handle = nextPalette_++;
    palettes_[handle].assign(entries, entries + count);
    calls_.back().result = handle;
    return handle;
}

}  // namespace testkernel

using testkernel::Kernel;

extern "C" {
// The services below only forward; locking, logging and faults are handled in Kernel.
int32_t QX_CALL krnOpenFile(const char* n, int32_t f, int32_t p) {
    return Kernel::get().open(n, f, p);
}
int32_t QX_CALL krnCloseFile(int32_t h) {
    return Kernel::get().close(h);
}
int32_t QX_CALL krnReadFile(int32_t h, void* b, uint32_t c) {
    return Kernel::get().read(h, b, c);
}
int32_t QX_CALL krnWriteFile(int32_t h, const void* b, uint32_t c) {
    return Kernel::get().write(h, b, c);
}
int32_t QX_CALL krnSeekFile(int32_t h, uint32_t o, int32_t w) {
    return Kernel::get().seek(h, o, w);
}
void* QX_CALL krnAllocMemory(uint32_t s) {
    return Kernel::get().alloc(s);
}
void QX_CALL krnFreeMemory(void* b) {
    Kernel::get().free(b);
}
int32_t QX_CALL krnAllocBitmap(BitmapHandle* b, int32_t w, int32_t h, int32_t bpp) {
    return Kernel::get().allocBitmap(b, w, h, bpp);
}
void QX_CALL krnFreeBitmap(BitmapHandle* b) {
    Kernel::get().freeBitmap(b);
}
uint32_t QX_CALL krnCreatePalette(const PaletteEntry* e, int32_t c) {
    return Kernel::get().createPalette(e, c);
}
// Returns the palette's full count even when fewer entries fit or e is null: with 256 entries and
// m = 16 it copies 16 and returns 256. It works on its own copy of the entries and adds nothing to
// the log.
int32_t QX_CALL krnPaletteEntries(uint32_t p, PaletteEntry* e, int32_t m) {
    auto entries = Kernel::get().palette(p);
    if (entries.empty()) return -1;
    const int32_t n = static_cast<int32_t>(entries.size());
    if (e && m > 0) std::memcpy(e, entries.data(), sizeof(PaletteEntry) * size_t(std::min(n, m)));
    return n;
}
// Does nothing, so a palette can still be looked up through Kernel::palette() after it was
// destroyed, until reset().
void QX_CALL krnDestroyPalette(uint32_t) {}
}
