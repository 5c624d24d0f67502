// The number of threads of this process, from /proc/self/task; -1 when it
// cannot be read. Tests compare it before and after a library's life to see
// every thread joined.
#pragma once
#include <dirent.h>
#include <cstdlib>

#include "tests/support/WaitUntil.h"

inline int ThreadCount()
{
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr)
        return -1;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

// The thread count right after a library's threads were joined, to compare
// with `expected`. Natively a joined thread is gone from /proc when
// pthread_join returns. Under user-mode emulation (a cross build's tests,
// $BRIDGED_DEVICE_EMULATOR set) the emulator wakes the joiner before its own
// host thread ends, so the count may still hold it for a moment: there it is
// read again until it is `expected` or a bounded wait has passed.
inline int ThreadCountAfterJoins(int expected)
{
    const char* emulated = std::getenv("BRIDGED_DEVICE_EMULATOR");
    if (emulated && *emulated)
        WaitUntil([&] { return ThreadCount() == expected; }, 1000);
    return ThreadCount();
}
