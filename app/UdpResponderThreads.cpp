// The socket loops of the UDP responders on ports 5320 and 4352, and what
// they read and change in CProject. What to answer is decided by
// HandleResponderDatagram (UdpResponders.cpp).
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/AppServices.h"
#include "app/Project.h"
#include "app/UdpResponderThreads.h"
#include "app/UdpResponders.h"
#include "base/Globals.h"
#include "base/Log.h"
#include "base/MyString.h"
#include "base/SockUtil.h"

namespace {

const int kBindRetryMs = 1000;
const int kAfterDatagramMs = 100;  // at most ten datagrams a second per responder
const int kReceiveWaitSeconds = 2;

std::string Text(const CMyString& s) { return s.GetString() ? s.GetString() : ""; }

// ---------------------------------------------------------------- CProject

void ProjectWhoAmIFacts(WhoAmIFacts* f)
{
    CProject& p = *g_pProject;
    f->standby = p.m_bDisplayStandby != 0;
    f->displayModel = Text(p.GetText(&CProject::m_strDispModel));
    CMyString value;
    if (f->displayModel.empty() && ShellGetOutput("uci get system.@system[0].modelname", value))
        f->modelName = Text(value);
    value = "";
    if (GetBrLanField("addr:", value))
        f->ip = Text(value);
    value = "";
    if (GetBrLanField("Mask:", value))
        f->mask = Text(value);
    f->macHex = Text(p.m_strMacHex);
}

std::string ProjectBrLanMac()
{
    CMyString mac;
    return GetBrLanField("HWaddr ", mac) ? Text(mac) : std::string();
}

int ProjectIpid() { return g_pProject->m_nMyIP_ID; }

void ProjectSetIpid(int ipid)
{
    g_pProject->m_nMyIP_ID = ipid;
    g_pProject->m_dllLnp.ChangeIPID(ipid);
}

std::string ProjectHostName() { return Text(g_pProject->GetText(&CProject::m_strMyHostName)); }

void ProjectSetHostName(const std::string& name) { g_pProject->SetText(&CProject::m_strMyHostName, name.c_str()); }

std::string ProjectFirmwareName() { return Text(g_pProject->GetText(&CProject::m_strMyFirmwareName)); }

const UdpResponderApp kProjectApp = {
    ProjectWhoAmIFacts, ProjectBrLanMac,    ProjectIpid,         ProjectSetIpid,
    ProjectHostName,    ProjectSetHostName, ProjectFirmwareName,
};

// ---------------------------------------------------------------- sockets

sockaddr_in Address(uint32_t ip, int port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(uint16_t(port));
    return a;
}

// A UDP socket allowed to broadcast, or -1.
int BroadcastSocket()
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (s >= 0 && setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// The responder's socket bound to every local address at port, reporting
// the address each datagram reached; -1 when it cannot be had.
int OpenResponderSocket(int port)
{
    const int s = BroadcastSocket();
    if (s < 0)
        return -1;
    const int on = 1;
    const sockaddr_in local = Address(INADDR_ANY, port);
    if (setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
        bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Binds, trying again once a second while the port is taken; -1 when the
// process stops first.
int BindResponder(int port)
{
    for (;;) {
        if (g_bQuit)
            return -1;
        const int s = OpenResponderSocket(port);
        if (s >= 0)
            return s;
        LnpLogError("udp bind port %d failed (%s), trying again in %d ms\n", port, strerror(errno), kBindRetryMs);
        SleepMs(kBindRetryMs);
    }
}

// One datagram of at most UDP_RESPONDER_BUFFER - 1 bytes into buf (left
// NUL-terminated); its length, or -1.
int ReceiveDatagram(int sock, uint8_t* buf, UdpDatagramIn* in)
{
    sockaddr_in from = {};
    iovec iov = {buf, UDP_RESPONDER_BUFFER - 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg = {};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(sock, &msg, 0);
    if (n < 0)
        return -1;
    *in = UdpDatagramIn{buf, int(n), ntohl(from.sin_addr.s_addr), ntohs(from.sin_port), 0};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof info);
            in->localIp = ntohl(info.ipi_spec_dst.s_addr);
        }
    }
    return int(n);
}

ssize_t SendTo(int sock, const UdpAnswer& a)
{
    const sockaddr_in to = Address(a.ip, a.port);
    return sendto(sock, a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to);
}

void Send(int responderSock, const UdpAnswer& a)
{
    if (a.broadcast) {
        const int s = BroadcastSocket();
        if (s >= 0) {
            SendTo(s, a);
            close(s);
        }
        return;
    }
    const ssize_t sent = SendTo(responderSock, a);
    if (a.kind != UdpAnswer::kWhoAmI)
        return;
    if (sent == ssize_t(a.bytes.size()))
        LnpLog("reply success");
    else
        LnpLog("[error]sendto(%ld)\n", long(sent));
}

}  // namespace

const UdpResponderApp& ProjectResponderApp() { return kProjectApp; }

namespace {
// Answers datagrams on sock until g_bQuit is set (true) or a wait fails (false).
bool ServeResponder(int sock, int port, const UdpResponderApp& app, ResponderWait wait)
{
    uint8_t buf[UDP_RESPONDER_BUFFER];
    while (!g_bQuit) {
        memset(buf, 0, sizeof buf);
        const int ready = wait(sock, kReceiveWaitSeconds, 0);
        if (ready < 0) {
            LnpLogError("udp port %d: wait failed (%s), binding again in %d ms\n", port, strerror(errno),
                        kBindRetryMs);
            return false;
        }
        if (ready == 0)
            continue;
        UdpDatagramIn in;
        if (ReceiveDatagram(sock, buf, &in) < 0)
            continue;
        for (const UdpAnswer& a : HandleResponderDatagram(port, in, app))
            Send(sock, a);
        SleepMs(kAfterDatagramMs);
    }
    return true;
}
}  // namespace

void RunUdpResponder(int port, const UdpResponderApp& app, ResponderWait wait)
{
    if (!wait)
        wait = SocketCanRead;
    // A responder ends only with the process: a failure costs a pause.
    for (;;) {
        const int sock = BindResponder(port);
        if (sock < 0)
            return;
        LnpLog("udp bind port:%d\n", port);
        const bool quit = ServeResponder(sock, port, app, wait);
        close(sock);
        if (quit)
            return;
        SleepMs(kBindRetryMs);
    }
}

void* Udp5320ResponderThread(void*)
{
    LnpLog("Beging Udp bind port\n");
    RunUdpResponder(UDP_WHOAMI_PORT, kProjectApp);
    return nullptr;
}

void* Udp4352ResponderThread(void*)
{
    LnpLog("Beging Udp bind port 4352\n");
    RunUdpResponder(UDP_PJLINK_PORT, kProjectApp);
    return nullptr;
}
