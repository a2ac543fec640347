// module.cpp - qxpcx._qxpcx: the embedding library for Python. Files,
// their pages and palettes, loads into NumPy arrays the library writes
// directly, saves of arrays and page deletes; every failure raises
// qxpcx.Error with the result code, its name and its text.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "embed/qxpcx_embed.h"
#ifdef QXPCX_PYTHON_PNG
#include "tools/image_io.h"
#endif

namespace py = pybind11;

namespace {

// A failed call: raised as qxpcx.Error(code, name, text), the text followed
// by the system's reason when there is one.
struct CallFailed {
    CallFailed(qxpcx_result c, uint32_t o, std::string why = {}, int number = 0,
               std::string name = {})
        : code(c), op(o), reason(std::move(why)), error(number), filename(std::move(name)) {}
    qxpcx_result code;
    uint32_t op;
    std::string reason;
    int error;             // the system's error number of a failed file call, or 0
    std::string filename;  // the file it was made on
    std::string words;     // the library's words for a load's refusal, shown in place of the text
};

// A load's refusal of a page, in the library's words when it has some for
// it ("a.dcx: page 1: the data ends in row 2 of 18000"), taken on the thread
// that made the call.
std::string refusalWords(qxpcx_result r) {
    if (r != QXPCX_E_DAMAGED && r != QXPCX_E_LIMIT && r != QXPCX_BAD_FORMAT) return "";
    return qxpcx_edit_reason();
}

// A save's or a delete's failure: the system's reason of a failed file call,
// or else the library's own words for the edit (they name the file and the
// fault: a damaged directory, a busy file, a journal), shown as they stand.
CallFailed editFailed(qxpcx_result r, uint32_t op, const std::string& path, int error,
                      const std::string& reason) {
    if (error) return CallFailed(r, op, path + ": " + std::strerror(error), error, path);
    CallFailed failed(r, op, {}, 0, path);
    failed.words = reason;
    return failed;
}

void checkLoad(qxpcx_result r, uint32_t op, const std::string& words) {
    if (r == QXPCX_OK) return;
    CallFailed failed(r, op);
    failed.words = words;
    throw failed;
}

void check(qxpcx_result r, uint32_t op) {
    if (r != QXPCX_OK) throw CallFailed(r, op);
}

// qxpcx.Error, and the maker of its subclasses by the system's error
// number (FileNotFoundError, PermissionError, ...), held for the life of
// the process (never released, so that nothing runs at the interpreter's
// shutdown).
PyObject* gErrorType = nullptr;
PyObject* gErrorOfErrno = nullptr;

class File {
  public:
    explicit File(const std::string& path) : path_(path) {
        qxpcx_result r;
        {
            py::gil_scoped_release unlocked;
            r = qxpcx_open(path.c_str(), &file_);
        }
        check(r, QXPCX_OP_INFO);
    }
    // A file of bytes (any buffer: bytes, bytearray, memoryview), copied, so
    // that a later change to the caller's buffer changes nothing here.
    static std::unique_ptr<File> fromBytes(const py::buffer& data) {
        const py::buffer_info b = data.request();
        if (b.itemsize != 1 && !(b.ndim == 1 && b.strides[0] == b.itemsize))
            throw py::value_error("the bytes must be one contiguous run");
        std::unique_ptr<File> f(new File);
        f->bytes_.assign(static_cast<const char*>(b.ptr), size_t(b.size * b.itemsize));
        qxpcx_result r;
        {
            py::gil_scoped_release unlocked;
            r = qxpcx_open_memory(f->bytes_.data(), f->bytes_.size(), &f->file_);
        }
        check(r, QXPCX_OP_INFO);
        return f;
    }

    // A file object opened for reading in binary, read where it is (seek and
    // readinto) as the library asks; it stays open until this closes.
    static std::unique_ptr<File> fromReader(const py::object& stream) {
        std::unique_ptr<File> f(new File);
        f->stream_.reset(new Stream{stream, {}});
        const py::object end = stream.attr("seek")(0, 2);
        const int64_t size = end.cast<int64_t>();
        if (size < 0) throw py::value_error("the file object has no size");
        qxpcx_result r;
        {
            py::gil_scoped_release unlocked;
            r = qxpcx_open_reader(readStream, f->stream_.get(), uint64_t(size), &f->file_);
        }
        check(r, QXPCX_OP_INFO);
        return f;
    }

    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { qxpcx_close(file_); }

