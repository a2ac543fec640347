// The Windows module as a host loads it: LoadLibrary, the export table by
// ordinal and by name, the loader's notifications, and the stand-in kernel's
// files through the C runtime.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "abi/qxpcx.h"
#include "kernel/kernel.h"
#include "tests/support/fixtures.h"

namespace {

using fixtures::Bytes;

// GetProcAddress's result as the pointer type it is.
template <class Fn>
Fn procedure(HMODULE module, const char* nameOrOrdinal) {
    return reinterpret_cast<Fn>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, nameOrOrdinal)));
}

const struct Export {
    WORD ordinal;
    const char* name;
} kExports[] = {
    {1, "DllMain"}, {100, "fltInfo"}, {101, "fltLoad"}, {102, "fltSave"}, {103, "fltDeletePage"}};

class Module : public ::testing::Test {
  protected:
    HMODULE module = nullptr;
    void SetUp() override {
        module = LoadLibraryA("QXPCX10N.dll");
        ASSERT_NE(module, nullptr) << "LoadLibrary failed, error " << GetLastError();
    }
    void TearDown() override {
        if (module) {
            EXPECT_TRUE(FreeLibrary(module));
        }
    }
};

// A file in the temporary folder, removed at the end of the test.
class TempFile {
  public:
    explicit TempFile(const char* tag) {
        char dir[MAX_PATH];
        GetTempPathA(MAX_PATH, dir);
        path_ = std::string(dir) + "qxpcx-" + std::to_string(GetCurrentProcessId()) + "-" + tag;
    }
    ~TempFile() { DeleteFileA(path_.c_str()); }
    const char* path() const { return path_.c_str(); }
    void write(const Bytes& bytes) const {
        const int fd =
            _open(path(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(_write(fd, bytes.data(), unsigned(bytes.size())), int(bytes.size()));
        _close(fd);
    }
    Bytes read() const {
        Bytes bytes(1 << 16);
        const int fd = _open(path(), _O_RDONLY | _O_BINARY);
        if (fd < 0) return {};
        const int n = _read(fd, bytes.data(), unsigned(bytes.size()));
        _close(fd);
        bytes.resize(n > 0 ? size_t(n) : 0);
        return bytes;
    }

  private:
    std::string path_;
};

TEST_F(Module, OrdinalAndNameReachTheSameFunction) {
    for (const Export& e : kExports) {
        FARPROC byName = GetProcAddress(module, e.name);
        FARPROC byOrdinal = GetProcAddress(module, MAKEINTRESOURCEA(e.ordinal));
        EXPECT_NE(byName, nullptr) << e.name;
        EXPECT_EQ(byOrdinal, byName) << e.name << " @" << e.ordinal;
    }
}

TEST_F(Module, NoOtherOrdinalOrName) {
    for (WORD ordinal = 1; ordinal < 1200; ++ordinal) {
        bool listed = false;
        for (const Export& e : kExports) listed |= e.ordinal == ordinal;
        if (!listed) {
            EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(ordinal)), nullptr) << "@" << ordinal;
        }
    }
    for (const char* name :
         {"_DllMain@12", "DllMain@12", "_fltInfo", "DllMainCRTStartup", "krnOpenFile"})
        EXPECT_EQ(GetProcAddress(module, name), nullptr) << name;
}

// The loader has called DllMain with the process notification (LoadLibrary
// fails when it answers 0); thread notifications reach it while it is loaded.
TEST_F(Module, AnswersTheLoaderNotifications) {
    for (int i = 0; i < 3; ++i) std::thread([] {}).join();
    using DllMainFn = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);
    auto dllMain = procedure<DllMainFn>(module, MAKEINTRESOURCEA(1));
    ASSERT_NE(dllMain, nullptr);
    for (DWORD reason :
         {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH, DLL_PROCESS_DETACH})
        EXPECT_EQ(dllMain(reinterpret_cast<HINSTANCE>(module), reason, nullptr), TRUE) << reason;
    // Loaded a second time, it is the same module, and one FreeLibrary keeps it.
    HMODULE again = LoadLibraryA("QXPCX10N.dll");
    EXPECT_EQ(again, module);
    EXPECT_TRUE(FreeLibrary(again));
    EXPECT_EQ(GetModuleHandleA("QXPCX10N.dll"), module);
}

