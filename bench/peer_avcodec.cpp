// peer_avcodec.cpp - the peer through libavcodec's public API.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "bench/peer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace bench {

// Decodes and encodes PCX pages through libavcodec, with the context, packet and frame kept in a
// State and reused from call to call. The constructors report failure only through ok(), so it
// must be checked before other calls. For decoding, a file is either held in memory or read from
// disk; both ways load the working packet and go through send(), which leaves the picture in the
// frame that row() reads. The encoder copies the page into its frame once, at construction, and
// each encode() codes that same frame.
struct PeerDecoder::State {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVPacket* held = nullptr;  // the in-memory file, refcounted
    AVFrame* frame = nullptr;
};

PeerDecoder::PeerDecoder() : state_(new State) {
    // This level is global to libavutil and affects the whole process.
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PCX);
    if (!codec) return;
    state_->context = avcodec_alloc_context3(codec);
    state_->packet = av_packet_alloc();
    state_->frame = av_frame_alloc();
    if (!state_->context || !state_->packet || !state_->frame) return;
    // Must be set before the codec is opened. Frame threading would delay output, while send()
    // expects each frame straight after its packet.
    state_->context->thread_count = 1;
    // A failed open frees the context and sets it to null, which makes ok() false.
    if (avcodec_open2(state_->context, codec, nullptr) < 0) avcodec_free_context(&state_->context);
}

// The free functions accept null members, so a half-built state can be destroyed too.
PeerDecoder::~PeerDecoder() {
    av_frame_free(&state_->frame);
    av_packet_free(&state_->held);
    av_packet_free(&state_->packet);
    avcodec_free_context(&state_->context);
}

bool PeerDecoder::ok() const {
    return state_->context && state_->packet && state_->frame;
}

// As libavcodec's users feed it: a refcounted packet (what av_read_frame
// gives), which the decoder references instead of copying.
bool PeerDecoder::send(AVPacket* packet) {
    // Drops the previous picture, so pointers from row() end here even if this decode fails.
    av_frame_unref(state_->frame);
    const bool sent = avcodec_send_packet(state_->context, packet) >= 0;
    // Done whether or not the send worked. The decoder holds its own reference, and the packet
    // must be empty before it is filled again.
    av_packet_unref(packet);
    return sent && avcodec_receive_frame(state_->context, state_->frame) == 0;
}

bool PeerDecoder::hold(const uint8_t* file, size_t size) {
    av_packet_free(&state_->held);
    state_->held = av_packet_alloc();
    // av_new_packet also adds the zeroed padding that libavcodec's readers need past the data.
    if (!state_->held || av_new_packet(state_->held, static_cast<int>(size)) < 0) return false;
    std::memcpy(state_->held->data, file, size);
    return true;
}

// Each call sends a new reference to the held file's bytes.
bool PeerDecoder::decodeHeld() {
    if (!state_->held || av_packet_ref(state_->packet, state_->held) < 0) return false;
    return send(state_->packet);
}

bool PeerDecoder::decodeFile(const char* path, size_t size) {
    // Read into a new refcounted packet, as a demuxer hands one over.
    if (av_new_packet(state_->packet, static_cast<int>(size)) < 0) return false;
    // If the open fails, the loop is skipped, done stays 0 and the size check below returns false.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    size_t done = 0;
    // A read may return fewer bytes than asked, so it repeats until size is reached, the file ends
    // or an error occurs.
    while (fd >= 0 && done < size) {
        const ssize_t n = ::read(fd, state_->packet->data + done, size - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    if (fd >= 0) ::close(fd);
    if (done != size) {
        av_packet_unref(state_->packet);
        return false;
    }
    return send(state_->packet);
}

const uint8_t* PeerDecoder::row(int32_t y) const {
    // Rows are linesize apart, which can be more than the row's pixel bytes. Valid only after a
    // successful decode.
    return state_->frame->data[0] + static_cast<ptrdiff_t>(y) * state_->frame->linesize[0];
}

struct PeerEncoder::State {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
};

PeerEncoder::PeerEncoder(const Image& image) : state_(new State) {
    av_log_set_level(AV_LOG_QUIET);
    AVPixelFormat format;
    switch (image.depth) {
        case 24:
            format = AV_PIX_FMT_RGB24;
            break;
        case 8:
            format = AV_PIX_FMT_PAL8;
            break;
        case 1:
            // In this format a 0 bit is black, as in the fax pages, so rows are copied without
            // inverting.
            format = AV_PIX_FMT_MONOBLACK;
            break;
        default:
            // Leaves the context null, so ok() is false for 4-bit pages.
            return;
    }
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PCX);
    if (!codec) return;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    state_->packet = av_packet_alloc();
    state_->frame = av_frame_alloc();
    if (!c || !state_->packet || !state_->frame) {
        avcodec_free_context(&c);
        return;
    }
    c->width = image.width;
    c->height = image.height;
    c->pix_fmt = format;
    c->time_base = AVRational{1, 25};
    c->thread_count = 1;
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return;
    }
    AVFrame* f = state_->frame;
    f->format = format;
    f->width = image.width;
    f->height = image.height;
    // Allocates from the format, width and height, so those must be set first.
    if (av_frame_get_buffer(f, 0) < 0) {
        avcodec_free_context(&c);
        return;
    }
    // Copies only bytes that hold pixels, because the image and the frame pad their rows
    // differently.
    const size_t rowBytes = size_t((image.width * image.depth + 7) / 8);
    for (int32_t y = 0; y < image.height; ++y)
        std::memcpy(f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0], image.row(y),
                    rowBytes);
    if (format == AV_PIX_FMT_PAL8) {
        // libavutil keeps the palette in data[1] as 32-bit words of alpha, red, green, blue: 170,
        // 85, 0 becomes 0xFFAA5500.
        uint32_t* palette = reinterpret_cast<uint32_t*>(f->data[1]);
        for (int i = 0; i < 256; ++i)
            palette[i] = 0xFF000000u | uint32_t(image.palette[3 * i]) << 16 |
                         uint32_t(image.palette[3 * i + 1]) << 8 | image.palette[3 * i + 2];
    }
    // Stored last, so a non-null context means the frame is filled and encode() can run.
    state_->context = c;
}

PeerEncoder::~PeerEncoder() {
    av_frame_free(&state_->frame);
    av_packet_free(&state_->packet);
    avcodec_free_context(&state_->context);
}

bool PeerEncoder::ok() const {
    return state_->context != nullptr;
}

bool PeerEncoder::encode(const char* fileName) {
    // Expects one packet for each frame sent. The frame keeps its pixels, so encode() can be
    // called repeatedly.
    if (avcodec_send_frame(state_->context, state_->frame) < 0) return false;
    if (avcodec_receive_packet(state_->context, state_->packet) < 0) return false;
    if (!fileName) {
        av_packet_unref(state_->packet);
        return true;
    }
    const int fd = ::open(fileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    // A write may take only part of the data, so the loop continues from done and stops at the
    // first one that takes nothing.
    for (size_t done = 0, size = size_t(state_->packet->size); ok && done < size;) {
        const ssize_t n = ::write(fd, state_->packet->data + done, size - done);
        ok = n > 0;
        done += ok ? size_t(n) : 0;
    }
    if (fd >= 0) ::close(fd);
    // Reached on success and on failure alike, so the packet is empty for the next call.
    av_packet_unref(state_->packet);
    return ok;
}

}  // namespace bench