    // A close waits for the calls of the library that other threads make
    // on the file to return (it would free what they read), without the
    // GIL, which their readers and row callbacks take.
    void close() {
        py::gil_scoped_release unlocked;
        const std::unique_lock<std::shared_mutex> alone(use_);
        qxpcx_close(file_);
        file_ = nullptr;
    }
    // The open file for one call of the library, held against a close by
    // another thread until the expression that makes the call ends: taken
    // without the GIL.
    class Held {
      public:
        explicit Held(const File& f) : hold_(f.use_), file_(f.file_) {
            if (!file_) throw py::value_error("the file is closed");
        }
        operator qxpcx_file*() const { return file_; }

      private:
        std::shared_lock<std::shared_mutex> hold_;
        qxpcx_file* file_;
    };
    Held get() const { return Held(*this); }
    const std::string& path() const { return path_; }
    uint32_t pageCount() const {
        py::gil_scoped_release unlocked;
        return qxpcx_page_count(get());
    }
    bool isDcx() const {
        py::gil_scoped_release unlocked;
        return qxpcx_is_dcx(get()) != 0;
    }

    py::dict describe(uint32_t page) const {
        const qxpcx_page_info info = described(page);
        py::dict d;
        d["page"] = info.page;
        d["width"] = info.width;
        d["height"] = info.height;
        d["bits"] = info.bits_per_pixel;
        d["planes"] = info.planes;
        d["bits_per_plane"] = info.bits_per_plane;
        d["dpi"] = py::make_tuple(info.x_dpi, info.y_dpi);
        d["image_size"] = info.image_size;
        d["version"] = info.version;
        d["encoding"] = info.encoding;
        d["palette_source"] = info.palette_source;
        d["palette_count"] = info.palette_count;
        d["page_offset"] = info.page_offset;
        d["page_end"] = info.page_end;
        d["compression"] =
            std::string(info.compression, strnlen(info.compression, sizeof info.compression));
        return d;
    }

    // The palette as (count, 3) red, green, blue bytes; (0, 3) for 24 bits.
    py::array_t<uint8_t> palette(uint32_t page) const {
        uint8_t rgb[256 * 3];
        uint32_t count = 0;
        qxpcx_result r;
        {
            py::gil_scoped_release unlocked;
            r = qxpcx_palette(get(), page, rgb, &count);
        }
        check(r, QXPCX_OP_LOAD);
        py::array_t<uint8_t> out({py::ssize_t(count), py::ssize_t(3)});
        std::memcpy(out.mutable_data(), rgb, size_t(count) * 3);
        return out;
    }

    // The page's pixels loaded straight into a new array: (height, width)
    // at 8 bits, (height, width, 3 or 4) for 24 bits and the RGB layouts,
    // and (height, stride) of packed rows at 1 and 4 bits.
    py::array load(uint32_t page, uint32_t layout) const {
        qxpcx_image image{};
        return loadInto(page, layout, image);
    }

    // The same, a damaged page loaded as far as its data go when `salvage`:
    // (pixels, damaged, rows the data cover in full).
    py::tuple loadEx(uint32_t page, uint32_t layout, bool salvage) const {
        qxpcx_image image{};
        py::array pixels = loadInto(page, layout | (salvage ? QXPCX_LOAD_SALVAGE : 0u), image);
        return py::make_tuple(pixels, image.damaged != 0, image.rows_whole);
    }

    // The most pixels a page may have for a load to take it; 0 for none.
    void setMaxPixels(uint64_t pixels) {
        py::gil_scoped_release unlocked;
        qxpcx_set_max_pixels(get(), pixels);
    }

    // The page's description, asked of the library once (qxpcx_describe
    // reads as far as the page's palette): every later call takes it from
    // here, as the file stays the one opened (the library's calls fail with
    // QXPCX_E_CHANGED once it is not). Called with the GIL held, which
    // guards the map.
    const qxpcx_page_info& described(uint32_t page) const {
        const auto known = described_.find(page);
        if (known != described_.end()) return known->second;
        qxpcx_page_info info{};
        qxpcx_result r;
        std::string words;
        {
            py::gil_scoped_release unlocked;
            r = qxpcx_describe(get(), page, &info);
            words = refusalWords(r);
        }
        checkLoad(r, QXPCX_OP_INFO, words);
        return described_.emplace(page, info).first->second;
    }

    // A page of no pixels, or above the file's budget, refused in the
    // library's words before anything is allocated for it: qxpcx_load_size
    // reads its header alone to refuse it.
    void refuseUnloadable(uint32_t page, uint32_t layout, const qxpcx_page_info& info) const {
        uint64_t budget = 0;
        {
            py::gil_scoped_release unlocked;
            budget = qxpcx_max_pixels(get());
        }
        if (info.width > 0 && info.height > 0 &&
            (budget == 0 || uint64_t(info.width) * uint64_t(info.height) <= budget))
            return;
        uint32_t stride = 0;
        uint64_t size = 0;
        qxpcx_result r;
        std::string words;
        {
            py::gil_scoped_release unlocked;
            r = qxpcx_load_size(get(), page, layout, &stride, &size);
            words = refusalWords(r);
        }
        checkLoad(r, QXPCX_OP_LOAD, words);
    }

