// The test programs' main waits for threads still starting before the
// process ends; this checks what it counts as starting.
#include <windows.h>

#include <gtest/gtest.h>

#include "tests/support/windows_main.h"

namespace {

struct Gate {
    HANDLE ran = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE leave = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ~Gate() {
        CloseHandle(ran);
        CloseHandle(leave);
    }
};

DWORD WINAPI holdUntilLeft(void* gate) {
    Gate& g = *static_cast<Gate*>(gate);
    SetEvent(g.ran);
    WaitForSingleObject(g.leave, INFINITE);
    return 0;
}

}  // namespace

TEST(Threads, StartingUntilTheLoaderAttachedThem) {
    ASSERT_TRUE(qxtest::waitForStartingThreads()) << "threads of GoogleTest's own left starting";
    Gate gate;
    ASSERT_TRUE(gate.ran && gate.leave);
    HANDLE thread = CreateThread(nullptr, 0, holdUntilLeft, &gate, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(qxtest::threadsStarting(), 1) << "a thread created suspended has not started";
    ResumeThread(thread);
    EXPECT_EQ(WaitForSingleObject(gate.ran, 10000), WAIT_OBJECT_0);
    // Running (and still alive): started, so nothing is left to wait for.
    EXPECT_TRUE(qxtest::waitForStartingThreads());
    EXPECT_EQ(qxtest::threadsStarting(), 0);
    SetEvent(gate.leave);
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    CloseHandle(thread);
    // Ended threads leave no trace: another one counts as starting again.
    thread = CreateThread(nullptr, 0, holdUntilLeft, &gate, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(qxtest::threadsStarting(), 1);
    ResumeThread(thread);
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    CloseHandle(thread);
}
