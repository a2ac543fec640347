// The calling convention on 32-bit x86, measured: how many argument bytes
// each entry point of the built module, each kernel service it calls and each
// host callback it calls pops on return. The header says cdecl (QX_CALL) for
// all of them, so the caller pops and the callee pops nothing; the Windows
// DllMain is the loader's stdcall callback and pops its 12 bytes. A host
// built with the header then cannot disagree with the module.
#include <gtest/gtest.h>

#if defined(__i386__)

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "abi/qxpcx.h"
#include "kernel/kernel.h"
#include "platform/host/bitmap.h"
#include "platform/host/convert.h"
#include "platform/kernel/palettes.h"
#include "tests/support/temp_dir.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include "filter/dllmain.h"
#endif

namespace {

struct Measured {
    uint32_t popped;  // argument bytes the callee took off the stack
    uint32_t result;  // its eax
};

// Pushes the arguments right to left on a 16-byte aligned stack, calls fn
// and compares the stack pointer after the return with the one at the call.
Measured measure(const void* fn, std::initializer_list<uint32_t> arguments) {
    uint32_t args[12] = {};
    uint32_t count = 0;
    for (uint32_t a : arguments) args[count++] = a;
    const uint32_t* from = args;
    uint32_t result;
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"
        "andl $-16, %%esp\n\t"
        "leal (,%%ecx,4), %%eax\n\t"
        "negl %%eax\n\t"
        "andl $15, %%eax\n\t"
        "subl %%eax, %%esp\n\t"  // aligned again once the arguments are pushed
        "1:\n\t"
        "testl %%ecx, %%ecx\n\t"
        "jz 2f\n\t"
        "pushl -4(%%edx,%%ecx,4)\n\t"
        "decl %%ecx\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "movl %%esp, %%ebx\n\t"
        "call *%%edi\n\t"
        "movl %%esp, %%ecx\n\t"
        "subl %%ebx, %%ecx\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(result), "+c"(count), "+d"(from)
        : "D"(fn)
        : "ebx", "esi", "memory", "cc");
    return {count, result};
}

template <class P>
uint32_t arg(P* pointer) {
    return uint32_t(reinterpret_cast<uintptr_t>(pointer));
}
uint32_t arg(int32_t value) {
    return uint32_t(value);
}

template <class Fn>
const void* code(Fn* fn) {
    return reinterpret_cast<const void*>(fn);
}

int32_t __attribute__((stdcall)) stdcallPair(int32_t a, int32_t b) {
    return a - b;
}
int32_t __attribute__((cdecl)) cdeclPair(int32_t a, int32_t b) {
    return a - b;
}

TEST(CallingConvention, MeasuresWhatTheCalleePops) {
    const Measured s = measure(code(stdcallPair), {7, 2});
    EXPECT_EQ(s.popped, 8u);
    EXPECT_EQ(s.result, 5u);
    const Measured c = measure(code(cdeclPair), {7, 2});
    EXPECT_EQ(c.popped, 0u);
    EXPECT_EQ(c.result, 5u);
}

// The entry points as a host finds them: on Windows by ordinal from the
// loaded DLL, elsewhere as the shared library's symbols.
const void* entryPoint(int ordinal, const void* linked) {
#if defined(_WIN32)
    (void)linked;
    HMODULE module = GetModuleHandleA("QXPCX10N.dll");
    return module ? reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(
                        GetProcAddress(module, MAKEINTRESOURCEA(ordinal))))
                  : nullptr;
#else
    (void)ordinal;
    return linked;
#endif
}

#if defined(_WIN32)
constexpr uint32_t kDllMainPops = 12;  // the loader's stdcall callback
const void* const kDllMain = nullptr;
#else
constexpr uint32_t kDllMainPops = 0;
const void* const kDllMain = code(DllMain);
#endif

// A host callback the module calls, wrapped: the wrapper forwards the
// module's own arguments to the real callback through measure(), and notes
// where the module put the arguments. Within one entry point call, the
// per-row callbacks come from one place in the module, so they must find
// their arguments at one address: had the module expected the callee to pop
// them, its stack would sink by their size with every row.
struct Observed {
    uint32_t calls = 0;
    uint32_t popped = 0;  // most popped by any call
    uintptr_t slot = 0;   // where this entry point call put the first argument
    bool slotMoved = false;
    void startEntryCall() { slot = 0; }
    void note(const void* argument, const Measured& m) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(argument);
        ++calls;
        if (slot == 0) slot = at;
        slotMoved |= at != slot;
        if (m.popped > popped) popped = m.popped;
    }
};
Observed receiveRow, prepare, fetch, release, exists;

