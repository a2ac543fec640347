// driver.cpp - qxpcx_interop: the interop suite's hands on the built module.
//
// It loads QXPCX10N at run time (its entry points land one by one, so a
// missing one is reported, not a link error) and moves pictures between the
// module and the suite in a raw form that Python reads and writes easily:
//
//   "QXR1", then little-endian int32 width, height, bits per pixel (1, 4, 8
//   or 24) and colour count, then colour count RGB triples, then the rows top
//   first, each (width * bits + 7) / 8 bytes: leftmost pixel in the high
//   bits, 24-bit pixels red, green, blue.
//
//   qxpcx_interop save IN.qxr OUT [--append | --insert N | --replace N]
//       saves the picture at its own depth; the host's conversion is exact
//   qxpcx_interop load FILE PAGE OUT.qxr
//       loads page PAGE (1-based) as the module delivers it
//   qxpcx_interop delete FILE PAGE
//       deletes page PAGE (-1: the last) of a DCX file
//
// Exit status: 0 done, 1 the module refused (its result is printed), 2 usage
// or I/O trouble, 3 the entry point is not in this build of the module.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "abi/qxpcx.h"
#include "kernel/kernel.h"
#include "platform/host/bitmap.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Picture {
    int32_t width = 0, height = 0, bits = 0;
    std::vector<PaletteEntry> palette;
    std::vector<Bytes> rows;
};

int32_t packedRowBytes(int32_t width, int32_t bits) {
    return static_cast<int32_t>((int64_t{width} * bits + 7) / 8);
}

uint32_t readU32(const Bytes& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
}

void putU32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool readPicture(const char* path, Picture& pic) {
    std::ifstream in(path, std::ios::binary);
    const Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 20 || std::memcmp(b.data(), "QXR1", 4) != 0) return false;
    pic.width = static_cast<int32_t>(readU32(b, 4));
    pic.height = static_cast<int32_t>(readU32(b, 8));
    pic.bits = static_cast<int32_t>(readU32(b, 12));
    const uint32_t colours = readU32(b, 16);
    if (pic.width < 1 || pic.width > 65536 || pic.height < 0 || pic.height > 65536 ||
        colours > 256 || (pic.bits != 1 && pic.bits != 4 && pic.bits != 8 && pic.bits != 24))
        return false;
    const size_t rowBytes = static_cast<size_t>(packedRowBytes(pic.width, pic.bits));
    size_t at = 20;
    if (b.size() != at + 3 * size_t{colours} + rowBytes * static_cast<size_t>(pic.height))
        return false;
    for (uint32_t i = 0; i < colours; ++i, at += 3)
        pic.palette.push_back({b[at + 2], b[at + 1], b[at], 0});
    for (int32_t y = 0; y < pic.height; ++y, at += rowBytes)
        pic.rows.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(at),
                              b.begin() + static_cast<std::ptrdiff_t>(at + rowBytes));
    return true;
}

bool writePicture(const char* path, const Picture& pic) {
    Bytes b{'Q', 'X', 'R', '1'};
    putU32(b, static_cast<uint32_t>(pic.width));
    putU32(b, static_cast<uint32_t>(pic.height));
    putU32(b, static_cast<uint32_t>(pic.bits));
    putU32(b, static_cast<uint32_t>(pic.palette.size()));
    for (const PaletteEntry& e : pic.palette) b.insert(b.end(), {e.Red, e.Green, e.Blue});
    for (const Bytes& row : pic.rows) b.insert(b.end(), row.begin(), row.end());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(out);
}

// ---- The host's side of a save: an exact conversion of one picture -------

struct Conversion {
    const Picture* picture = nullptr;
    BitmapHandle view{};
    Bytes rowBuffer;
    ConversionPalette palette{};
};
Conversion g_conversion;  // the callbacks carry no user data

int32_t QX_CALL prepareConversion(BitmapHandle*, BitmapHandle** view, int32_t bitsPerPixel,
                                  uint32_t*, uint8_t** rowBuffer, int32_t, uint32_t, uint32_t,
                                  ConversionPalette** palette) {
    Conversion& c = g_conversion;
    if (bitsPerPixel != c.picture->bits) return RESULT_BAD_BITS_PER_PIXEL;
    c.view = BitmapHandle{};
    c.view.Width = c.picture->width;
    c.view.Height = c.picture->height;
    c.view.BitsPerPixel = c.picture->bits;
    c.view.BytesPerLine = (packedRowBytes(c.picture->width, c.picture->bits) + 3) / 4 * 4;
    c.view.XResolution = c.view.YResolution = 96;
    c.rowBuffer.assign(static_cast<size_t>(c.view.BytesPerLine) + 4, 0);
    for (size_t i = 0; i < c.picture->palette.size(); ++i)
        c.palette.Entries[i] = c.picture->palette[i];
    *view = &c.view;
    *rowBuffer = c.rowBuffer.data();
    *palette = &c.palette;
    return RESULT_SUCCESS;
}

int32_t QX_CALL fetchRow(BitmapHandle*, BitmapHandle*, uint8_t* rowBuffer, int32_t rowIndex,
                         int32_t, uint32_t, uint32_t, uint32_t, ConversionPalette*) {
    const Picture& pic = *g_conversion.picture;
    if (rowIndex < 0 || rowIndex >= pic.height) return RESULT_READ_FAILED;
    std::memset(rowBuffer, 0, g_conversion.rowBuffer.size());
    std::memcpy(rowBuffer, pic.rows[static_cast<size_t>(rowIndex)].data(),
                pic.rows[static_cast<size_t>(rowIndex)].size());
    return RESULT_SUCCESS;
}

