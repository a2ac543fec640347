// Open files from memory and from readers answer every call as the file on
// disk does; a failed read fails the call; a file opened by name is read as
// it was when opened, or refused as changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "embed/qxpcx_embed.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kSamples = QXPCX_SAMPLES;

std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string checkText(char* report) {
    const std::string text = report ? report : "(null)";
    std::free(report);
    return text;
}

// Everything the calls say of an open file's pages, one string a call.
std::vector<std::string> answers(qxpcx_file* f) {
    std::vector<std::string> out;
    const uint32_t pages = qxpcx_page_count(f);
    out.push_back("pages " + std::to_string(pages) + " dcx " + std::to_string(qxpcx_is_dcx(f)));
    for (uint32_t p = 1; p <= pages; ++p) {
        const std::string at = "page " + std::to_string(p) + ": ";
        qxpcx_page_info info{};
        qxpcx_result r = qxpcx_describe(f, p, &info);
        out.push_back(at + "describe " + std::to_string(r) + " " + std::to_string(info.width) +
                      "x" + std::to_string(info.height) + "x" +
                      std::to_string(info.bits_per_pixel) + " " + std::to_string(info.page_offset) +
                      "-" + std::to_string(info.page_end) + " palette " +
                      std::to_string(info.palette_source));
        uint8_t rgb[768];
        uint32_t count = 0;
        r = qxpcx_palette(f, p, rgb, &count);
        out.push_back(at + "palette " + std::to_string(r) + " " +
                      std::string(reinterpret_cast<char*>(rgb), 3 * count));
        uint64_t start = 0, end = 0;
        int32_t complete = 0;
        r = qxpcx_data_extent(f, p, &start, &end, &complete);
        out.push_back(at + "extent " + std::to_string(r) + " " + std::to_string(start) + "-" +
                      std::to_string(end) + " " + std::to_string(complete));
        for (uint32_t layout : {QXPCX_LAYOUT_NATIVE, QXPCX_LAYOUT_RGB8}) {
            qxpcx_image* image = nullptr;
            r = qxpcx_load_image(f, p, layout, &image);
            out.push_back(
                at + "load " + std::to_string(r) + " " +
                (image ? std::string(reinterpret_cast<char*>(image->pixels), size_t(image->size))
                       : ""));
            qxpcx_image_free(image);
        }
        std::string rows;
        r = qxpcx_load_rows(
            f, p,
            [](void* user, uint32_t, const uint8_t* row, uint32_t bytes) {
                static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(row), bytes);
                return 0;
            },
            &rows, nullptr);
        out.push_back(at + "rows " + std::to_string(r) + " " + rows);
    }
    out.push_back("check " + checkText(qxpcx_check_file(f)));
    return out;
}

class EmbedSources : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        dir = fixtures::makeTempDir("qxpcx-embed-sources");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { fixtures::removeTempDir(dir); }
    std::string path(const std::string& name) const { return dir + "/" + name; }
};

const char* const kFiles[] = {"album.dcx",        "bars-4bit.pcx",  "bars-4planes.pcx",
                              "bilevel-1bit.pcx", "wheel-8bit.pcx", "gradient-24bit.pcx"};