int32_t QX_CALL wrapReceiveRow(void* context, BitmapHandle* bitmap, const uint8_t* row,
                               int32_t flags, int32_t index, int32_t count, void* user) {
    const Measured m = measure(
        code(host::hostReceiveRow),
        {arg(context), arg(bitmap), arg(row), arg(flags), arg(index), arg(count), arg(user)});
    receiveRow.note(&context, m);
    return int32_t(m.result);
}
int32_t QX_CALL wrapPrepare(BitmapHandle* bitmap, BitmapHandle** view, int32_t depth,
                            uint32_t* saveFlags, uint8_t** rowBuffer, int32_t rows,
                            uint32_t option1, uint32_t option2, ConversionPalette** palette) {
    const Measured m = measure(code(host::hostPrepareConversion),
                               {arg(bitmap), arg(view), arg(depth), arg(saveFlags), arg(rowBuffer),
                                arg(rows), option1, option2, arg(palette)});
    prepare.note(&bitmap, m);
    return int32_t(m.result);
}
int32_t QX_CALL wrapFetch(BitmapHandle* bitmap, BitmapHandle* view, uint8_t* rowBuffer,
                          int32_t index, int32_t rows, uint32_t saveFlags, uint32_t option1,
                          uint32_t option2, ConversionPalette* palette) {
    const Measured m =
        measure(code(host::hostFetchRow), {arg(bitmap), arg(view), arg(rowBuffer), arg(index),
                                           arg(rows), saveFlags, option1, option2, arg(palette)});
    fetch.note(&bitmap, m);
    return int32_t(m.result);
}
int32_t QX_CALL wrapRelease(BitmapHandle* bitmap, BitmapHandle** view, uint32_t* saveFlags,
                            uint8_t** rowBuffer, ConversionPalette** palette) {
    const Measured m =
        measure(code(host::hostReleaseConversion),
                {arg(bitmap), arg(view), arg(saveFlags), arg(rowBuffer), arg(palette)});
    release.note(&bitmap, m);
    return int32_t(m.result);
}
int32_t QX_CALL wrapExists(const char* name, int32_t* fileExists, int32_t reserved) {
    const Measured m =
        measure(code(host::hostQueryFileExists), {arg(name), arg(fileExists), arg(reserved)});
    exists.note(&name, m);
    return int32_t(m.result);
}

class CallingConventionFiles : public ::testing::Test {
  protected:
    std::string dir, path;
    void SetUp() override {
        dir = fixtures::makeTempDir("qxpcx-convention");
        ASSERT_FALSE(dir.empty());
        path = dir + "/pages.dcx";
        for (Observed* o : {&receiveRow, &prepare, &fetch, &release, &exists}) {
            *o = Observed{};
        }
    }
    void TearDown() override { fixtures::removeTempDir(dir); }
};