    // Rows of `width` bytes, each beginning with a packed row at `bits`
    // per pixel (from the high bit), made one index a byte: from each row's
    // last packed byte back, each byte read before the pixels it holds are
    // written at or past it, where only bytes already read lie.
    static void unpackInPlace(uint8_t* pixels, size_t width, size_t height, int32_t bits) {
        const size_t per = size_t(8 / bits);
        uint8_t spread[256][8] = {};
        for (unsigned v = 0; v < 256; ++v)
            for (size_t i = 0; i < per; ++i)
                spread[v][i] = uint8_t((v >> (8 - size_t(bits) * (i + 1))) & ((1u << bits) - 1));
        const size_t packed = (width + per - 1) / per;
        for (size_t y = 0; y < height; ++y) {
            uint8_t* row = pixels + y * width;
            for (size_t b = packed; b-- > 0;) {
                const uint8_t byte = row[b];
                const size_t at = b * per;
                std::memcpy(row + at, spread[byte], std::min(per, width - at));
            }
        }
    }

    // A page of 1 or 4 bits as (height, width) palette indices, one byte
    // each: loaded by one call of the library's into the indices' own
    // array, each packed row at the start of its row (the stride the
    // width), and unpacked there in place, from its last byte back, so that
    // no packed copy of the page is kept beside the indices. A damaged page
    // is refused unless `salvage`: (indices, damaged, rows the data cover in
    // full).
    py::tuple loadIndices(uint32_t page, bool salvage) const {
        const qxpcx_page_info info = described(page);
        const uint32_t layout = QXPCX_LAYOUT_NATIVE | (salvage ? QXPCX_LOAD_SALVAGE : 0u);
        refuseUnloadable(page, layout, info);
        const int32_t bits = info.bits_per_pixel;
        if ((bits != 1 && bits != 4) || uint64_t(info.width) > UINT32_MAX)
            throw CallFailed(QXPCX_E_ARGUMENT, QXPCX_OP_LOAD);
        py::array_t<uint8_t> out({py::ssize_t(info.height), py::ssize_t(info.width)});
        uint8_t* pixels = out.mutable_data();
        const size_t width = size_t(info.width);
        const size_t height = size_t(info.height);
        qxpcx_image image{};
        qxpcx_result r;
        std::string words;
        {
            py::gil_scoped_release unlocked;
            r = qxpcx_load(get(), page, layout, pixels, width * height, uint32_t(width), &image);
            words = refusalWords(r);
            if (r == QXPCX_OK) unpackInPlace(pixels, width, height, bits);
        }
        checkLoad(r, QXPCX_OP_LOAD, words);
        return py::make_tuple(out, image.damaged != 0, image.rows_whole);
    }

    // One call of the library's, which admits the page (its layout, the
    // budget, its damage) and loads it straight into the array: the array's
    // shape is the page's description, and the library refuses a buffer
    // that does not hold the page. A page that the budget refuses, or one of
    // no pixels, is refused by qxpcx_load_size before anything is allocated
    // (it reads the page's header alone for that).
    py::array loadInto(uint32_t page, uint32_t layout, qxpcx_image& image) const {
        const uint32_t arranged = layout & ~QXPCX_LOAD_SALVAGE;
        if (arranged != QXPCX_LAYOUT_NATIVE && arranged != QXPCX_LAYOUT_RGB8 &&
            arranged != QXPCX_LAYOUT_RGBA8)
            throw CallFailed(QXPCX_E_ARGUMENT, QXPCX_OP_LOAD);
        const qxpcx_page_info info = described(page);
        refuseUnloadable(page, layout, info);
        qxpcx_result r;
        std::string words;
        const int32_t bits = arranged == QXPCX_LAYOUT_RGB8    ? 24
                             : arranged == QXPCX_LAYOUT_RGBA8 ? 32
                                                              : info.bits_per_pixel;
        const uint64_t stride = (uint64_t(info.width) * uint64_t(bits) + 7) / 8;
        if (stride > UINT32_MAX || stride * uint64_t(info.height) > uint64_t(PTRDIFF_MAX))
            throw CallFailed(QXPCX_E_TOO_LARGE, QXPCX_OP_LOAD);
        const py::ssize_t h = info.height;
        const py::ssize_t w = info.width;
        py::array_t<uint8_t> out;
        if (bits == 24 || bits == 32)
            out = py::array_t<uint8_t>({h, w, py::ssize_t(bits / 8)});
        else if (bits == 8)
            out = py::array_t<uint8_t>({h, w});
        else
            out = py::array_t<uint8_t>({h, py::ssize_t(stride)});
        void* buffer = out.mutable_data();
        const size_t size = size_t(out.nbytes());
        {
            py::gil_scoped_release unlocked;
            r = qxpcx_load(get(), page, layout, buffer, size, uint32_t(stride), &image);
            words = refusalWords(r);
        }
        checkLoad(r, QXPCX_OP_LOAD, words);
        return std::move(out);
    }

