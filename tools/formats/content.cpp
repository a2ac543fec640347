// content.cpp - the depth a picture's pixels ask for, and a file's kind from
// its first bytes.
#include <cstring>
#include <fstream>

#include "tools/formats/formats.h"

namespace qxtool {
namespace {

constexpr uint32_t kBlack = 0x000000, kWhite = 0xFFFFFF;
constexpr uint32_t kCountLimit = 257;  // one past the most colours an 8-bit page holds

bool isGrey(uint32_t c) {
    return (c >> 16 & 0xFF) == (c >> 8 & 0xFF) && (c >> 8 & 0xFF) == (c & 0xFF);
}

// The distinct colours seen, up to kCountLimit, in a small open-addressing set.
class ColourSet {
  public:
    // False once the set is full.
    bool add(uint32_t c) {
        // The product wraps at 32 bits and its top 9 bits pick the slot, 0 to 511; colour 1 starts
        // at slot 316.
        uint32_t i = (c * 2654435761u) >> 23;  // 9 bits: 512 slots
        // At most 257 of the 512 slots are ever used, so the search always meets a free one and
        // ends.
        while (used_[i]) {
            if (slots_[i] == c) return true;
            i = (i + 1) & 511;
        }
        // Tested after the search, so a full set still accepts a colour it holds. The 258th
        // distinct colour is the first to be refused.
        if (count_ == kCountLimit) return false;
        used_[i] = true;
        slots_[i] = c;
        ++count_;
        return true;
    }
    uint32_t count() const { return count_; }

  private:
    uint32_t slots_[512] = {};
    // Needed beside the slots because 0 is a real colour, black, and cannot mark a free slot.
    bool used_[512] = {};
    uint32_t count_ = 0;
};

}  // namespace

const char* contentTypeName(ContentType type) {
    switch (type) {
        case ContentType::Bilevel:
            return "Bilevel";
        case ContentType::Grayscale:
            return "Grayscale";
        case ContentType::Palette:
            return "Palette";
        default:
            return "TrueColor";
    }
}

ContentDepth depthByContent(const Picture& p) {
    ColourSet colours;
    bool bilevel = true, grey = true;
    const size_t count = size_t(p.width) * size_t(p.height);
    const auto see = [&](uint32_t c) {
        // A refused colour leaves both flags as they were, which does no harm: a full set is
        // judged TrueColor before they are looked at.
        if (!colours.add(c)) return false;
        bilevel = bilevel && (c == kBlack || c == kWhite);
        grey = grey && isGrey(c);
        return true;
    };
    if (p.kind == Picture::Kind::Indexed) {
        // The colours of the indices that occur, each looked at once.
        bool seen[256] = {};
        for (size_t i = 0; i < count; ++i) seen[p.pixels[i]] = true;
        // An index past the palette's end counts as black, and indices that share a colour count
        // once. At most 256 colours can come up, so the result of see() needs no check.
        for (uint32_t v = 0; v < 256; ++v)
            if (seen[v]) see(v < p.palette.size() ? p.palette[v] : 0);
    } else {
        // No 24-bit colour has this value, so the first pixel is never skipped as a repeat.
        uint32_t last = 0xFFFFFFFFu;
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* px = &p.pixels[3 * i];
            const uint32_t c = uint32_t(px[0]) << 16 | uint32_t(px[1]) << 8 | px[2];
            // Runs of one colour skip the set, which saves most of the work on flat areas.
            if (c == last) continue;
            last = c;
            if (!see(c)) break;
        }
    }
    ContentDepth d;
    d.colours = colours.count();
    // A picture of more than 256 greys is impossible: the set fills only with colour.
    if (d.colours >= kCountLimit) {
        d.type = ContentType::TrueColor;
        d.bitsPerPixel = 24;
    } else if (bilevel) {
        // Asked before grey, since black and white are greys too. A picture without pixels also
        // ends here, with 0 colours.
        d.type = ContentType::Bilevel;
        d.bitsPerPixel = 1;
    } else if (grey) {
        d.type = ContentType::Grayscale;
        // Greys take 8 bits however few they are.
        d.bitsPerPixel = 8;
    } else {
        d.type = ContentType::Palette;
        // 16 colours still fit 4 bits; 17 need 8.
        d.bitsPerPixel = d.colours <= 16 ? 4 : 8;
    }
    return d;
}

const LibraryVersions& formatLibraryVersions() {
    static const LibraryVersions v = {tiffVersion(), jpegVersion(), pdfVersion()};
    return v;
}

FileType fileKindOf(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    uint8_t b[8] = {};
    in.read(reinterpret_cast<char*>(b), sizeof b);
    // A short file passes on only the bytes it has, and one that cannot be opened passes 0 and
    // comes out as Unknown.
    return fileKindOfBytes(b, size_t(in.gcount()));
}

FileType fileKindOfBytes(const uint8_t* b, size_t n) {
    // Each test checks n before it touches b, so short input is never read past its end. The zero
    // byte changes place between II and MM because the two store numbers in opposite byte orders.
    if (n >= 4 && ((b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0) ||
                   (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43))))
        return FileType::Tiff;
    if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return FileType::Jpeg;
    if (n >= 5 && std::memcmp(b, "%PDF-", 5) == 0) return FileType::Pdf;
    if (n >= 8 && std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0) return FileType::Png;
    if (n >= 4 && b[0] == 0xB1 && b[1] == 0x68 && b[2] == 0xDE && b[3] == 0x3A)
        return FileType::Dcx;
    if (n >= 1 && b[0] == 0x0A) return FileType::Pcx;
    if (n >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return FileType::Pnm;
    return FileType::Unknown;
}

}  // namespace qxtool
