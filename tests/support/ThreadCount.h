// The number of threads of this process, from /proc/self/task; -1 when it
// cannot be read. Tests compare it before and after a library's life to see
// every thread joined.
//
// A thread already in the system's exit path (PF_EXITING) is not counted: it
// runs no code of the process any more, yet stays listed for a moment after
// its joiner woke, as the system wakes the joiner (clearing the thread's id)
// before it has closed the thread's descriptors and taken it off the list.
// Counted, it would make a just-joined thread look alive, in the count
// before a library starts as after it stopped.
#pragma once
#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/WaitUntil.h"

// Whether the thread whose stat file (/proc/self/task/<tid>/stat) f is open
// on runs: listed and not ending.
inline bool ThreadStatSaysRunning(FILE* f)
{
    char text[1024];
    const size_t n = fread(text, 1, sizeof text - 1, f);
    text[n] = '\0';
    // "tid (name) state ppid pgrp session tty tpgid flags ...": the name may
    // hold blanks and parentheses, so the fields are counted from its end.
    // A thread the system takes off the list between the open and the read
    // reads as nothing (the read fails): gone, as one whose open failed.
    const char* field = strrchr(text, ')');
    if (field == nullptr)
        return false;
    unsigned long flags = 0;
    if (sscanf(field + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) != 1)
        return true;
    const unsigned long kExiting = 0x4;  // PF_EXITING
    return (flags & kExiting) == 0;
}

// Whether the task tid of this process is listed and not ending.
inline bool ThreadStillRuns(const char* tid)
{
    const std::string path = std::string("/proc/self/task/") + tid + "/stat";
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return false;  // gone since the directory was read
    const bool runs = ThreadStatSaysRunning(f);
    fclose(f);
    return runs;
}

inline int ThreadCount()
{
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr)
        return -1;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.' && ThreadStillRuns(e->d_name))
            ++n;
    closedir(d);
    return n;
}

// The names of this process's running threads, blank-separated: what a
// failed count shows.
inline std::string ThreadNames()
{
    std::string names;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr)
        return names;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || !ThreadStillRuns(e->d_name))
            continue;
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
        if (FILE* f = fopen(path.c_str(), "re")) {
            char name[64] = "";
            if (fgets(name, sizeof name, f) != nullptr) {
                name[strcspn(name, "\n")] = '\0';
                names += names.empty() ? "" : " ";
                names += name;
            }
            fclose(f);
        }
    }
    closedir(d);
    return names;
}

// The thread count right after a library's threads were joined, to compare
// with `expected`. Natively a joined thread has left the count (see above)
// when pthread_join returns. Under user-mode emulation (a cross build's
// tests, $BRIDGED_DEVICE_EMULATOR set) the emulator wakes the joiner before
// its own host thread ends, so the count may still hold it for a moment:
// there it is read again until it is `expected` or a bounded wait has passed.
inline int ThreadCountAfterJoins(int expected)
{
    const char* emulated = std::getenv("BRIDGED_DEVICE_EMULATOR");
    if (emulated && *emulated)
        WaitUntil([&] { return ThreadCount() == expected; }, 1000);
    return ThreadCount();
}

// The count to compare with once a test's threads are joined, read at its
// start. A sanitizer's runtime starts a thread of its own with the first
// thread the process makes: one is made and joined first, so that the
// runtime's thread is counted from the start, and (under emulation) the
// count waits for that joined thread to leave it.
inline int ThreadCountAtStart()
{
    const int prior = ThreadCount();
    std::thread([] {}).join();
    return ThreadCountAfterJoins(prior);
}