TEST_F(EmbedSources, MemoryAndReadersAnswerAsTheFileOnDisk) {
    struct Reading {
        const std::vector<uint8_t>* bytes;
        static int64_t read(void* user, uint64_t offset, void* buffer, size_t count) {
            const std::vector<uint8_t>& b = *static_cast<Reading*>(user)->bytes;
            // A few bytes at a time: the library reads on to the count.
            const size_t n = std::min<size_t>({count, 7, b.size() - size_t(offset)});
            std::memcpy(buffer, b.data() + offset, n);
            return int64_t(n);
        }
    };
    // A page cut short, and bytes that are no PCX file, besides the samples.
    std::vector<uint8_t> cut = slurp(kSamples + "/wheel-8bit.pcx");
    cut.resize(cut.size() / 2);
    std::ofstream(path("cut.pcx"), std::ios::binary)
        .write(reinterpret_cast<const char*>(cut.data()), std::streamsize(cut.size()));
    std::vector<std::string> files;
    for (const char* name : kFiles) files.push_back(kSamples + "/" + name);
    files.push_back(path("cut.pcx"));
    for (const std::string& name : files) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = slurp(name);
        qxpcx_file *disk = nullptr, *memory = nullptr, *reader = nullptr;
        ASSERT_EQ(qxpcx_open(name.c_str(), &disk), QXPCX_OK);
        ASSERT_EQ(qxpcx_open_memory(bytes.data(), bytes.size(), &memory), QXPCX_OK);
        Reading reading{&bytes};
        ASSERT_EQ(qxpcx_open_reader(Reading::read, &reading, bytes.size(), &reader), QXPCX_OK);
        EXPECT_EQ(qxpcx_file_size(memory), bytes.size());
        const std::vector<std::string> expected = answers(disk);
        EXPECT_EQ(answers(memory), expected);
        EXPECT_EQ(answers(reader), expected);
        qxpcx_close(disk);
        qxpcx_close(memory);
        qxpcx_close(reader);
    }
    const char text[] = "not a picture";
    qxpcx_file* f = nullptr;
    EXPECT_EQ(qxpcx_open_memory(text, sizeof text, &f), QXPCX_NOT_RECOGNISED);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(qxpcx_open_memory(nullptr, 4, &f), QXPCX_E_ARGUMENT);
    EXPECT_EQ(qxpcx_open_reader(nullptr, nullptr, 4, &f), QXPCX_E_ARGUMENT);
    // A size no file has is the caller's error, as is memory that would run
    // past the end of the address space; neither is read. The largest size
    // taken is read as a file whose bytes past the sample's end are gone.
    struct Sample {
        static int64_t read(void* user, uint64_t offset, void* buffer, size_t count) {
            const std::vector<uint8_t>& b = *static_cast<const std::vector<uint8_t>*>(user);
            if (offset >= b.size()) return 0;
            const size_t n = std::min<size_t>(count, b.size() - size_t(offset));
            std::memcpy(buffer, b.data() + offset, n);
            return int64_t(n);
        }
        static int64_t never(void*, uint64_t, void*, size_t) {
            ADD_FAILURE() << "read";
            return -EIO;
        }
    };
    std::vector<uint8_t> wheel = slurp(kSamples + "/wheel-8bit.pcx");
    for (const uint64_t size : {uint64_t(INT64_MAX), UINT64_MAX, uint64_t(1) << 63,
                                (uint64_t(1) << 63) - (uint64_t(1) << 32)}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(qxpcx_open_reader(Sample::never, nullptr, size, &f), QXPCX_E_ARGUMENT);
        EXPECT_EQ(f, nullptr);
    }
    const uint64_t largest = (uint64_t(1) << 63) - (uint64_t(1) << 32) - 1;
    ASSERT_EQ(qxpcx_open_reader(Sample::read, &wheel, largest, &f), QXPCX_OK);
    EXPECT_EQ(qxpcx_file_size(f), largest);
    qxpcx_close(f);
    const void* nearTheEnd = reinterpret_cast<const void*>(UINTPTR_MAX - 15);
    EXPECT_EQ(qxpcx_open_memory(nearTheEnd, 64, &f), QXPCX_E_ARGUMENT);
    EXPECT_EQ(f, nullptr);
}