    // The page's rows in the native layout (packed at 1 and 4 bits, red,
    // green, blue at 24), handed to `take` in bands of `rows` rows as bytes
    // (the last band may be shorter: bytes, as Pillow's decoders take only
    // them, and no memoryview); returns the smallest stride. Memory of the
    // order of a band, whatever the page's size: the Pillow plugin decodes
    // each band into its image as it comes. Each row is copied once, from
    // the module straight into the bytes object of its band, made for it
    // before it is filled and never written once handed out. The GIL is
    // held only while `take` runs and a band is made. A damaged page is
    // loaded as far as its data go, and `whole` set to the rows they cover
    // in full (the page's height for a whole page), from the same load.
    uint32_t loadBands(uint32_t page, uint32_t rows, py::function take, py::list whole) const {
        const qxpcx_page_info& info = described(page);
        struct Bands {
            py::function* take = nullptr;
            uint32_t rows = 1;   // rows of a band
            uint32_t bytes = 0;  // of a row
            uint32_t left = 0;   // rows of the page not yet in a band
            uint32_t held = 0;   // rows in the band being filled
            uint32_t room = 0;   // rows it holds
            py::object band;     // being filled; made and dropped with the GIL
            std::exception_ptr failed;
            // With the GIL.
            void next() {
                band = py::object();
                room = left < rows ? left : rows;
                held = 0;
                if (!room) return;
                PyObject* made = PyBytes_FromStringAndSize(nullptr, py::ssize_t(room) * bytes);
                if (!made) throw py::error_already_set();
                band = py::reinterpret_steal<py::object>(made);
                left -= room;
            }
            // Hands the band over (a full one; at the end, the rows it holds).
            bool give() {
                if (!held) return true;
                py::gil_scoped_acquire locked;
                try {
                    if (held == room) {
                        (*take)(band);
                    } else {
                        (*take)(py::bytes(PyBytes_AS_STRING(band.ptr()),
                                          py::ssize_t(size_t(held) * bytes)));
                        left = 0;
                    }
                    next();
                } catch (...) {
                    failed = std::current_exception();
                    return false;
                }
                return true;
            }
        } bands;
        bands.take = &take;
        bands.rows = rows ? rows : 1;
        const uint64_t rowBytes =
            (uint64_t(info.width > 0 ? info.width : 0) * uint64_t(info.bits_per_pixel) + 7) / 8;
        if (rowBytes > UINT32_MAX / 2) throw CallFailed(QXPCX_E_TOO_LARGE, QXPCX_OP_LOAD);
        bands.bytes = uint32_t(rowBytes);
        bands.left = info.height > 0 && rowBytes ? uint32_t(info.height) : 0;
        if (uint64_t(bands.rows) * rowBytes > uint64_t(INT32_MAX))
            bands.rows = uint32_t(
                std::max<uint64_t>(1, uint64_t(INT32_MAX) / std::max<uint64_t>(rowBytes, 1)));
        bands.next();
        auto row = [](void* user, uint32_t, const uint8_t* data, uint32_t bytes) -> int {
            Bands& b = *static_cast<Bands*>(user);
            if (bytes != b.bytes || b.held >= b.room) return 1;
            std::memcpy(PyBytes_AS_STRING(b.band.ptr()) + size_t(b.held) * bytes, data, bytes);
            if (++b.held == b.room && !b.give()) return 1;
            return 0;
        };
        qxpcx_result r;
        qxpcx_image image{};
        std::string words;
        {
            py::gil_scoped_release unlocked;
            r = qxpcx_load_rows_ex(get(), page, QXPCX_LOAD_SALVAGE, row, &bands, &image);
            if (r == QXPCX_OK) bands.give();
            words = refusalWords(r);
        }
        if (bands.failed) std::rethrow_exception(bands.failed);
        checkLoad(r, QXPCX_OP_LOAD, words);
        whole.append(image.rows_whole);
        return bands.bytes;
    }

#ifdef QXPCX_PYTHON_PNG
    // Writes the page to the file `out` (made, or emptied) as `qxpcx
    // export` writes it to PNG: the same bytes, from the rows as they are
    // loaded, filtered and compressed with libdeflate, without the page in
    // memory. The GIL is let go for all of it. A damaged page, and one
    // above the file's pixel budget, are refused as every load refuses them.
    void exportPng(uint32_t page, const std::string& out) const {
        struct Rows {
            qxpcx_image image{};
            const std::string* out = nullptr;
            std::unique_ptr<qxtool::PngWriter> writer;
            uint32_t next = 0;
            std::exception_ptr failed;
        } rows;
        rows.out = &out;
        auto row = [](void* user, uint32_t index, const uint8_t* data, uint32_t) -> int {
            Rows& d = *static_cast<Rows*>(user);
            try {
                if (index != d.next++) return 1;
                if (!d.writer) {
                    std::vector<uint32_t> palette;
                    for (uint32_t i = 0;
                         d.image.bits_per_pixel != 24 && i < d.image.palette_count && i < 256;
                         ++i) {
                        const uint8_t* c = d.image.palette + 3 * i;
                        palette.push_back(uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2]);
                    }
                    if (d.image.bits_per_pixel != 24 && palette.empty()) palette.push_back(0);
                    // Coded whole, whatever its size, for write() below.
                    d.writer = std::make_unique<qxtool::PngWriter>(
                        *d.out, d.image.width, d.image.height, d.image.bits_per_pixel, palette,
                        d.image.x_dpi, d.image.y_dpi, UINT64_MAX);
                }
                d.writer->row(data);
                return 0;
            } catch (...) {
                d.failed = std::current_exception();  // the callback must not throw
                return 1;
            }
        };
        qxpcx_result r;
        int error = 0;
        bool written = false;
        std::string words;
        {
            py::gil_scoped_release unlocked;
            r = qxpcx_load_rows(get(), page, row, &rows, &rows.image);
            words = refusalWords(r);
            if (r == QXPCX_OK && !rows.failed && rows.writer &&
                rows.next == uint32_t(rows.image.height)) {
                errno = 0;
                FILE* f = std::fopen(out.c_str(), "wb");
                if (!f) {
                    error = errno;
                } else {
                    try {
                        rows.writer->write(f);
                    } catch (...) {
                        rows.failed = std::current_exception();
                    }
                    const bool bad = std::ferror(f) != 0;
                    error = bad ? (errno ? errno : EIO) : 0;
                    if (std::fclose(f) != 0 && !error) error = errno ? errno : EIO;
                    written = !error && !rows.failed;
                }
            }
        }
        if (rows.failed) std::rethrow_exception(rows.failed);
        checkLoad(r, QXPCX_OP_LOAD, words);
        if (error)
            throw CallFailed(QXPCX_WRITE_FAILED, QXPCX_OP_SAVE, out + ": " + std::strerror(error),
                             error, out);
        if (!written) throw CallFailed(QXPCX_E_INTERNAL, QXPCX_OP_LOAD);
    }
#endif

