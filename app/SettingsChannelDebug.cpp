// Remote debug output: the "msg" section switches it, the link stack traces
// received data through DebugPrint.
#include <arpa/inet.h>
#include <cstdio>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "app/SettingsChannel.h"
#include "base/Log.h"
#include "base/MyString.h"

std::atomic<int> g_nDebugMsgFlags{0};
CMyString g_strDebugHost;  // read and replaced under g_debugHostLock

namespace {
std::mutex g_debugHostLock;
constexpr int kDebugRemotePort = 12345;
constexpr int kDebugLocalPort = 54321;

// One datagram to host:12345 from local port 54321; lost without a report
// when it cannot be sent.
void SendDebugDatagram(const std::string& host, const std::string& text)
{
    if (host.empty())
        return;
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        return;
    struct sockaddr_in to = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
    freeaddrinfo(res);
    to.sin_port = htons(kDebugRemotePort);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    struct sockaddr_in me = {};
    me.sin_family = AF_INET;
    me.sin_port = htons(kDebugLocalPort);
    if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0)
        sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
}
}  // namespace

void SetDebugHost(const char* host)
{
    std::lock_guard<std::mutex> g(g_debugHostLock);
    g_strDebugHost = host ? host : "";
}

void DebugPrint(const char* text, ...)
{
    if (!text)
        return;
    std::string t(text);
    for (char& c : t) {
        if (c == '%')
            c = '_';
    }
    int flags = g_nDebugMsgFlags;
    if (flags & 1) {
        fputs(t.c_str(), stdout);
        fflush(stdout);
    }
    if (flags & 2) {
        std::string host;
        {
            std::lock_guard<std::mutex> g(g_debugHostLock);
            host = g_strDebugHost.GetString() ? g_strDebugHost.GetString() : "";
        }
        SendDebugDatagram(host, t);
    }
}

int DebugMsgCallback(const char* text, int)
{
    if (text && FlagFileExists(LNP_DEBUG_FLAG)) {
        fputs(text, stdout);
        fflush(stdout);
    }
    return 0;
}
