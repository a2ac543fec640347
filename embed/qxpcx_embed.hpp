// qxpcx_embed.hpp - a thin C++ layer over qxpcx_embed.h: owners that close
// and free, and an exception that carries the result code and its text.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "embed/qxpcx_embed.h"

namespace qxpcx {

// The text is looked up once, at the throw, and runtime_error keeps its own copy; of the two
// arguments only the code can be read back.
class Error : public std::runtime_error {
  public:
    Error(qxpcx_result code, uint32_t op)
        : std::runtime_error(qxpcx_strerror_op(code, op)), code_(code) {}
    qxpcx_result code() const noexcept { return code_; }

  private:
    qxpcx_result code_;
};

// The op does not affect whether this throws, only the wording: QXPCX_BAD_PAGE with
// QXPCX_OP_DELETE also mentions a full DCX directory.
inline void check(qxpcx_result r, uint32_t op = QXPCX_OP_ANY) {
    if (r != QXPCX_OK) throw Error(r, op);
}

struct ImageDeleter {
    void operator()(qxpcx_image* image) const noexcept { qxpcx_image_free(image); }
};
using Image = std::unique_ptr<qxpcx_image, ImageDeleter>;

// Move-only, since its one member is a unique_ptr; a moved-from File holds a null handle.
class File {
  public:
    explicit File(const std::string& path) {
        qxpcx_file* f = nullptr;
        // An open borrows the info wording, as no operation of its own is passed.
        check(qxpcx_open(path.c_str(), &f), QXPCX_OP_INFO);
        // Ownership starts only after the check: a failed open throws first, with file_ still
        // empty.
        file_.reset(f);
    }
    uint32_t pageCount() const noexcept { return qxpcx_page_count(file_.get()); }
    bool isDcx() const noexcept { return qxpcx_is_dcx(file_.get()) != 0; }
    qxpcx_page_info describe(uint32_t page) const {
        qxpcx_page_info info{};
        check(qxpcx_describe(file_.get(), page, &info), QXPCX_OP_INFO);
        return info;
    }
    Image load(uint32_t page, uint32_t layout = QXPCX_LAYOUT_NATIVE) const {
        qxpcx_image* image = nullptr;
        check(qxpcx_load_image(file_.get(), page, layout, &image), QXPCX_OP_LOAD);
        // Wrapped only after success, so the caller's Image frees the picture.
        return Image(image);
    }
    // Borrowed: file_ still closes the handle, so the caller must not, nor use it after this File
    // is gone.
    qxpcx_file* get() const noexcept { return file_.get(); }

  private:
    struct Closer {
        void operator()(qxpcx_file* f) const noexcept { qxpcx_close(f); }
    };
    std::unique_ptr<qxpcx_file, Closer> file_;
};

inline void save(const std::string& path, const qxpcx_image& image, int32_t bits = 0,
                 uint32_t mode = QXPCX_SAVE_NEW, int32_t page = 0) {
    check(qxpcx_save(path.c_str(), &image, bits, mode, page), QXPCX_OP_SAVE);
}

inline void deletePage(const std::string& path, int32_t page) {
    check(qxpcx_delete_page(path.c_str(), page), QXPCX_OP_DELETE);
}

}  // namespace qxpcx
