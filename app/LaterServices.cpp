// The least of the services later work builds in full (see LaterServices.h).
#include "app/LaterServices.h"

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "app/AppServices.h"
#include "app/DisplayFrame.h"
#include "app/Project.h"
#include "base/Globals.h"
#include "base/Log.h"
#include "base/SockUtil.h"
#include "joins/StandbyReport.h"



std::atomic<int> g_bTcpServerListenRunning{0};
std::atomic<int> g_bPjlinkListenRunning{0};

namespace {
// Sleeps in steps of 100 ms while cond holds and g_bQuit is clear.
template <class F>
void IdleWhile(F cond)
{
    while (!g_bQuit && cond())
        SleepMs(100);
}

bool ServiceOn(int bit) { return g_pProject && (g_pProject->m_nServiceMask & bit); }

std::mutex g_pyraUrlLock;
std::string g_strPyraCloudUrl;
}  // namespace

// ---- listeners: run while their service is on, then end.
void* TcpServerListenThread(void*)
{
    IdleWhile([] { return ServiceOn(SVC_TCPSERVER); });
    g_bTcpServerListenRunning = 0;
    return nullptr;
}

void* PjlinkListenThread(void*)
{
    IdleWhile([] { return ServiceOn(SVC_PJLINK); });
    g_bPjlinkListenRunning = 0;
    return nullptr;
}

// ---- sessions
void IncomeClientSend(CIncomeClient& client, const unsigned char* data, int len)
{
    client.m_lockSend.Lock();
    if (client.m_nSocket >= 0)
        writeSK(client.m_nSocket, data, len);
    client.m_lockSend.Unlock();
}

void OutClientSendIfServiceEnabled(COutLintClient& client, const unsigned char* data, int len)
{
    if (client.m_bUdpMode) {
        if (!ServiceOn(SVC_AMX))
            return;
        client.m_lockSend.Lock();
        if (client.m_bReopen) {
            client.m_udp.Close(0, 0);
            client.m_bReopen = 0;
        }
        client.m_udp.Write(0, 0, reinterpret_cast<const char*>(data), len);
        client.m_lockSend.Unlock();
        return;
    }
    if (client.m_bLinkMode || !ServiceOn(SVC_TCPCLIENT))
        return;
    client.m_lockSend.Lock();
    if (client.m_nSocket < 0) {
        CMyString ip = g_pProject->GetText(&CProject::m_strServerIp);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(g_pProject->m_nServerPort));
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s >= 0 && inet_pton(AF_INET, ip.GetString() ? ip.GetString() : "", &a.sin_addr) == 1 &&
            connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            client.m_nSocket = s;
        } else if (s >= 0) {
            close(s);
        }
    }
    if (client.m_nSocket >= 0 && writeSK(client.m_nSocket, data, len) < 0) {
        CloseSocket(client.m_nSocket);
        client.m_nSocket = -1;
    }
    client.m_lockSend.Unlock();
}

void OutClientStart(COutLintClient&) {}

// ---- device-cloud connector
void SetPyraCloudUrl(const char* url)
{
    std::lock_guard<std::mutex> g(g_pyraUrlLock);
    g_strPyraCloudUrl = url ? url : "";
}

void PyraWorkQueueInit() {}

void* PyraThreadWork(void*)
{
    IdleWhile([] { return true; });
    return nullptr;
}
