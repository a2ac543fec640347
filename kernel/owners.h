// owners.h - owners of what the module obtains from the kernel. Each owner
// releases in its destructor, so declaring owners in acquisition order makes
// every return release in reverse order.
#pragma once

#include <cstdint>

#include "kernel/kernel.h"

namespace qx {

// A kernel file handle; closed on destruction when it was opened.
class KernelFile {
  public:
    KernelFile() = default;
    explicit KernelFile(int32_t handle) : handle_(handle) {}
    KernelFile(const KernelFile&) = delete;
    KernelFile& operator=(const KernelFile&) = delete;
    KernelFile(KernelFile&& other) noexcept : handle_(other.release()) {}
    KernelFile& operator=(KernelFile&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.release();
        }
        return *this;
    }
    ~KernelFile() { close(); }

    static KernelFile open(const char* name, int32_t flags, int32_t permission) {
        return KernelFile(krnOpenFile(name, flags, permission));
    }
    bool valid() const { return handle_ >= 0; }
    int32_t get() const { return handle_; }
    int32_t release() {
        int32_t h = handle_;
        handle_ = -1;
        return h;
    }
    void close() {
        if (handle_ >= 0) krnCloseFile(release());
    }

  private:
    int32_t handle_ = -1;
};

// A block from krnAllocMemory; freed on destruction.
class KernelBlock {
  public:
    KernelBlock() = default;
    explicit KernelBlock(uint32_t size)
        : data_(static_cast<uint8_t*>(krnAllocMemory(size))), size_(data_ ? size : 0) {}
    KernelBlock(const KernelBlock&) = delete;
    KernelBlock& operator=(const KernelBlock&) = delete;
    KernelBlock(KernelBlock&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    KernelBlock& operator=(KernelBlock&& other) noexcept {
        if (this != &other) {
            reset();
            data_ = other.data_;
            size_ = other.size_;
            other.data_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }
    ~KernelBlock() { reset(); }

    explicit operator bool() const { return data_ != nullptr; }
    uint8_t* data() const { return data_; }
    uint32_t size() const { return size_; }
    void reset() {
        if (data_) krnFreeMemory(data_);
        data_ = nullptr;
        size_ = 0;
    }

  private:
    uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
};

// The storage of a bitmap that a load has set up; released on destruction
// unless kept, which hands it to the host for good.
class BitmapStorage {
  public:
    BitmapStorage() = default;
    BitmapStorage(const BitmapStorage&) = delete;
    BitmapStorage& operator=(const BitmapStorage&) = delete;
    ~BitmapStorage() {
        if (bitmap_) krnFreeBitmap(bitmap_);
    }

    void hold(BitmapHandle* bitmap) { bitmap_ = bitmap; }
    void keep() { bitmap_ = nullptr; }

  private:
    BitmapHandle* bitmap_ = nullptr;
};

}  // namespace qx
