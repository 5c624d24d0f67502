// The number of threads of this process, from /proc/self/task; -1 when it
// cannot be read. Tests compare it before and after a library's life to see
// every thread joined.
#pragma once
#include <dirent.h>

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