// A reader that fails from some offset on: every call either answers as
// with the whole file or fails with QXPCX_E_IO and the reader's reason;
// none answers from the bytes before the failure.
TEST_F(EmbedSources, AFailedReadFailsTheCall) {
    const std::vector<uint8_t> bytes = slurp(kSamples + "/album.dcx");
    qxpcx_file* disk = nullptr;
    ASSERT_EQ(qxpcx_open((kSamples + "/album.dcx").c_str(), &disk), QXPCX_OK);
    const std::vector<std::string> expected = answers(disk);
    qxpcx_close(disk);
    struct Failing {
        const std::vector<uint8_t>* bytes;
        uint64_t from;
        bool armed;
        static int64_t read(void* user, uint64_t offset, void* buffer, size_t count) {
            Failing& f = *static_cast<Failing*>(user);
            if (f.armed && offset + count > f.from) return -EIO;
            const size_t n = std::min<size_t>(count, f.bytes->size() - size_t(offset));
            std::memcpy(buffer, f.bytes->data() + offset, n);
            return int64_t(n);
        }
    };
    int failed = 0;
    for (uint64_t from = 0; from < bytes.size(); from += 97) {
        SCOPED_TRACE("failing from " + std::to_string(from));
        Failing failing{&bytes, from, false};
        qxpcx_file* f = nullptr;
        ASSERT_EQ(qxpcx_open_reader(Failing::read, &failing, bytes.size(), &f), QXPCX_OK);
        failing.armed = true;
        const std::vector<std::string> got = answers(f);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i + 1 < got.size(); ++i) {
            if (got[i] == expected[i]) continue;
            ++failed;
            // The call's result is the number after the call's name.
            EXPECT_NE(got[i].find(" " + std::to_string(QXPCX_E_IO)), std::string::npos) << got[i];
        }
        EXPECT_TRUE(got.back() == expected.back() ||
                    got.back().find("Input/output error") != std::string::npos)
            << got.back();
        EXPECT_EQ(qxpcx_io_error(), EIO);
        qxpcx_close(f);
    }
    EXPECT_GT(failed, 0);
}

// An open file reads the file as it was opened: an edit in place, a file
// renamed over its name, or its removal fails every later call as changed,
// never answered from the new bytes; a new open reads the new file.
TEST_F(EmbedSources, AChangedFileIsRefusedNotMixed) {
    const std::vector<uint8_t> album = slurp(kSamples + "/album.dcx");
    const std::vector<uint8_t> wheel = slurp(kSamples + "/wheel-8bit.pcx");
    const auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream(name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    };
    qxpcx_file* source = nullptr;
    ASSERT_EQ(qxpcx_open((kSamples + "/wheel-8bit.pcx").c_str(), &source), QXPCX_OK);
    qxpcx_image* page = nullptr;
    ASSERT_EQ(qxpcx_load_image(source, 1, QXPCX_LAYOUT_NATIVE, &page), QXPCX_OK);
    qxpcx_close(source);

    struct Change {
        const char* what;
        void (*make)(const std::string& file, const std::string& other, const qxpcx_image* page);
    } changes[] = {
        {"a page inserted in place",
         [](const std::string& file, const std::string&, const qxpcx_image* image) {
             ASSERT_EQ(qxpcx_save(file.c_str(), image, 0, QXPCX_SAVE_INSERT, 1), QXPCX_OK);
         }},
        {"a page deleted in place",
         [](const std::string& file, const std::string&, const qxpcx_image*) {
             ASSERT_EQ(qxpcx_delete_page(file.c_str(), 1), QXPCX_OK);
         }},
        {"another file renamed over it",
         [](const std::string& file, const std::string& other, const qxpcx_image*) {
             ASSERT_EQ(std::rename(other.c_str(), file.c_str()), 0);
         }},
        {"its name removed", [](const std::string& file, const std::string&,
                                const qxpcx_image*) { ASSERT_EQ(::unlink(file.c_str()), 0); }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        const std::string file = path("album.dcx"), other = path("other.dcx");
        write(file, album);
        write(other, album);  // the same bytes: only the file's identity differs
        qxpcx_file* f = nullptr;
        ASSERT_EQ(qxpcx_open(file.c_str(), &f), QXPCX_OK);
        const std::vector<std::string> before = answers(f);
        change.make(file, other, page);
        qxpcx_page_info info{};
        EXPECT_EQ(qxpcx_describe(f, 1, &info), QXPCX_E_CHANGED);
        qxpcx_image* image = nullptr;
        EXPECT_EQ(qxpcx_load_image(f, 1, QXPCX_LAYOUT_RGB8, &image), QXPCX_E_CHANGED);
        EXPECT_EQ(image, nullptr);
        uint8_t rgb[768];
        uint32_t count = 0;
        EXPECT_EQ(qxpcx_palette(f, 1, rgb, &count), QXPCX_E_CHANGED);
        size_t got = 0;
        EXPECT_EQ(qxpcx_read(f, 0, rgb, 4, &got), QXPCX_E_CHANGED);
        EXPECT_EQ(checkText(qxpcx_check_file(f)),
                  "{\"error\": \"the file changed since it was opened\"}");
        qxpcx_close(f);
        // Unchanged, the same calls read on.
        if (std::string(change.what) == "its name removed") continue;
        ASSERT_EQ(qxpcx_open(file.c_str(), &f), QXPCX_OK);
        if (std::string(change.what).find("renamed") != std::string::npos)
            EXPECT_EQ(answers(f), before);
        else
            EXPECT_NE(answers(f), before);
        qxpcx_close(f);
    }
    qxpcx_image_free(page);
}

// A file opened by a relative name is still that file after the working
// folder changes: not "changed", and not another file of that name.
TEST_F(EmbedSources, ARelativeNameKeepsItsFileAcrossAChangeOfFolder) {
    const std::vector<uint8_t> album = slurp(kSamples + "/album.dcx");
    std::ofstream(path("album.dcx"), std::ios::binary)
        .write(reinterpret_cast<const char*>(album.data()), std::streamsize(album.size()));
    ASSERT_EQ(::mkdir(path("other").c_str(), 0700), 0);
    std::ofstream(path("other/album.dcx"), std::ios::binary) << "not a picture";
    char was[4096];
    ASSERT_NE(::getcwd(was, sizeof was), nullptr);
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    qxpcx_file* f = nullptr;
    const qxpcx_result opened = qxpcx_open("album.dcx", &f);
    ASSERT_EQ(::chdir(path("other").c_str()), 0);
    qxpcx_page_info info{};
    const qxpcx_result described = f ? qxpcx_describe(f, 1, &info) : QXPCX_E_ARGUMENT;
    ASSERT_EQ(::chdir(was), 0);
    EXPECT_EQ(opened, QXPCX_OK);
    EXPECT_EQ(described, QXPCX_OK);
    qxpcx_close(f);
}

}  // namespace