    // Where the page's coded data lie, and whether they reach its last row:
    // (start, end, complete).
    py::tuple dataExtent(uint32_t page) const {
        uint64_t start = 0, end = 0;
        int32_t complete = 0;
        qxpcx_result r;
        {
            py::gil_scoped_release unlocked;
            r = qxpcx_data_extent(get(), page, &start, &end, &complete);
        }
        check(r, QXPCX_OP_LOAD);
        return py::make_tuple(start, end, complete != 0);
    }

  private:
    File() = default;
    // The library's reader over a file object, called without the GIL.
    struct Stream {
        py::object stream;
        // A seek and its read at a time: a read may let the GIL go.
        std::mutex lock;
    };
    static int64_t readStream(void* user, uint64_t offset, void* buffer, size_t count) {
        Stream& s = *static_cast<Stream*>(user);
        const std::lock_guard<std::mutex> one(s.lock);  // before the GIL, as every caller
        py::gil_scoped_acquire locked;
        try {
            const py::object& stream = s.stream;
            stream.attr("seek")(offset);
            const py::memoryview into = py::memoryview::from_memory(buffer, py::ssize_t(count));
            // The view is let go once the read returns: a stream that kept
            // it would write into the library's buffer after its use.
            struct Release {
                const py::memoryview& view;
                ~Release() {
                    PyObject* done = PyObject_CallMethod(view.ptr(), "release", nullptr);
                    if (done)
                        Py_DECREF(done);
                    else
                        PyErr_Clear();
                }
            } release{into};
            const py::object n = stream.attr("readinto")(into);
            return n.is_none() ? -EAGAIN : n.cast<int64_t>();
        } catch (py::error_already_set& e) {
            // Its OSError's reason when it gives one (a positive number),
            // or EIO: never a count of bytes, nor the end of the file.
            int error = EIO;
            if (e.matches(PyExc_OSError)) {
                const py::object number = e.value().attr("errno");
                if (py::isinstance<py::int_>(number)) {
                    const long n = number.cast<long>();
                    if (n > 0 && n < 4096) error = int(n);
                }
            }
            return -error;
        } catch (...) {
            // A count that is no integer.
            return -EIO;
        }
    }
    std::string bytes_;
    std::unique_ptr<Stream> stream_;
    mutable std::shared_mutex use_;  // shared by each call, alone by close
    mutable std::map<uint32_t, qxpcx_page_info> described_;
    std::string path_;
    qxpcx_file* file_ = nullptr;
};

