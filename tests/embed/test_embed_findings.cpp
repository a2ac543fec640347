// The integrity reading with its pages read on several threads, in any
// order, finds what the reading in order finds, and fails as it fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "embed/findings.h"
#include "embed/qxpcx_embed.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void putWord(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
uint32_t word(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

// Every field of the findings, one line each.
std::string text(const qxembed::Findings& f) {
    std::string out = "dcx " + std::to_string(f.isDcx) + " whole " + std::to_string(f.whole) +
                      " damaged " + std::to_string(f.directoryDamaged) + "\n";
    for (const std::string& s : f.directoryFaults) out += "fault " + s + "\n";
    for (const std::string& s : f.directoryNotes) out += "note " + s + "\n";
    for (const qxembed::PageFinding& p : f.pages)
        out += "page " + std::to_string(p.whole) + " " + std::to_string(p.start) + " " +
               std::to_string(p.headerRead) + " " + std::to_string(p.width) + "x" +
               std::to_string(p.height) + " " + std::to_string(p.rowsComplete) + " " +
               std::to_string(p.salvageable) + " " + std::to_string(p.blankFrom) + " [" +
               qxembed::joined(p.faults) + "]\n";
    return out;
}

// Orders of the pages' reading: backwards on this thread, and spread over
// four threads, each taking every fourth page.
void backwards(size_t count, const std::function<void(size_t)>& work) {
    for (size_t i = count; i-- > 0;) work(i);
}
void onThreads(size_t count, const std::function<void(size_t)>& work) {
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (size_t i = t; i < count; i += 4) work(i);
        });
    for (std::thread& t : threads) t.join();
}

// What both readings say of one open file: its findings, or its failure.
struct Said {
    bool read;
    std::string what;
};
Said sequential(qxpcx_file* f) {
    qxembed::Findings out;
    std::string error;
    const bool read = qxembed::readFindings(f, "f", out, error);
    return {read, read ? text(out) : error};
}
Said spread(qxpcx_file* f, const qxembed::ForEach& forEach) {
    qxembed::Findings out;
    std::string error;
    const bool read = qxembed::readFindings(f, "f", out, error, forEach);
    return {read, read ? text(out) : error};
}

// Whole and damaged files of every kind: a page cut short, the file cut in
// the middle of the directory's pages, offsets repeated, past the end and
// inside the directory, pages out of order, a plain PCX file whole and cut.
TEST(EmbedFindings, PagesReadInAnyOrderFindTheSame) {
    const Bytes album = slurp(std::string(QXPCX_SAMPLES) + "/album.dcx");
    const Bytes plain = slurp(std::string(QXPCX_SAMPLES) + "/wheel-8bit.pcx");
    ASSERT_GT(album.size(), 100u);
    ASSERT_GT(word(album, 16), 0u);  // at least three pages
    std::vector<std::pair<std::string, Bytes>> files = {{"album", album}, {"plain", plain}};
    files.push_back(
        {"cut page", Bytes(album.begin(), album.begin() + long(album.size() * 7 / 10))});
    files.push_back({"cut plain", Bytes(plain.begin(), plain.begin() + long(plain.size() / 2))});
    Bytes b = album;
    putWord(b, 12, word(album, 8));
    files.push_back({"repeated", b});
    b = album;
    putWord(b, 8, uint32_t(album.size() + 100));
    files.push_back({"past the end", b});
    b = album;
    putWord(b, 8, 10);
    files.push_back({"inside the directory", b});
    b = album;
    putWord(b, 8, word(album, 12));
    putWord(b, 12, word(album, 8));
    files.push_back({"out of order", b});
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        qxpcx_file* f = nullptr;
        ASSERT_EQ(qxpcx_open_memory(bytes.data(), bytes.size(), &f), QXPCX_OK);
        const Said want = sequential(f);
        ASSERT_TRUE(want.read);
        for (const qxembed::ForEach& order :
             {qxembed::ForEach(backwards), qxembed::ForEach(onThreads)}) {
            const Said got = spread(f, order);
            EXPECT_TRUE(got.read);
            EXPECT_EQ(got.what, want.what);
        }
        qxpcx_close(f);
    }
}

// A reader that fails from an offset on (with a reason that depends on the
// offset read, so that pages fail with reasons of their own) fails both readings with the same
// reason, the first failed read's, wherever it starts failing: in the directory or in a page.
TEST(EmbedFindings, AFailedReadFailsAsInOrder) {
    // The sample's pages 8 KiB further on, past the directory's block, so
    // that reads of pages fail where the directory's does not.
    const Bytes sample = slurp(std::string(QXPCX_SAMPLES) + "/album.dcx");
    ASSERT_EQ(word(sample, 4), 24u);  // four pages, the first right after the directory
    Bytes album(sample.begin(), sample.begin() + 24);
    album.resize(24 + 8192);
    album.insert(album.end(), sample.begin() + 24, sample.end());
    for (size_t at = 4; word(album, at) != 0; at += 4) putWord(album, at, word(album, at) + 8192);
    static const int kReasons[] = {EIO, ENXIO, EACCES, EPERM, ENODEV};
    struct Failing {
        const Bytes* bytes;
        uint64_t from;
        bool armed;
        static int64_t read(void* user, uint64_t offset, void* buffer, size_t count) {
            Failing& f = *static_cast<Failing*>(user);
            if (f.armed && offset + count > f.from) return -kReasons[offset / 7 % 5];
            const size_t n = std::min<size_t>(count, f.bytes->size() - size_t(offset));
            std::memcpy(buffer, f.bytes->data() + offset, n);
            return int64_t(n);
        }
    };
    int failures = 0;
    for (uint64_t from = 0; from <= album.size(); from += 61) {
        SCOPED_TRACE(from);
        Failing failing{&album, from, false};
        qxpcx_file* f = nullptr;
        ASSERT_EQ(qxpcx_open_reader(Failing::read, &failing, album.size(), &f), QXPCX_OK);
        failing.armed = true;
        const Said want = sequential(f);
        failures += !want.read;
        for (const qxembed::ForEach& order :
             {qxembed::ForEach(backwards), qxembed::ForEach(onThreads)}) {
            const Said got = spread(f, order);
            EXPECT_EQ(got.read, want.read);
            EXPECT_EQ(got.what, want.what);
        }
        qxpcx_close(f);
    }
    EXPECT_GT(failures, 0);
}

}  // namespace