int32_t QX_CALL releaseConversion(BitmapHandle*, BitmapHandle**, uint32_t*, uint8_t**,
                                  ConversionPalette**) {
    return RESULT_SUCCESS;
}

int32_t QX_CALL queryFileExists(const char* fileName, int32_t* exists, int32_t) {
    struct stat st;
    *exists = fileName && stat(fileName, &st) == 0 ? 1 : 0;
    return RESULT_SUCCESS;
}

// ---- Commands --------------------------------------------------------------

void* entry(const char* name) {
    static void* module = dlopen(QXPCX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "qxpcx_interop: %s\n", dlerror());
        std::exit(2);
    }
    void* fn = dlsym(module, name);
    if (!fn) {
        std::fprintf(stderr, "qxpcx_interop: this module has no %s\n", name);
        std::exit(3);
    }
    return fn;
}

int finish(const char* what, int32_t result) {
    if (result == RESULT_SUCCESS) return 0;
    std::fprintf(stderr, "qxpcx_interop: %s returned %d\n", what, result);
    return 1;
}

int save(int argc, char** argv) {
    Picture pic;
    if (!readPicture(argv[2], pic)) {
        std::fprintf(stderr, "qxpcx_interop: cannot read %s\n", argv[2]);
        return 2;
    }
    BitmapHandle bitmap{};
    bitmap.Width = pic.width;
    bitmap.Height = pic.height;
    bitmap.BitsPerPixel = pic.bits;
    g_conversion.picture = &pic;

    FilterSaveRequest request{};
    request.FileName = argv[3];
    request.Bitmap = &bitmap;
    request.BitsPerPixel = pic.bits;
    request.PageNumber = 1;
    request.QueryFileExists = queryFileExists;
    request.PrepareConversion = prepareConversion;
    request.ReleaseConversion = releaseConversion;
    request.FetchRow = fetchRow;
    if (argc >= 5 && std::strcmp(argv[4], "--append") == 0) {
        request.SaveFlags |= SAVEFLAG_APPEND_PAGE;
    } else if (argc >= 6 && std::strcmp(argv[4], "--insert") == 0) {
        request.PageFlags |= PAGEFLAG_INSERT;
        request.PageNumber = std::atoi(argv[5]);
    } else if (argc >= 6 && std::strcmp(argv[4], "--replace") == 0) {
        request.PageFlags |= PAGEFLAG_REPLACE;
        request.PageNumber = std::atoi(argv[5]);
    } else if (argc != 4) {
        return 2;
    }
    auto fltSave = reinterpret_cast<int32_t(QX_CALL*)(FilterSaveRequest*)>(entry("fltSave"));
    return finish("fltSave", fltSave(&request));
}

int load(char** argv) {
    host::HostBitmap bitmap(24);
    FilterLoadRequest request{};
    request.FileName = argv[2];
    request.Bitmap = bitmap.handle();
    request.ReceiveRow = host::hostReceiveRow;
    request.PageNumber = std::atoi(argv[3]);
    request.ReadBufferSize = 16384;
    auto fltLoad = reinterpret_cast<int32_t(QX_CALL*)(FilterLoadRequest*)>(entry("fltLoad"));
    if (int failed = finish("fltLoad", fltLoad(&request))) return failed;

    const BitmapHandle& record = bitmap.record();
    Picture pic;
    pic.width = record.Width;
    pic.height = record.Height;
    pic.bits = record.BitsPerPixel;
    if (pic.bits != 1 && pic.bits != 4 && pic.bits != 8 && pic.bits != 24) {
        std::fprintf(stderr, "qxpcx_interop: loaded a %d-bit bitmap\n", pic.bits);
        return 2;
    }
    pic.palette = bitmap.palette();
    const size_t rowBytes = static_cast<size_t>(packedRowBytes(pic.width, pic.bits));
    for (int32_t y = 0; y < pic.height; ++y) {
        const uint8_t* row = bitmap.row(y);
        if (!row) return 2;
        pic.rows.emplace_back(row, row + rowBytes);
    }
    return writePicture(argv[4], pic) ? 0 : 2;
}

int deletePage(char** argv) {
    FilterDeleteRequest request{};
    request.FileName = argv[2];
    request.PageNumber = std::atoi(argv[3]);
    auto fltDeletePage =
        reinterpret_cast<int32_t(QX_CALL*)(FilterDeleteRequest*)>(entry("fltDeletePage"));
    return finish("fltDeletePage", fltDeletePage(&request));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "save") == 0) return save(argc, argv);
    if (argc == 5 && std::strcmp(argv[1], "load") == 0) return load(argv);
    if (argc == 4 && std::strcmp(argv[1], "delete") == 0) return deletePage(argv);
    std::fprintf(stderr,
                 "usage: qxpcx_interop save IN.qxr OUT [--append | --insert N | --replace N]\n"
                 "       qxpcx_interop load FILE PAGE OUT.qxr\n"
                 "       qxpcx_interop delete FILE PAGE\n");
    return 2;
}