// How saves make 1-bit pages of pictures that are not black and white: the
// library keeps it for the process (qxpcx_set_threshold), and this is what
// the package last set there (-1, error diffusion, by default). A save of
// its own threshold sets it for that save alone, holding the lock
// exclusively so that no other thread's save runs meanwhile; other saves
// hold it shared, and run side by side.
std::shared_mutex gThresholdLock;
int32_t gThreshold = -1;
// A save's threshold argument that leaves the process's setting.
constexpr int32_t kProcessThreshold = INT32_MIN;

void setThreshold(int32_t level) {
    py::gil_scoped_release unlocked;
    const std::unique_lock<std::shared_mutex> alone(gThresholdLock);
    gThreshold = level < 0 ? -1 : level;
    qxpcx_set_threshold(gThreshold);
}

// Saves rows of uint8 pixels: (h, w) palette indices with `palette`
// colours, (h, w, 3) red, green, blue or (h, w, 4) with alpha.
void save(const std::string& path, py::array_t<uint8_t, py::array::c_style> pixels,
          py::object palette, int32_t bits, int32_t xdpi, int32_t ydpi, uint32_t mode, int32_t page,
          int32_t threshold) {
    qxpcx_image image{};
    py::buffer_info in = pixels.request();
    if (in.ndim == 2) {
        image.layout = QXPCX_LAYOUT_NATIVE;
        image.bits_per_pixel = 8;
    } else if (in.ndim == 3 && (in.shape[2] == 3 || in.shape[2] == 4)) {
        image.layout = in.shape[2] == 3 ? QXPCX_LAYOUT_RGB8 : QXPCX_LAYOUT_RGBA8;
        image.bits_per_pixel = in.shape[2] == 3 ? 24 : 32;
    } else {
        throw py::value_error("pixels must be (height, width) indices or (height, width, 3 or 4)");
    }
    if (in.shape[0] > INT32_MAX || in.shape[1] > INT32_MAX || in.strides[0] > UINT32_MAX)
        throw CallFailed(QXPCX_E_TOO_LARGE, QXPCX_OP_SAVE);
    image.height = int32_t(in.shape[0]);
    image.width = int32_t(in.shape[1]);
    image.stride = uint32_t(in.strides[0]);
    image.size = uint64_t(in.size);
    image.pixels = static_cast<uint8_t*>(in.ptr);
    image.x_dpi = xdpi;
    image.y_dpi = ydpi;
    if (image.layout == QXPCX_LAYOUT_NATIVE) {
        auto colours = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>(palette);
        py::buffer_info p = colours.request();
        if (p.ndim != 2 || p.shape[1] != 3 || p.shape[0] < 1 || p.shape[0] > 256)
            throw py::value_error("the palette must hold 1 to 256 red, green, blue triples");
        image.palette_count = uint32_t(p.shape[0]);
        std::memcpy(image.palette, p.ptr, size_t(p.shape[0]) * 3);
    }
    qxpcx_result r;
    int error = 0;
    std::string reason;
    {
        py::gil_scoped_release unlocked;
        // The library keeps the system's reason for a failed file call on
        // this thread; the journal its words for an edit that cannot begin.
        qxpcx_clear_system_error();
        if (threshold == kProcessThreshold) {
            const std::shared_lock<std::shared_mutex> beside(gThresholdLock);
            r = qxpcx_save(path.c_str(), &image, bits, mode, page);
        } else {
            const std::unique_lock<std::shared_mutex> alone(gThresholdLock);
            qxpcx_set_threshold(threshold);
            r = qxpcx_save(path.c_str(), &image, bits, mode, page);
            qxpcx_set_threshold(gThreshold);
        }
        if (r != QXPCX_OK) {
            error = qxpcx_system_error();
            reason = qxpcx_edit_reason();
        }
    }
    if (r != QXPCX_OK) throw editFailed(r, QXPCX_OP_SAVE, path, error, reason);
}

