#include "base/Log.h"

#include <cstdarg>
#include <cstdio>
#include <sys/stat.h>

#include "base/DeviceRoot.h"

bool FlagFileExists(const char* flagPath)
{
    struct stat st;
    return stat(DevicePath(flagPath).c_str(), &st) == 0;
}

void LogIfFlag(const char* flagPath, const char* fmt, ...)
{
    if (!FlagFileExists(flagPath))
        return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}
