// peer.h - libavcodec's PCX codec, in-process, as the benchmark's peer.
// Built only where libavcodec's development files are present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "bench/pages.h"

struct AVPacket;

namespace bench {

// A decoder context opened once (one thread) and used for many pages.
class PeerDecoder {
  public:
    PeerDecoder();
    ~PeerDecoder();
    PeerDecoder(const PeerDecoder&) = delete;
    PeerDecoder& operator=(const PeerDecoder&) = delete;
    bool ok() const;
    // Keeps a copy of one whole PCX file in a refcounted buffer; decodeHeld
    // decodes it. False on any error.
    bool hold(const uint8_t* file, size_t size);
    bool decodeHeld();
    // Reads the file of `size` bytes at `path` and decodes it.
    bool decodeFile(const char* path, size_t size);
    // The last decoded frame's rows of decoded bytes, for a check.
    const uint8_t* row(int32_t y) const;

  private:
    bool send(::AVPacket* packet);
    struct State;
    std::unique_ptr<State> state_;
};

// An encoder context opened once for one page's size and depth (24-bit RGB,
// 8-bit palette or 1-bit); 4-bit pages have no peer encoder.
class PeerEncoder {
  public:
    explicit PeerEncoder(const Image& image);
    ~PeerEncoder();
    PeerEncoder(const PeerEncoder&) = delete;
    PeerEncoder& operator=(const PeerEncoder&) = delete;
    bool ok() const;
    // Codes the page and, unless fileName is null, writes the coded file as a
    // save does. False on any error.
    bool encode(const char* fileName);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace bench

namespace bench {

// FreeImage's PCX reader (it has no PCX writer). Built only where
// libfreeimage's development files are present.
class FreeImageDecoder {
  public:
    FreeImageDecoder();
    ~FreeImageDecoder();
    FreeImageDecoder(const FreeImageDecoder&) = delete;
    FreeImageDecoder& operator=(const FreeImageDecoder&) = delete;
    // Decodes a whole PCX file from memory (the bytes are borrowed, not
    // copied) or from a file. False on any error.
    bool decode(const uint8_t* file, size_t size);
    bool decodeFile(const char* path);
    // The last decoded bitmap's row y, counted from the top, and its depth
    // (24-bit pixels blue, green, red).
    const uint8_t* row(int32_t y) const;
    int32_t depth() const;

  private:
    void* bitmap_ = nullptr;
};

}  // namespace bench
