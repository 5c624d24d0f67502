#include "app/SettingsChannel.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "app/SettingsChannelMessage.h"
#include "base/Globals.h"
#include "base/Log.h"
#include "base/SockUtil.h"

namespace {
int g_settingsListenFd = -1;
constexpr int kSettingsWaitMs = 2000;   // accept and read waits
constexpr int kSettingsBacklog = 16;     // holds every section sent at start
constexpr int kSettingsRetryMs = 100;    // bind, or a socket that could not be had

// 1 readable, 0 time-out, -1 error; an interrupted wait goes on.
int WaitReadable(int fd, int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    for (;;) {
        int r = poll(&p, 1, ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        return r > 0 ? 1 : 0;
    }
}

void CloseClient(int fd)
{
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

// Which mode was applied when: a sequence number per applied message.
struct AppliedHistory {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t seq = 0;
    std::map<std::string, uint64_t> last;  // mode -> seq of its latest apply
};
AppliedHistory& History()
{
    static AppliedHistory h;
    return h;
}

bool AllAppliedSince(const AppliedHistory& h, uint64_t mark, const char* const* modes, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        auto it = h.last.find(modes[i]);
        if (it == h.last.end() || it->second <= mark)
            return false;
    }
    return true;
}
}  // namespace

void NoteSettingsApplied(const std::string& mode)
{
    AppliedHistory& h = History();
    {
        std::lock_guard<std::mutex> g(h.lock);
        h.last[mode] = ++h.seq;
    }
    h.changed.notify_all();
}

uint64_t SettingsAppliedMark()
{
    AppliedHistory& h = History();
    std::lock_guard<std::mutex> g(h.lock);
    return h.seq;
}

bool WaitSettingsApplied(uint64_t mark, const char* const* modes, size_t count, int timeoutMs)
{
    AppliedHistory& h = History();
    std::unique_lock<std::mutex> g(h.lock);
    return h.changed.wait_for(g, std::chrono::milliseconds(timeoutMs),
                              [&] { return AllAppliedSince(h, mark, modes, count); });
}

int SettingsListen()
{
    if (g_settingsListenFd >= 0)
        return g_settingsListenFd;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(kSettingsPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (g_bQuit) {
            close(fd);
            return -1;
        }
        SleepMs(kSettingsRetryMs);
    }
    LnpLog("Bind OK, Accepting connections ... \n ");
    if (listen(fd, kSettingsBacklog) != 0) {
        close(fd);
        return -1;
    }
    g_settingsListenFd = fd;
    return fd;
}

void SettingsUnlisten()
{
    if (g_settingsListenFd >= 0)
        close(g_settingsListenFd);
    g_settingsListenFd = -1;
}

void ServeSettingsClient(int fd, const SettingsSink& sink)
{
    SettingsReader reader;
    char buf[1024];
    while (!g_bQuit) {
        int w = WaitReadable(fd, kSettingsWaitMs);
        if (w == 0) {   // a quiet client: what it sent so far is its message
            reader.Deliver(sink);
            continue;
        }
        ssize_t n = w < 0 ? -1 : recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        reader.Add(buf, static_cast<size_t>(n), sink);
    }
    reader.Deliver(sink);
    CloseClient(fd);
}

void SettingsServer(int)
{
    while (!g_bQuit) {
        int lfd = SettingsListen();
        if (lfd < 0) {
            // No socket now (out of descriptors, say): the channel is the
            // process's main loop, so it waits and tries again.
            if (!g_bQuit) {
                LnpLogError("settings channel: no listening socket (%s), trying again in %d ms\n",
                            strerror(errno), kSettingsRetryMs);
                SleepMs(kSettingsRetryMs);
            }
            continue;
        }
        while (!g_bQuit) {
            int w = WaitReadable(lfd, kSettingsWaitMs);
            if (w < 0)
                break;
            if (w == 0) {
                SleepMs(10);
                continue;
            }
            int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                const int err = errno;
                LnpLogError("settings channel: accept failed (%s)\n", strerror(err));
                PauseAfterFailedAccept(err);
                continue;
            }
            ServeSettingsClient(c, [](const char* m, size_t n) { ApplySettings(m, n); });
        }
        SettingsUnlisten();
    }
}