void deletePage(const std::string& path, int32_t page) {
    qxpcx_result r;
    int error = 0;
    std::string reason;
    {
        py::gil_scoped_release unlocked;
        // As for a save: the system's reason of a failed file call, or the
        // edit's own words (a damaged directory, a busy file, a journal).
        qxpcx_clear_system_error();
        r = qxpcx_delete_page(path.c_str(), page);
        if (r != QXPCX_OK) {
            error = qxpcx_system_error();
            reason = qxpcx_edit_reason();
        }
    }
    if (r != QXPCX_OK) throw editFailed(r, QXPCX_OP_DELETE, path, error, reason);
}

// Repairs a DCX directory into `output` (null: plans it alone): the new
// file's pages and size, and the report's items as (kind, page, entry,
// slot, whole, offset, bytes, words) with the words as bytes (they may hold
// a name that is not UTF-8).
py::tuple repair(const std::string& path, const py::object& output, uint32_t flags) {
    const bool writes = !output.is_none();
    const std::string out = writes ? output.cast<std::string>() : std::string();
    struct Report {
        qxpcx_repair_report* report = nullptr;
        ~Report() { qxpcx_repair_free(report); }
    } owner;
    qxpcx_result r;
    int error = 0;
    std::string reason;
    {
        py::gil_scoped_release unlocked;
        qxpcx_clear_system_error();
        r = qxpcx_repair(path.c_str(), writes ? out.c_str() : nullptr, flags, &owner.report);
        if (r != QXPCX_OK) {
            error = r == QXPCX_E_IO ? qxpcx_io_error() : qxpcx_system_error();
            reason = qxpcx_edit_reason();
        }
    }
    if (r != QXPCX_OK) {
        // The library's words name the file and the fault; the system's
        // number makes the subclass (FileNotFoundError, ...).
        CallFailed failed(r, QXPCX_OP_ANY, {}, error, r == QXPCX_CREATE_FAILED ? out : path);
        failed.words = reason;
        throw failed;
    }
    py::list items;
    for (uint32_t i = 0; i < qxpcx_repair_items(owner.report); ++i) {
        qxpcx_repair_item item{};
        qxpcx_repair_item_at(owner.report, i, &item);
        items.append(py::make_tuple(item.kind, item.page, item.entry, item.slot, item.whole != 0,
                                    item.offset, item.bytes,
                                    py::bytes(qxpcx_repair_words(owner.report, i))));
    }
    return py::make_tuple(qxpcx_repair_pages(owner.report), qxpcx_repair_size(owner.report), items);
}

}  // namespace

PYBIND11_MODULE(_qxpcx, m) {
    m.doc() = "The embedding library of the PCX and DCX filter module";
    py::module_ errors = py::module_::import("qxpcx._errors");
    gErrorType = py::object(errors.attr("Error")).release().ptr();
    gErrorOfErrno = py::object(errors.attr("of_errno")).release().ptr();
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const CallFailed& e) {
            const char* name = qxpcx_result_name(e.code);
            std::string text = qxpcx_strerror_op(e.code, e.op);
            if (!e.reason.empty()) text += ": " + e.reason;
            // The system's reason of a failed read (on this thread, which made the call).
            else if (e.code == QXPCX_E_IO && qxpcx_io_error())
                text += std::string(": ") + std::strerror(qxpcx_io_error());
            if (!e.words.empty()) text = e.words;
            // A file's name in the text need not be UTF-8: decoded as
            // os.fsdecode decodes it.
            py::object shown = py::reinterpret_steal<py::object>(
                PyUnicode_DecodeFSDefaultAndSize(text.data(), py::ssize_t(text.size())));
            if (!shown) throw py::error_already_set();
            py::object named = name ? py::str(name) : py::str("");
            py::object args = py::make_tuple(e.code, shown, named);
            if (e.error) {
                py::object error = py::reinterpret_borrow<py::object>(gErrorOfErrno)(
                    e.code, shown, named, e.error, py::bytes(e.filename));
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
            } else {
                PyErr_SetObject(gErrorType, args.ptr());
            }
        }
    });

    py::class_<File>(m, "File")
        .def(py::init<const std::string&>(), py::arg("path"))
        .def_static("from_bytes", &File::fromBytes, py::arg("data"))
        .def_static("from_reader", &File::fromReader, py::arg("stream"))
        .def("close", &File::close)
        .def_property_readonly("path", &File::path)
        .def_property_readonly("page_count", &File::pageCount)
        .def_property_readonly("is_dcx", &File::isDcx)
        .def("describe", &File::describe, py::arg("page"))
        .def("palette", &File::palette, py::arg("page"))
        .def("load", &File::load, py::arg("page"), py::arg("layout") = 0)
        .def("data_extent", &File::dataExtent, py::arg("page"))
        .def("load_bands", &File::loadBands, py::arg("page"), py::arg("rows"), py::arg("take"),
             py::arg("whole"))
        .def("load_ex", &File::loadEx, py::arg("page"), py::arg("layout"), py::arg("salvage"))
        .def("load_indices", &File::loadIndices, py::arg("page"), py::arg("salvage"))
        .def("set_max_pixels", &File::setMaxPixels, py::arg("pixels"))
