// The client link to the control system: one thread that waits until the
// link is switched on, connects, runs the receive passes and reconnects when
// the link is lost or a setting it depends on changes.
#include "link/ClientLink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "base/Log.h"
#include "link/LnpAppBridge.h"
#include "link/LnpMessage.h"
#include "link/LnpPort.h"
#include "link/LnpRecv.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"

namespace {
// The settings a connection was made with.
struct ClientSnapshot {
    std::string address, room, user, password;
    int port = 0, tlsPort = 0, ipid = 0, tls = 0, verify = 0;

    static ClientSnapshot Take()
    {
        ClientSnapshot s;
        auto lk = LnpSettingsLock();  // one consistent set
        s.address = LnpControlSysAddress();
        s.room = OEM_Current_RoomID();
        s.user = LnpDevUser();
        s.password = LnpDevPassword();
        s.port = OEM_Current_LNPPort();
        s.tlsPort = OEM_ControlSys_SecurePort();
        s.ipid = OEM_Current_IPID();
        s.tls = OEM_ControlSys_SSLOn();
        s.verify = OEM_ControlSys_VerifyPeer();
        return s;
    }
    bool operator==(const ClientSnapshot& o) const
    {
        return address == o.address && room == o.room && user == o.user && password == o.password &&
               port == o.port && tlsPort == o.tlsPort && ipid == o.ipid && tls == o.tls && verify == o.verify;
    }
};

// The device never connects to a loopback address or to itself.
bool UnusableAddress(const std::string& addr)
{
    if (addr.find("127.0.0.") != std::string::npos)
        return true;
    const std::string own = DeviceTextOf(DeviceText::BrLanAddress);
    return !own.empty() && addr == own;
}

// Waits ms in steps, ending early when the service stops.
void Wait(int ms)
{
    while (ms > 0 && !g_bExit) {
        const int step = ms < 100 ? ms : 100;
        oem_sleep_ms(step);
        ms -= step;
    }
}

void EndConnection(ACTIVE_SOCKET_DESC* d, bool sendFarewell, bool online)
{
    static const unsigned char kFarewell[6] = {eDISCONNECT, 0x00, 0x03, 0x00, 0x00, 0x02};
    if (sendFarewell && d->Socket >= 0)
        OEM_SendToHost(eHOST_CONTROLSYS, d, kFarewell, sizeof(kFarewell));
    OEM_Free_ConnectedHost_DataStruct(eHOST_CONTROLSYS, d);
    if (online)
        LumaroCallback(d, nullptr, -3);
}
}  // namespace

int lnp_check_controlsys_address()
{
    const std::string addr = LnpControlSysAddress();
    struct in_addr a = {};
    if (inet_pton(AF_INET, addr.c_str(), &a) != 1) {
        // Not a dotted IPv4 address: nothing to connect to.
        controlSysIpNetLong = 0xFFFFFFFFu;
        LnpLogError("Control system address is not an IPv4 address: %s\n", addr.c_str());
        return 0;
    }
    controlSysIpNetLong = a.s_addr;
    return (a.s_addr != 0 && a.s_addr != 0xFFFFFFFFu) ? 1 : 0;
}

int lnp_check_room_id()
{
    const std::string room = OEM_Current_RoomID();
    if (room.empty() || room.size() > LNP_ROOM_ID_MAX)
        return 0;
    for (char c : room)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')))
            return 0;
    return 1;
}

