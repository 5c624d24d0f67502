// Applying one settings message: each mode is one row saying which service
// bit it switches, whether the display hears about it, and what it sets.
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/AppServices.h"
#include "app/IncomeSessions.h"
#include "cloud/PyraService.h"
#include "app/Project.h"
#include "app/SettingsChannel.h"
#include "app/SettingsChannelMessage.h"
#include "app/Startup.h"
#include "base/Log.h"
#include "cloud/PyraTelemetry.h"

namespace {
CProject& P() { return *g_pProject; }

void SetBit(int bit, bool on)
{
    // One atomic step each: service threads read the mask meanwhile.
    if (on)
        P().m_nServiceMask.fetch_or(bit);
    else
        P().m_nServiceMask.fetch_and(~bit);
}

// A port key's value when it is 1-65535; otherwise the old value stays, with
// a log line (a TCP port of 99999 would be cut to 34463 and bound without a
// word). The link stack checks the ports handed to it the same way.
int Port(const char* mode, const char* key, int value, int old)
{
    if (value >= 1 && value <= 65535)
        return value;
    LnpLogError("settings [%s]: %s %d refused: out of range 1-65535, %d kept\n", mode, key, value, old);
    return old;
}

void TcpServer(const SettingsMessage& m, int, bool on)
{
    int port = m.Int("listenport");
    if (on) {
        P().m_nTcpServerPort = Port("tcpserver", "listenport", port, P().m_nTcpServerPort);
        StartListenerOnce(g_bTcpServerListenRunning, "TcpListen", TcpServerListenThread);
    }
}

void TcpClient(const SettingsMessage& m, int, bool on)
{
    int port = m.Int("serverport");
    std::string ip = m.Text("serverip");
    if (on) {
        P().m_nServerPort = Port("tcpclient", "serverport", port, P().m_nServerPort);
        P().SetText(&CProject::m_strServerIp, ip.c_str());
    }
}

void Pjlink(const SettingsMessage& m, int, bool on)
{
    int port = m.Int("ports");
    m.Text("ipr");  // read as always; it changes nothing
    if (on) {
        P().m_nPjlinkPort = Port("pjlink", "ports", port, P().m_nPjlinkPort);
        StartListenerOnce(g_bPjlinkListenRunning, "PjlinkListen", PjlinkListenThread);
    }
}

void Qeltra(const SettingsMessage& m, int enable, bool)
{
    int ports = m.Int("ports"), ipid = m.Int("ipid"), sport = m.Int("sport"), tls = m.Int("tls"),
        veri = m.Int("veri");
    std::string user = m.Text("usname"), pass = m.Text("passw");
    int status = m.Int("status");
    P().m_dllLnp.QeltraOnOff(enable, ports, ipid, sport, tls, veri, user.c_str(), pass.c_str(), status);
}

void Control(const SettingsMessage& m, int enable, bool on)
{
    int ports = m.Int("ports"), ipid = m.Int("ipid");
    std::string address = m.Text("address"), rid = m.Text("rid");
    int ussl = m.Int("ussl");
    std::string user = m.Text("usname"), pass = m.Text("passw");
    int veri = m.Int("veri"), sport = m.Int("sport"), status = m.Int("status");
    if (on) {
        P().m_nControlPort = Port("lumarocontrol", "ports", ports, P().m_nControlPort);
        P().SetText(&CProject::m_strControlAddress, address.c_str());
        P().m_aOutClient[1].m_nIPID = ipid;
    }
    P().m_nMyIP_ID = ipid;
    P().m_dllLnp.LumaroOnOff(enable, ports, ipid, ussl, veri, sport, rid.c_str(), address.c_str(),
                             user.c_str(), pass.c_str(), status);
}

void Skyq(const SettingsMessage& m, int enable, bool)
{
    std::string url = m.Text("url");
    int ports = m.Int("ports"), veri = m.Int("veri");
    P().m_dllLnp.SKYQOnOff(enable, ports, url.c_str(), veri);
}

void PyraCloud(const SettingsMessage& m, int, bool on)
{
    std::string url = m.Text("cloudurl");
    SetPyraCloudEnabled(on ? 1 : 0);
    SetPyraCloudUrl(url.c_str());
}

void AutoDiscovery(const SettingsMessage&, int, bool on)
{
    P().m_dllLnp.LumaroAutoDiscoveryOnOff(on ? 1 : 0);
}

void Hostname(const SettingsMessage&, int, bool on)
{
    if (on)
        P().m_comm.RaiseNotice(8);
}

// An unprivileged port for a UDP endpoint the settings leave to the device.
int RandomLocalPort()
{
    const int first = 1024, last = 65535;
    return first + rand() % (last - first + 1);
}

void Amx(const SettingsMessage& m, int, bool on)
{
    int remote = m.Int("ports1");
    std::string address = m.Text("address");
    std::string local = m.Text("ports2");
    if (!on)
        return;
    COutLintClient& c = P().m_aOutClient[2];
    c.m_lockSend.Lock();
    c.m_udp.m_strHost = address.c_str();
    c.m_udp.m_nRemotePort = Port("amx", "ports1", remote, c.m_udp.m_nRemotePort);
    c.m_udp.m_nLocalPort =
        local.empty() ? RandomLocalPort() : Port("amx", "ports2", SettingsToInt(local), c.m_udp.m_nLocalPort);
    c.m_bReopen = 1;
    c.m_lockSend.Unlock();
}

void DebugMsg(const SettingsMessage& m, int enable, bool)
{
    g_nDebugMsgFlags = enable;
    SetDebugHost(m.Text("baud").c_str());
    P().m_dllLnp.SetCallBack(2, g_nDebugMsgFlags ? reinterpret_cast<void*>(DebugMsgCallback) : nullptr);
}

struct ModeRow {
    const char* mode;
    int bit;      // ServiceBit switched by enable, 0 for none
    bool notice;   // the display hears about it (pending notice 0x10 and the link status)
    bool bitLast;  // switched on after the row's values are set
    void (*apply)(const SettingsMessage& m, int enable, bool on);
};

const ModeRow kModes[] = {
    {"tcpserver", SVC_TCPSERVER, false, false, TcpServer},
    {"tcpclient", SVC_TCPCLIENT, false, true, TcpClient},
    {"pjlink", SVC_PJLINK, false, false, Pjlink},
    {"lumaroqeltra", SVC_LUMAROQELTRA, true, false, Qeltra},
    {"lumarocontrol", SVC_LUMAROCONTROL, true, false, Control},
    {"lumaroqeltraskyq", SVC_LUMAROQELTRASKYQ, true, false, Skyq},
    {"pyracloud", SVC_PYRACLOUD, true, false, PyraCloud},
    {"auto", 0, false, false, AutoDiscovery},
    {"hostname", 0, false, false, Hostname},
    {"amx", SVC_AMX, false, true, Amx},
    {"msg", 0, false, false, DebugMsg},
};

void DisplayNotice()
{
    P().m_comm.m_nNoticeCounter = 0;
    P().m_comm.RaiseNotice(0x10);
    SendStatusToDisplay(g_pProject);
}
}  // namespace

void ApplySettings(const char* msg, size_t len)
{
    if (!g_pProject || !msg)
        return;
    SettingsMessage m(msg, len);
    std::string enableText = m.Text("enable");
    std::string mode = m.Text("mode");
    P().m_nBaud = m.Int("baud");
    bool on = enableText == "1";
    int enable = SettingsToInt(enableText);
    for (const ModeRow& row : kModes) {
        if (mode != row.mode)
            continue;
        // A client that polls its bit reads its values only after they are
        // in place (bitLast); every other bit changes first, as the display
        // notice reports the bits.
        bool last = on && row.bitLast;
        if (row.bit && !last)
            SetBit(row.bit, on);
        if (row.notice)
            DisplayNotice();
        row.apply(m, enable, on);
        if (row.bit && last)
            SetBit(row.bit, on);
        LnpLog("settings [%s] applied, enable [%s]\n", row.mode, enableText.c_str());
        NoteSettingsApplied(mode);
        return;
    }
    LnpLog("settings of unknown mode [%s] ignored\n", mode.c_str());
    NoteSettingsApplied(mode);
}

void ApplySettings(const char* text)
{
    ApplySettings(text, text ? strlen(text) : 0);
}
