// The display's queries: each letter's payload and status. Network values
// ('A' to 'E') travel as twelve digits; texts read from uci fall back to what
// the application object holds.
#include <cstdio>
#include <string>

#include "app/AppServices.h"
#include "base/DisplayFrame.h"
#include "app/DisplaySettings.h"
#include "app/NetValues.h"
#include "app/Project.h"
#include "base/CommT418.h"
#include "base/Shell.h"

namespace {

std::string Str(const CMyString& s) { return s.GetString() ? s.GetString() : ""; }

std::string Decimal(int value) { return std::to_string(value); }

// The output of command, or fallback when it is empty or unreadable.
std::string OutputOr(const char* command, const std::string& fallback)
{
    std::string out = Str(ShellOutput(command));
    return out.empty() ? fallback : out;
}

// ---- network values: a first look-up, and a second when the first gave
// no usable address.
CMyString AddressFirst(SettingsCall& call)
{
    CMyString address = WaitBrLanAddress();
    if (address.IsNotEmpty())
        call.port->SetLastIp(address);
    else
        call.status = kStatusFailed;
    return address;
}
CMyString AddressSecond(SettingsCall& call)
{
    CMyString address = ShellOutput("cat " + ShellPath("/etc/ip.txt"));
    if (address.IsNotEmpty())
        call.status = kStatusDone;
    return address;
}
CMyString MaskFirst(SettingsCall& call)
{
    CMyString mask = WaitBrLanMask();
    if (mask.IsEmpty())
        call.status = kStatusFailed;
    return mask;
}
CMyString MaskSecond(SettingsCall&) { return CMyString("255.255.0.0"); }

bool LanStatic()
{
    CMyString proto;
    UciGetLan("proto", proto);
    return StaticMode(proto);
}
CMyString Gateway(SettingsCall&) { return LanGateway(LanStatic()); }

// DNS: the device script refreshes what DHCP gave before the first look-up;
// the second looks at uci's list of servers in static mode.
CMyString DnsFirst(int which)
{
    RunShell("lua " + ShellPath("/etc/jsons.lua"));
    return LanDns(which, LanStatic());
}
CMyString DnsSecond(int which)
{
    if (!LanStatic())
        return LanDns(which, false);
    CMyString dns = ShellOutput(which == 1 ? "uci get network.lan.dns |awk '{print $1}'"
                                           : "uci get network.lan.dns |awk '{print $2}'");
    return PlainAddress(dns) ? dns : CMyString("0.0.0.0");
}
CMyString Dns1First(SettingsCall&) { return DnsFirst(1); }
CMyString Dns1Second(SettingsCall&) { return DnsSecond(1); }
CMyString Dns2First(SettingsCall&) { return DnsFirst(2); }
CMyString Dns2Second(SettingsCall&) { return DnsSecond(2); }

struct NetworkValue {
    char letter;
    CMyString (*first)(SettingsCall&);
    CMyString (*second)(SettingsCall&);
};
const NetworkValue kNetworkValues[] = {
    {'A', AddressFirst, AddressSecond}, {'B', MaskFirst, MaskSecond}, {'C', Gateway, Gateway},
    {'D', Dns1First, Dns1Second},       {'E', Dns2First, Dns2Second},
};

void QueryNetworkValue(SettingsCall& call)
{
    for (const NetworkValue& row : kNetworkValues) {
        if (row.letter != call.letter)
            continue;
        CMyString value = row.first(call);
        if (!PlainAddress(value) || value == "0.0.0.0") {
            CarrierState();
            value = row.second(call);
        }
        IpToPaddedDigits(value);
        call.payload = Str(value).substr(0, 12);
        return;
    }
}

// ---- the other letters
void QueryMac(SettingsCall& call)
{
    call.payload = Str(g_pProject->m_strMacHex);
    call.status = call.payload.size() == 12 ? kStatusDone : kStatusFailed;
}

void QueryAddressMode(SettingsCall& call)
{
    CMyString proto;
    UciGetLan("proto", proto);
    if (StaticMode(proto)) {
        call.payload = "0";
        return;
    }
    std::string flag = Str(ShellOutput("cat " + ShellPath("/etc/dhcporstaticdns")));
    call.payload = flag == "1" ? "1" : flag == "0" ? "2" : Str(proto);
}

void QueryDnsMode(SettingsCall& call) { call.payload = "0"; }

void QueryControlPortNumber(SettingsCall& call) { call.payload = Decimal(g_pProject->m_nControlPort); }

void QueryVersion(SettingsCall& call)
{
    call.payload = OutputOr("uci get system.@system[0].version1", "1.2.1");
}

void QueryIpid(SettingsCall& call)
{
    call.payload = OutputOr("uci get gwconf.@lumarocontrol[0].ipid", Decimal(g_pProject->m_aOutClient[1].m_nIPID));
}

void QueryLanRunning(SettingsCall& call)
{
    CMyString running;
    IsLanRunning(running);
    call.payload = Str(running);
}

void QueryLinkSessions(SettingsCall& call)
{
    int bits = 0;
    for (const CIncomeClient& client : g_pProject->m_aIncomeClient) {
        if (client.m_bLinkMode && client.m_nSocket >= 0) {
            bits |= 1;
            break;
        }
    }
    if (g_pProject->m_aOutClient[1].m_nSocket >= 0)
        bits |= 2;
    call.payload = Decimal(bits);
}

void QueryHostName(SettingsCall& call)
{
    call.payload = OutputOr("uci get gwconf.@domainname[0].hostname",
                            Str(g_pProject->GetText(&CProject::m_strDispModel)) + "-" +
                                Str(g_pProject->GetText(&CProject::m_strDispSerialNo)));
}

void QueryControlPort(SettingsCall& call)
{
    call.payload = OutputOr("uci get gwconf.@lumarocontrol[0].ports", Decimal(g_pProject->m_nControlPort));
}

void QueryControlAddress(SettingsCall& call)
{
    CMyString address(OutputOr("uci get gwconf.@lumarocontrol[0].address",
                               Str(g_pProject->GetText(&CProject::m_strControlAddress)))
                          .c_str());
    IpToPaddedDigits(address);
    call.payload = Str(address);
}

// The display's report of its signal source: kept and stored, no reply.
void ReportSignalSource(SettingsCall& call)
{
    g_pProject->SetText(&CProject::m_strSignalSource, call.data.c_str());
    RunShell("uci set system.@system[0].signal_source=" + ShellQuote(call.data));
    RunShell("uci commit");
}

}  // namespace

const SettingsRow kSettingsQueries[] = {
    {'A', QueryNetworkValue, true, nullptr},
    {'B', QueryNetworkValue, true, nullptr},
    {'C', QueryNetworkValue, true, nullptr},
    {'D', QueryNetworkValue, true, nullptr},
    {'E', QueryNetworkValue, true, nullptr},
    {'F', QueryMac, true, nullptr},
    {'G', QueryAddressMode, true, nullptr},
    {'H', QueryDnsMode, true, nullptr},
    {'J', QueryControlPortNumber, true, nullptr},
    {'K', QueryVersion, true, nullptr},
    {'L', QueryIpid, true, nullptr},
    {'N', QueryLanRunning, true, nullptr},
    {'R', ReportSignalSource, false, nullptr},
    {'V', QueryLinkSessions, true, nullptr},
    {'e', QueryHostName, true, nullptr},
    {'h', QueryControlPort, true, nullptr},
    {'g', QueryControlAddress, true, nullptr},
    {0, nullptr, false, nullptr},
};