namespace {

// With no descriptor left, a call that must open the file for a look at
// the page fails as the open fails, saying why: the page is not taken for
// one of no depth, or of no header.
TEST(EmbedDescriptors, NoDescriptorLeftIsAFailedOpenNotABadPage) {
    qxpcx_file* file = nullptr;
    ASSERT_EQ(qxpcx_open(QXPCX_SAMPLES "/album.dcx", &file), QXPCX_OK);
    // A soft limit of 256 for the while, whatever the system's.
    struct rlimit was {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    struct rlimit low = was;
    low.rlim_cur = std::min<rlim_t>(was.rlim_cur, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
    const int failed = errno;
    qxpcx_page_info info{};
    const qxpcx_result described = qxpcx_describe(file, 1, &info);
    const std::string reason = qxpcx_edit_reason();
    uint64_t start = 0, end = 0;
    int32_t complete = 0;
    const qxpcx_result extent = qxpcx_data_extent(file, 1, &start, &end, &complete);
    for (const int fd : held) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &was);
    ASSERT_EQ(failed, EMFILE);
    EXPECT_EQ(described, QXPCX_OPEN_FAILED);
    EXPECT_NE(reason.find("Too many open files"), std::string::npos) << reason;
    EXPECT_EQ(extent, QXPCX_OPEN_FAILED);
    // With descriptors again, the page is what it is.
    EXPECT_EQ(qxpcx_describe(file, 1, &info), QXPCX_OK);
    EXPECT_EQ(info.bits_per_pixel, 1);
    qxpcx_close(file);
}

}  // namespace