#ifdef QXPCX_PYTHON_PNG
        .def("export_png", &File::exportPng, py::arg("page"), py::arg("out"))
#endif
        ;

    m.def("save", &save, py::arg("path"), py::arg("pixels"), py::arg("palette"), py::arg("bits"),
          py::arg("xdpi"), py::arg("ydpi"), py::arg("mode"), py::arg("page"),
          py::arg("threshold") = kProcessThreshold);
    m.def("set_threshold", &setThreshold, py::arg("level"));
    m.def("delete_page", &deletePage, py::arg("path"), py::arg("page"));
    m.def("strerror", [](int32_t code) { return std::string(qxpcx_strerror(code)); });
    m.def("result_name", [](int32_t code) -> py::object {
        const char* name = qxpcx_result_name(code);
        return name ? py::object(py::str(name)) : py::object(py::none());
    });
    m.def("sniff", [](const std::string& path) { return int(qxpcx_sniff(path.c_str())); });
    m.def("check", [](const std::string& path) {
        char* text;
        {
            py::gil_scoped_release unlocked;
            text = qxpcx_check(path.c_str());
        }
        if (!text) throw std::bad_alloc();
        // Bytes: a file name in it need not be UTF-8.
        py::bytes out(text);
        std::free(text);
        return out;
    });
    m.def("repair", &repair, py::arg("path"), py::arg("output"), py::arg("flags"));
    m.attr("REPAIR_SCAN") = int(QXPCX_REPAIR_SCAN);
    m.attr("REPAIR_DROP_DAMAGED") = int(QXPCX_REPAIR_DROP_DAMAGED);
    m.attr("REPAIR_KEPT") = int(QXPCX_REPAIR_KEPT);
    m.attr("REPAIR_DROPPED") = int(QXPCX_REPAIR_DROPPED);
    m.attr("REPAIR_UNKEPT") = int(QXPCX_REPAIR_UNKEPT);
    m.attr("REPAIR_NOTE") = int(QXPCX_REPAIR_NOTE);
    m.def("version", []() { return std::string(qxpcx_version()); });
    m.def(
        "set_wait", [](int32_t milliseconds) { qxpcx_set_wait(milliseconds); },
        py::arg("milliseconds"));
    // The pixel budget as the library parses it: None for what is no count.
    m.def("parse_max_pixels", [](const std::string& text) -> py::object {
        uint64_t pixels = 0;
        if (text.find('\0') != std::string::npos ||
            qxpcx_parse_max_pixels(text.c_str(), &pixels) != QXPCX_OK)
            return py::none();
        return py::int_(pixels);
    });
    m.attr("DEFAULT_MAX_PIXELS") = py::int_(uint64_t{QXPCX_DEFAULT_MAX_PIXELS});
    m.def("palette_source_key",
          [](uint32_t source) { return std::string(qxpcx_palette_source_key(source)); });
    m.def("palette_source_name",
          [](uint32_t source) { return std::string(qxpcx_palette_source_name(source)); });

    m.attr("LAYOUT_NATIVE") = int(QXPCX_LAYOUT_NATIVE);
    m.attr("LAYOUT_RGB8") = int(QXPCX_LAYOUT_RGB8);
    m.attr("LAYOUT_RGBA8") = int(QXPCX_LAYOUT_RGBA8);
    m.attr("SAVE_NEW") = int(QXPCX_SAVE_NEW);
    m.attr("SAVE_APPEND") = int(QXPCX_SAVE_APPEND);
    m.attr("SAVE_INSERT") = int(QXPCX_SAVE_INSERT);
    m.attr("SAVE_REPLACE") = int(QXPCX_SAVE_REPLACE);
    m.attr("LAST_PAGE") = int(QXPCX_LAST_PAGE);
}