// Every entry point, called as a host calls it, with requests that go the
// whole way: two pages saved into a new DCX file, probed, loaded and one
// deleted. Each host callback that the module called popped nothing, and the
// module called its per-row callbacks with the stack where it was.
TEST_F(CallingConventionFiles, EntryPointsAndHostCallbacksPopNothing) {
    const void* info = entryPoint(100, code(fltInfo));
    const void* load = entryPoint(101, code(fltLoad));
    const void* save = entryPoint(102, code(fltSave));
    const void* remove = entryPoint(103, code(fltDeletePage));
    ASSERT_TRUE(info && load && save && remove);

    constexpr int32_t kWidth = 5, kHeight = 4;
    host::HostBitmap picture(24);
    ASSERT_TRUE(picture.allocate(kWidth, kHeight, 24));
    for (int32_t y = 0; y < kHeight; ++y)
        std::memset(host::storedRow(*picture.handle(), y), 40 * y + 1, size_t(kWidth) * 3);

    for (int page = 1; page <= 2; ++page) {
        FilterSaveRequest request{};
        request.FileName = path.c_str();
        request.Bitmap = picture.handle();
        request.BitsPerPixel = 24;
        request.SaveFlags = SAVEFLAG_APPEND_PAGE;
        request.QueryFileExists = wrapExists;
        request.PrepareConversion = wrapPrepare;
        request.ReleaseConversion = wrapRelease;
        request.FetchRow = wrapFetch;
        fetch.startEntryCall();
        const Measured m = measure(save, {arg(&request)});
        EXPECT_EQ(m.popped, 0u) << "fltSave";
        ASSERT_EQ(int32_t(m.result), RESULT_SUCCESS) << "page " << page;
    }

    FileInfo fileInfo{};
    FilterOptions options{};
    options.OptionFlags = OPTFLAG_COUNT_PAGES;
    FilterInfoRequest probe{};
    probe.FileHandle = krnOpenFile(path.c_str(), KRN_OPEN_BINARY, KRN_PERM_READ);
    probe.Info = &fileInfo;
    probe.PageNumber = 2;
    probe.Options = &options;
    const Measured probed = measure(info, {arg(&probe)});
    krnCloseFile(probe.FileHandle);
    EXPECT_EQ(probed.popped, 0u) << "fltInfo";
    EXPECT_EQ(int32_t(probed.result), RESULT_SUCCESS);
    EXPECT_EQ(fileInfo.TotalPages, 2u);

    host::HostBitmap loaded(24);
    FilterLoadRequest request{};
    request.FileName = path.c_str();
    request.Bitmap = loaded.handle();
    request.ReceiveRow = wrapReceiveRow;
    request.PageNumber = 2;
    request.ReadBufferSize = 64;
    const Measured m = measure(load, {arg(&request)});
    EXPECT_EQ(m.popped, 0u) << "fltLoad";
    ASSERT_EQ(int32_t(m.result), RESULT_SUCCESS);
    EXPECT_EQ(std::memcmp(loaded.row(kHeight - 1), picture.row(kHeight - 1), size_t(kWidth) * 3),
              0);

    FilterDeleteRequest deletion{path.c_str(), 1};
    const Measured d = measure(remove, {arg(&deletion)});
    EXPECT_EQ(d.popped, 0u) << "fltDeletePage";
    EXPECT_EQ(int32_t(d.result), RESULT_SUCCESS);

    const struct {
        const char* name;
        const Observed& seen;
        uint32_t calls;
    } callbacks[] = {
        {"ReceiveRow", receiveRow, kHeight}, {"PrepareConversion", prepare, 2},
        {"FetchRow", fetch, 2 * kHeight},    {"ReleaseConversion", release, 2},
        {"QueryFileExists", exists, 2},
    };
    for (const auto& c : callbacks) {
        EXPECT_EQ(c.seen.calls, c.calls) << c.name;
        EXPECT_EQ(c.seen.popped, 0u) << c.name;
        EXPECT_FALSE(c.seen.slotMoved) << c.name << ": the module's stack moved between calls";
    }
}

TEST(CallingConvention, DllMain) {
#if defined(_WIN32)
    HMODULE module = GetModuleHandleA("QXPCX10N.dll");
    ASSERT_NE(module, nullptr);
    const void* dllMain = entryPoint(1, kDllMain);
#else
    const void* dllMain = kDllMain;
#endif
    for (uint32_t reason : {0u, 1u, 2u, 3u}) {
        const Measured m = measure(dllMain, {0, reason, 0});
        EXPECT_EQ(m.popped, kDllMainPops) << "reason " << reason;
        EXPECT_EQ(m.result, 1u);
    }
}

// The ten kernel services of the stand-in kernel, as the module calls them.
TEST(CallingConvention, KernelServicesPopNothing) {
    uint8_t buffer[4] = {};
    const PaletteEntry entries[2] = {};
    BitmapHandle bitmap{};
    const Measured block = measure(code(krnAllocMemory), {16});
    ASSERT_NE(block.result, 0u);
    const Measured palette = measure(code(krnCreatePalette), {arg(entries), 2});
    const struct {
        const char* name;
        Measured m;
    } services[] = {
        {"krnOpenFile", measure(code(krnOpenFile), {0, KRN_OPEN_BINARY, KRN_PERM_READ})},
        {"krnCloseFile", measure(code(krnCloseFile), {uint32_t(-1)})},
        {"krnReadFile", measure(code(krnReadFile), {uint32_t(-1), arg(buffer), 4})},
        {"krnWriteFile", measure(code(krnWriteFile), {uint32_t(-1), arg(buffer), 4})},
        {"krnSeekFile", measure(code(krnSeekFile), {uint32_t(-1), 0, KRN_SEEK_END})},
        {"krnAllocMemory", block},
        {"krnFreeMemory", measure(code(krnFreeMemory), {block.result})},
        {"krnAllocBitmap", measure(code(krnAllocBitmap), {arg(&bitmap), 3, 2, 8})},
        {"krnFreeBitmap", measure(code(krnFreeBitmap), {arg(&bitmap)})},
        {"krnCreatePalette", palette},
    };
    for (const auto& s : services) EXPECT_EQ(s.m.popped, 0u) << s.name;
    EXPECT_EQ(int32_t(services[0].m.result), -1) << "no name, no file";
    EXPECT_EQ(bitmap.Storage, nullptr) << "freed again";
    EXPECT_EQ(bitmap.BytesPerLine, 4);
    krnDestroyPalette(palette.result);
}

}  // namespace

#endif  // __i386__
