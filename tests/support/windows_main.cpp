// windows_main.cpp - the main of the Windows test programs: GoogleTest's,
// and before the process ends, a wait until every other thread of the process
// has finished starting.
//
// GoogleTest on Windows starts a watcher thread for each thread that first
// uses one of its thread-local values (an assertion, a SCOPED_TRACE), so a
// short test may end its process a moment after a thread was created. Under
// wine 8, a process that ends while one of its threads is still in the
// emulator's start-up handshake can die of SIGSEGV inside the emulator's own
// signal handling, after the test has passed (a ten-line program that starts
// a thread and returns from main shows it). A thread has finished starting
// once the loader has given it the thread-attach notification, which reaches
// this program's TLS callback below.
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "tests/support/windows_main.h"

namespace {

// The threads that have had their thread-attach notification and not yet
// their thread-detach one. A fixed table: the callback runs under the
// loader's lock, where nothing should be allocated.
constexpr int kMaxThreads = 4096;
SRWLOCK startedLock = SRWLOCK_INIT;
DWORD started[kMaxThreads];
int startedCount = 0;

void markStarted(DWORD id, bool running) {
    AcquireSRWLockExclusive(&startedLock);
    for (int i = 0; i < startedCount; ++i)
        if (started[i] == id) {
            // Thread ids are reused: an ended thread leaves the table.
            if (!running) started[i] = started[--startedCount];
            ReleaseSRWLockExclusive(&startedLock);
            return;
        }
    if (running && startedCount < kMaxThreads) started[startedCount++] = id;
    ReleaseSRWLockExclusive(&startedLock);
}

bool hasStarted(DWORD id) {
    AcquireSRWLockShared(&startedLock);
    bool found = false;
    for (int i = 0; i < startedCount && !found; ++i) found = started[i] == id;
    ReleaseSRWLockShared(&startedLock);
    return found;
}

void NTAPI onThreadEvent(PVOID /*module*/, DWORD reason, PVOID /*reserved*/) {
    if (reason == DLL_THREAD_ATTACH) markStarted(GetCurrentThreadId(), true);
    if (reason == DLL_THREAD_DETACH) markStarted(GetCurrentThreadId(), false);
}

}  // namespace

int qxtest::threadsStarting() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    const DWORD process = GetCurrentProcessId(), self = GetCurrentThreadId();
    int starting = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == process && entry.th32ThreadID != self &&
            !hasStarted(entry.th32ThreadID))
            ++starting;
    CloseHandle(snapshot);
    return starting;
}

bool qxtest::waitForStartingThreads() {
    for (int i = 0; i < 1000; ++i) {
        const int starting = threadsStarting();
        if (starting <= 0) return starting == 0;
        Sleep(10);
    }
    return false;
}

// The loader calls the callbacks of the .CRT$XL* sections (the C runtime's
// TLS directory) for every thread's attach and detach.
extern "C" __attribute__((section(".CRT$XLQ"), used))
const PIMAGE_TLS_CALLBACK qxpcxThreadEventCallback = onThreadEvent;

int main(int argc, char** argv) {
    std::printf("Running main() from %s\n", __FILE__);
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    qxtest::waitForStartingThreads();
    return result;
}