// fltInfo found by ordinal probes a file opened through the kernel, which
// the module reaches by the kernel's ordinals.
TEST_F(Module, ProbesThroughTheKernel) {
    using InfoFn = int32_t(QX_CALL*)(FilterInfoRequest*);
    auto info = procedure<InfoFn>(module, MAKEINTRESOURCEA(100));
    ASSERT_NE(info, nullptr);
    TempFile file("probe.pcx");
    fixtures::Header h;
    h.size(33, 7).depth(1, 1);
    Bytes bytes = h.bytes();
    bytes.resize(bytes.size() + 64, 0xC1);
    file.write(bytes);

    FileInfo out{};
    FilterInfoRequest request{};
    request.FileHandle = krnOpenFile(file.path(), KRN_OPEN_BINARY, KRN_PERM_READ);
    ASSERT_GE(request.FileHandle, 0);
    request.Info = &out;
    request.PageNumber = 1;
    EXPECT_EQ(info(&request), RESULT_SUCCESS);
    krnCloseFile(request.FileHandle);
    EXPECT_EQ(out.Width, 33);
    EXPECT_EQ(out.Height, 7);
    EXPECT_EQ(out.BitsPerPixel, 1);
    EXPECT_STREQ(out.Compression, "Run Length");
}

// The kernel's append value leaves writes at the current position, where the
// runtime's own _O_APPEND moves each one to the end.
TEST(Kernel, AppendValueWritesAtThePosition) {
    TempFile file("append");
    const Bytes start = {'a', 'b', 'c', 'd'};
    const char two[2] = {'X', 'Y'};

    file.write(start);
    const int32_t k = krnOpenFile(
        file.path(), KRN_OPEN_BINARY | KRN_OPEN_APPEND | KRN_OPEN_READWRITE, KRN_PERM_WRITE);
    ASSERT_GE(k, 0);
    EXPECT_EQ(krnSeekFile(k, 1, KRN_SEEK_SET), 1);
    EXPECT_EQ(krnWriteFile(k, two, 2), 2);
    EXPECT_EQ(krnSeekFile(k, 0, KRN_SEEK_END), 4);
    krnCloseFile(k);
    EXPECT_EQ(file.read(), (Bytes{'a', 'X', 'Y', 'd'}));

    file.write(start);
    const int fd = _open(file.path(), _O_BINARY | _O_APPEND | _O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(_lseek(fd, 1, SEEK_SET), 1);
    EXPECT_EQ(_write(fd, two, 2), 2);
    _close(fd);
    EXPECT_EQ(file.read(), (Bytes{'a', 'b', 'c', 'd', 'X', 'Y'}));
}

// The file facts callers rely on: a new file is emptied, a seek past the end
// is allowed and a write there extends the file, a seek to 0 from the end
// gives the size, a read never delivers more than asked.
TEST(Kernel, FilesThroughTheRuntime) {
    TempFile file("files");
    file.write({1, 2, 3, 4, 5, 6, 7, 8});
    int32_t k = krnOpenFile(
        file.path(), KRN_OPEN_BINARY | KRN_OPEN_READWRITE | KRN_OPEN_CREATE | KRN_OPEN_TRUNCATE,
        KRN_PERM_WRITE);
    ASSERT_GE(k, 0);
    EXPECT_EQ(krnSeekFile(k, 0, KRN_SEEK_END), 0);
    const uint8_t nl[2] = {'\n', 0x1A};  // untranslated: no CR added, no end-of-file mark
    EXPECT_EQ(krnSeekFile(k, 6, KRN_SEEK_SET), 6);
    EXPECT_EQ(krnWriteFile(k, nl, 2), 2);
    EXPECT_EQ(krnSeekFile(k, 0, KRN_SEEK_END), 8);
    EXPECT_EQ(krnSeekFile(k, 5, KRN_SEEK_SET), 5);
    uint8_t got[8] = {};
    EXPECT_EQ(krnReadFile(k, got, 8), 3);
    EXPECT_EQ(krnReadFile(k, got, 8), 0);
    EXPECT_EQ(krnCloseFile(k), 1);
    EXPECT_EQ(file.read(), (Bytes{0, 0, 0, 0, 0, 0, '\n', 0x1A}));

    k = krnOpenFile(file.path(), KRN_OPEN_BINARY, KRN_PERM_READ);
    ASSERT_GE(k, 0);
    EXPECT_EQ(krnWriteFile(k, nl, 2), -1) << "opened for reading only";
    krnCloseFile(k);
    EXPECT_LT(krnOpenFile("no\\such\\folder\\file.pcx", KRN_OPEN_BINARY, KRN_PERM_READ), 0);
    EXPECT_LT(krnOpenFile(nullptr, KRN_OPEN_BINARY, KRN_PERM_READ), 0);
}

}  // namespace
