#include "base/Shell.h"

#include <cstdlib>
#include <mutex>
#include <sys/wait.h>

#include "base/DeviceRoot.h"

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
