// windows_main.h - what the Windows test programs' main knows of the
// process's threads (windows_main.cpp).
#pragma once

namespace qxtest {

// The threads of this process, other than the calling one, that the loader
// has not yet given their thread-attach notification (still starting); -1
// when the system cannot list the threads.
int threadsStarting();

// Waits until no thread of the process is still starting, for at most about
// ten seconds (a thread that never starts is not the program's to wait for);
// whether none was left.
bool waitForStartingThreads();

}  // namespace qxtest
