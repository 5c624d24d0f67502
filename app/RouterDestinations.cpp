// Where the router sends each kind of frame read from the display.
#include <string>

#include "app/AppServices.h"
#include "app/Project.h"
#include "app/Router.h"
#include "base/CommUDP.h"
#include "joins/DisplayReports.h"

namespace {
constexpr int kPjlinkPort = 4352;
constexpr int kPjlinkNotifyLocalPort = 4355;

void ToLinks(const unsigned char* d, int n)
{
    CDllLnp& l = g_pProject->m_dllLnp;
    l.SendCommDataToNetOrvane(d, n);
    l.SendCommDataToNetLumaroSys(d, n);
    l.SendCommDataToNetQeltra(d, n);
}

void Digital(const unsigned char* d, int n) { LumaroDigitalCmdToNet(d, n); }
void Analog(const unsigned char* d, int n) { LumaroAnalogCmdToNet(d, n); }
void Serial(const unsigned char* d, int n) { LumaroSerialCmdToNet(d, n); }

// Each slot sends only when its session is of the kind asked, checked under
// its send lock (a slot's session may end and another kind take it while
// the loop is on its way).
void ToSessions(const unsigned char* d, int n, bool pjlink)
{
    for (CIncomeClient& c : g_pProject->m_aIncomeClient)
        c.Send(d, n, pjlink);
}

void PjlinkSessions(const unsigned char* d, int n) { ToSessions(d, n, true); }
void Amx(const unsigned char* d, int n) { g_pProject->m_aOutClient[2].SendIfServiceEnabled(d, n); }

void Native(const unsigned char* d, int n)
{
    ToSessions(d, n, false);
    g_pProject->m_aOutClient[0].SendIfServiceEnabled(d, n);
}

const ComRoutes kDaemonRoutes = {ToLinks, Digital, Analog, Serial, SendPjlinkNotify, PjlinkSessions, Amx, Native};
}  // namespace

const ComRoutes& DefaultComRoutes() { return kDaemonRoutes; }

void CProject::OnComData(const unsigned char* data, int len)
{
    // The router may rewrite a byte; the caller's buffer is read only.
    if (!data || len < 1)
        return;
    std::string copy(reinterpret_cast<const char*>(data), len);
    RouteComData(reinterpret_cast<unsigned char*>(&copy[0]), len);
}

void ProjectOnComData(const unsigned char* data, int len)
{
    if (g_pProject)
        g_pProject->OnComData(data, len);
}

void SendPjlinkNotify(const unsigned char* data, int len)
{
    CMyString address;
    if (!ShellGetOutput("uci get gwconf.@pjlink[0].address", address) || address.IsEmpty())
        return;
    CCommUDP udp;
    udp.m_strHost = address;
    udp.m_nRemotePort = kPjlinkPort;
    udp.m_nLocalPort = kPjlinkNotifyLocalPort;
    if (udp.Open(0, 0))
        udp.Write(0, 0, reinterpret_cast<const char*>(data), len);
    udp.Close(0, 0);
}
