#include "base/Shell.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/DeviceRoot.h"
#include "base/Log.h"

namespace {
std::mutex g_hookLock;
ShellHook g_hook;

bool IsPlainShellWord(const std::string& s)
{
    if (s.empty() || s[0] == '-')
        return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' ||
                  c == '@' || c == '%';
        if (!ok)
            return false;
    }
    return true;
}
}  // namespace

std::string ShellQuote(const std::string& value)
{
    std::string out = "'";
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

std::string ShellWord(const std::string& value)
{
    return IsPlainShellWord(value) ? value : ShellQuote(value);
}

std::string ShellPath(const std::string& absPath)
{
    return ShellWord(DevicePath(absPath));
}

void SetShellHook(ShellHook hook)
{
    std::lock_guard<std::mutex> g(g_hookLock);
    g_hook = std::move(hook);
}

int RunShell(const std::string& command)
{
    ShellHook hook;
    {
        std::lock_guard<std::mutex> g(g_hookLock);
        hook = g_hook;
    }
    if (hook)
        return hook(command);
    int rc = std::system(command.c_str());
    if (rc == -1)
        return -1;
    if (WIFEXITED(rc))
        return WEXITSTATUS(rc);
    return -1;
}

bool PrepareResultFile(const std::string& absPath)
{
    const std::string path = DevicePath(absPath);
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(path.c_str(), flags, 0600);
    if (fd < 0 && errno == ELOOP && unlink(path.c_str()) == 0)
        fd = open(path.c_str(), flags, 0600);
    if (fd < 0) {
        LnpLogError("cannot prepare result file %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    const bool ownerOnly = fchmod(fd, 0600) == 0;
    if (!ownerOnly)
        LnpLogError("cannot make %s owner-only: %s\n", path.c_str(), strerror(errno));
    close(fd);
    return ownerOnly;
}