int Lumaro_GetConnectToHost_Request(int hostType, ACTIVE_SOCKET_DESC* desc, int sock, int useTls)
{
    if (hostType != eHOST_CONTROLSYS || !desc)
        return -1;
    if (g_bClientLinkDropped)
        Wait(g_lnpTimings.droppedLinkWaitMs);
    const int c = OEM_ConnectToControlSys_Handler(eHOST_CONTROLSYS, desc, sock);
    LnpLog("OEM_ConnectToControlSys_Handler: socket ->%d\r\n", sock);
    if (c != 0) {
        Wait(g_lnpTimings.connectFailWaitMs);
        LnpLogError("Error: Connect to Control Sys Server request failed\r\n");
        return c == -2 ? -2 : -1;  // -2: the socket is closed already
    }
    const int ipid = OEM_Current_IPID();
    {
        // The tick counts the descriptor's timers down under this lock: a
        // count of the last connection must not run on into this one.
        const ControlSysAppHold hold;
        ssl_st* ssl = desc->pSSL;
        lnp_reset_client_desc(desc);
        desc->pSSL = ssl;
        desc->Socket = sock;
        desc->ClientRole = 1;
        desc->InUse = 1;
        desc->DevType = LNP_DEVTYPE_CONTROLSYS;
        desc->LocalIPID = ipid;
    }
    int result = 0;
    if (!useTls) {
        desc->SSLOn = 0;
        desc->pSSL = nullptr;
        LnpLog("Lumaro_GetConnectToHost_Request: SSL disabled\r\n");
    } else if (desc->pSSL) {
        desc->SSLOn = 1;
        LnpLog("Lumaro_GetConnectToHost_Request: SSL enabled/SSL object created\r\n");
    } else {
        LnpLogError("Error - Lumaro_GetConnectToHost_Request: SSL enabled/SSL object is null\r\n");
        result = -1;
    }
    if (lnp_check_room_id()) {
        desc->RoomMode = 1;
        LnpLog("Connnect to a KX7 with RoomID: %s\r\n", OEM_Current_RoomID());
    }
    if (!lnp_if_timer_started()) {
        LnpLogError("Error: Lumaro LNP Application timer is not started yet.\r\n");
        return -1;
    }
    return result;
}

void* ClientServiceThread(void*)
{
    pthread_setname_np(pthread_self(), "lnp-client");
    ACTIVE_SOCKET_DESC* d = &ClientSocketDesc;
    while (!g_bExit) {
        if (!g_bLumaroEnable) {
            Wait(g_lnpTimings.clientRetryMs);
            continue;
        }
        const ClientSnapshot snap = ClientSnapshot::Take();
        if (UnusableAddress(snap.address)) {
            Wait(g_lnpTimings.clientRetryMs);
            continue;
        }
        if (!lnp_check_controlsys_address()) {
            Wait(g_lnpTimings.clientBadAddressMs);
            continue;
        }
        const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock < 0) {
            LnpLogError("connect socket() failed with error %s\n", strerror(errno));
            Wait(g_lnpTimings.clientRetryMs);
            continue;
        }
        unsigned gen = 0;
        {
            const ControlSysAppHold hold;
            example_Create_HostDataStruct(eHOST_CONTROLSYS, sock, &gen);
            d->pfLock = oem_mutex_lock_controlsys_app;
            d->pfUnlock = oem_mutex_unlock_controlsys_app;
        }
        // This thread reads the socket and closes it: the tick's timers and
        // the protocol's give-up on other threads only end the connection.
        LnpConnectionReader reader(d, sock, gen);
        const int c = Lumaro_GetConnectToHost_Request(eHOST_CONTROLSYS, d, sock, snap.tls);
        if (c != 0) {
            LnpLogError("No LNP Acitive socket descriptor available and connection is closed\n");
            if (c == -2) {
                d->Socket = -1;  // the connect closed it
                reader.Closed();
            } else {
                d->Socket = sock;
            }
            OEM_Free_ConnectedHost_DataStruct(eHOST_CONTROLSYS, d);
            continue;
        }
        LnpLog("Client code successfully launched\n");
        LnpLinkCounters counters;
        bool online = false;
        bool farewell = true;
        if (UnusableAddress(LnpControlSysAddress())) {
            Wait(g_lnpTimings.clientRetryMs);
        } else {
            while (!g_bExit && g_bLumaroEnable && ClientSnapshot::Take() == snap) {
                const bool tls = snap.tls != 0;
                const int left =
                    LnpWaitForData(d, sock, tls ? g_lnpTimings.clientTlsPassMs : g_lnpTimings.clientPlainPassMs);
                if (d->Socket < 0)
                    break;  // the protocol gave the link up
                const int r = RecvAndPreDeal(sock, d, counters, eHOST_CONTROLSYS, tls ? 0 : 1, online);
                if (r == 0) {
                    LnpRestOfPass(d, sock, left);
                    continue;
                }
                if (r < 0) {
                    if (tls) {
                        LnpLogError("Remote socket closed\n");
                        farewell = false;
                    }
                    break;
                }
                // Online: the first update request the control system sent
                // on this link, wherever it fell among what this pass read.
                if (Lumaro_ProcLNP_ClientMsg(d) && !online) {
                    online = true;
                    LumaroCallback(d, nullptr, -1);
                }
            }
        }
        EndConnection(d, farewell, online);
    }
    return nullptr;
}
