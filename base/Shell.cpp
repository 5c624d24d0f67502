#include "base/Shell.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/DeviceRoot.h"
#include "base/Log.h"

extern char** environ;

namespace {
std::mutex g_hookLock;
ShellHook g_hook;

// Runs /bin/sh -c command with descriptors 0-2 alone and the signal mask
// shellMask, and waits for it: its wait status, or -1 when it could not be
// run or waited for.
int SpawnAndWait(const std::string& command, const sigset_t& shellMask)
{
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command.c_str()),
                    nullptr};
    const bool spawned = posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
                         posix_spawnattr_setsigmask(&attr, &shellMask) == 0 &&
                         posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK) == 0 &&
                         posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ) == 0;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (!spawned)
        return -1;
    int status = 0;
    pid_t done;
    do {
        done = waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    return done == pid ? status : -1;
}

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
    // As system() runs it (/bin/sh -c, the caller's signal mask and
    // environment), but the shell gets descriptors 0-2 alone: every other
    // one, close-on-exec or not (the libraries' own sockets are not), is
    // closed in the child before the shell starts, so no command, nor what
    // it leaves running, holds a port, link or file of the daemon's.
    // As system() does, SIGCHLD stays blocked in this thread from before the
    // spawn until the shell has been waited for, so a SIGCHLD handler of the
    // process that reaps its children (waitpid(-1, ...)) cannot take the
    // shell's status first; the shell starts with the mask the caller had.
    sigset_t chld;
    sigset_t callerMask;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    if (pthread_sigmask(SIG_BLOCK, &chld, &callerMask) != 0)
        return -1;
    const int status = SpawnAndWait(command, callerMask);
    pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
    if (status < 0 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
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
