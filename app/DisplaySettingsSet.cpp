// The display's set frames: each letter's change to uci, to the files under
// /etc and to the application object. Every value from a frame, or read back
// from a file, goes into its command as one quoted shell word.
#include <string>

#include "app/AppServices.h"
#include "base/DisplayFrame.h"
#include "app/DisplaySettings.h"
#include "app/NetValues.h"
#include "app/Project.h"
#include "base/CommT418.h"
#include "base/SockUtil.h"
#include "base/Shell.h"
#include "joins/StandbyReport.h"

namespace {

std::string Str(const CMyString& s) { return s.GetString() ? s.GetString() : ""; }

// 192168000010 -> 192.168.0.10 (shorter texts unchanged).
std::string DottedAddress(const std::string& digits)
{
    CMyString value(digits.c_str());
    PaddedDigitsToIp(value);
    return Str(value);
}

void EchoToFile(const std::string& value, const char* file)
{
    RunShell("echo " + ShellQuote(value) + " > " + ShellPath(file));
}

void RerunControlSettings()
{
    RunShell("lua " + ShellPath("/etc/clienttsts.lua") + " lumarocontrol");
}

void RestartNetwork()
{
    RunShell(ShellPath("/etc/init.d/network") + " restart");
    RunShell(ShellPath("/etc/init.d/dnsmasq") + " restart");
}

// ---- address, netmask, gateway: static addressing with the new value.
void SetLanValue(SettingsCall& call, const char* key)
{
    std::string value = DottedAddress(call.data);
    RunShell("uci set network.lan.proto=static");
    UciSetLan(key, value.c_str());
}
void SetAddress(SettingsCall& call) { SetLanValue(call, "ipaddr"); }
void SetNetmask(SettingsCall& call) { SetLanValue(call, "netmask"); }
void SetGateway(SettingsCall& call) { SetLanValue(call, "gateway"); }

// ---- DNS servers: kept until 'I' applies them; the other server pairs
// with the one set here in uci's list.
CMyString OtherDns(CMyString CProject::*kept, const char* command)
{
    CMyString other = g_pProject->GetText(kept);
    if (other.IsNotEmpty())
        return other;
    other = ShellOutput(command);
    return PlainAddress(other) ? other : CMyString("0.0.0.0");
}

void SetDns1(SettingsCall& call)
{
    std::string value = DottedAddress(call.data.empty() ? "0.0.0.0" : call.data);
    std::string other = Str(OtherDns(&CProject::m_strDns2, "uci get network.lan.dns |awk '{print $2}'"));
    g_pProject->SetText(&CProject::m_strDns1, value.c_str());
    UciSetLan("dns", (value + " " + other).c_str());
}

void SetDns2(SettingsCall& call)
{
    std::string value = DottedAddress(call.data.empty() ? "0.0.0.0" : call.data);
    std::string other = Str(OtherDns(&CProject::m_strDns1, "uci get network.lan.dns |awk '{print $1}'"));
    g_pProject->SetText(&CProject::m_strDns2, value.c_str());
    UciSetLan("dns", (other + " " + value).c_str());
}

// ---- DNS mode flag: '1' (payload '1') and '2' are written as '1' and '0';
// other data writes otherwise, or nothing when otherwise is null.
void WriteDnsMode(SettingsCall& call, const char* otherwise)
{
    const char first = call.data.empty() ? 0 : call.data[0];
    if (first == '1') {
        call.payload = "1";
        EchoToFile("1", "/etc/dhcporstaticdns");
    } else if (first == '2') {
        EchoToFile("0", "/etc/dhcporstaticdns");
    } else if (otherwise) {
        EchoToFile(otherwise, "/etc/dhcporstaticdns");
    }
}
void SetDnsMode(SettingsCall& call) { WriteDnsMode(call, "2"); }

// ---- address mode: DHCP saves the static settings, static restores them.
struct SavedSetting {
    const char* command;  // prints the current value
    const char* file;
    const char* key;      // network.lan option it is restored to (null: DNS)
    const char* fallback;
};
const SavedSetting kSavedSettings[] = {
    {"uci get network.lan.ipaddr", "/etc/MyIP.txt", "ipaddr", "192.168.0.10"},
    {"uci get network.lan.netmask", "/etc/MyMask.txt", "netmask", "255.255.255.0"},
    {"uci get network.lan.gateway", "/etc/MyGate.txt", "gateway", "0.0.0.0"},
    {"uci get network.lan.dns | awk '{print $1}'", "/etc/MyDNS1.txt", nullptr, "0.0.0.0"},
    {"uci get network.lan.dns | awk '{print $2}'", "/etc/MyDNS2.txt", nullptr, "0.0.0.0"},
};

std::string SavedValue(const SavedSetting& s)
{
    CMyString line;
    ReadFirstLine(s.file, line);
    std::string value = Str(line);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                              value.back() == '\n'))
        value.pop_back();
    return value.empty() ? s.fallback : value;
}

void SaveStaticSettings()
{
    for (const SavedSetting& s : kSavedSettings)
        RunShell(std::string(s.command) + " > " + ShellPath(s.file));
}

void RestoreStaticSettings()
{
    std::string dns;
    for (const SavedSetting& s : kSavedSettings) {
        std::string value = SavedValue(s);
        if (s.key)
            UciSetLan(s.key, value.c_str());
        else if (!value.empty())
            dns += (dns.empty() ? "" : " ") + value;
    }
    UciSetLan("dns", dns.c_str());
}

void SetAddressMode(SettingsCall& call)
{
    const int mode = LeadingInt(call.data);
    RunShell(std::string("uci set network.lan.proto=") + (mode == 0 ? "static" : "dhcp"));
    if (mode == 1)
        SaveStaticSettings();
    else
        RestoreStaticSettings();
    WriteDnsMode(call, nullptr);
    RunShell("uci commit");
    RestartNetwork();
}

// ---- DNS servers applied: saved, read back, forgotten, network restarted.
void ApplyDns(SettingsCall&)
{
    const struct {
        CMyString CProject::*kept;
        const char* file;
    } servers[] = {{&CProject::m_strDns1, "/etc/MyDNS1.txt"}, {&CProject::m_strDns2, "/etc/MyDNS2.txt"}};
    for (const auto& s : servers)
        EchoToFile(Str(g_pProject->GetText(s.kept)), s.file);
    for (const auto& s : servers) {
        if (ShellOutput("cat " + ShellPath(s.file)).IsEmpty())
            RunShell("echo 0.0.0.0 > " + ShellPath(s.file));
        g_pProject->SetText(s.kept, "");
    }
    RunShell("uci commit");
    RestartNetwork();
    SleepMs(3000);
}

// ---- control-system link
void SetListenPort(SettingsCall& call)
{
    g_pProject->m_nControlPort = LeadingInt(call.data);
    UciSet("gwconf.@port[0].listenport", call.data);
}

void SetIpid(SettingsCall& call)
{
    UciSet("gwconf.@lumarocontrol[0].ipid", call.data);
    const int ipid = LeadingInt(call.data);
    g_pProject->m_aOutClient[1].m_nIPID = ipid;
    RerunControlSettings();
    g_pProject->m_dllLnp.ChangeIPID(ipid);
}

void SetControlPort(SettingsCall& call)
{
    UciSet("gwconf.@lumarocontrol[0].ports", call.data);
    g_pProject->m_nControlPort = LeadingInt(call.data);
    RerunControlSettings();
}

void SetControlAddress(SettingsCall& call)
{
    std::string value = DottedAddress(call.data);
    UciSet("gwconf.@lumarocontrol[0].address", value);
    g_pProject->SetText(&CProject::m_strControlAddress, value.c_str());
    RerunControlSettings();
}

void SetHostName(SettingsCall& call)
{
    UciSet("gwconf.@domainname[0].hostname", call.data);
    RunShell("uci set gwconf.@domainname[0].isStatus='1'");
}

void SetNetControl(SettingsCall& call) { g_pProject->m_bNetControl = LeadingInt(call.data); }

// ---- the display's power state: standby is reported to the hosts; on,
// the host name and (after the reply) the link status follow.
void ReportPowerState(SettingsCall& call)
{
    g_pProject->m_bDisplayStandby = LeadingInt(call.data) == 0 ? 1 : 0;
    if (g_pProject->m_bDisplayStandby) {
        SendShutDownMsgToNet(call.port);
        return;
    }
    RunShell("sh " + ShellPath("/etc/ntpac") + " &");
    call.port->RaiseNotice(0x1f);
}
void AfterPowerState(SettingsCall&)
{
    if (g_pProject->m_bDisplayStandby)
        return;
    SleepMs(1000);
    SendStatusToDisplay(g_pProject);
    SleepMs(1000);
}

void Nothing(SettingsCall&) {}
void Reboot(SettingsCall&) { RunShell("reboot"); }

}  // namespace

const SettingsRow kSettingsSets[] = {
    {'A', SetAddress, true, nullptr},
    {'B', SetNetmask, true, nullptr},
    {'C', SetGateway, true, nullptr},
    {'D', SetDns1, true, nullptr},
    {'E', SetDns2, true, nullptr},
    {'G', SetAddressMode, true, nullptr},
    {'H', SetDnsMode, true, nullptr},
    {'I', ApplyDns, true, nullptr},
    {'J', SetListenPort, true, nullptr},
    {'L', SetIpid, true, nullptr},
    {'Q', ReportPowerState, false, AfterPowerState},
    {'U', SetNetControl, true, nullptr},
    {'W', Nothing, true, Reboot},
    {'e', SetHostName, true, nullptr},
    {'h', SetControlPort, true, nullptr},
    {'g', SetControlAddress, true, nullptr},
    {'0', Nothing, false, nullptr},
    {0, nullptr, false, nullptr},
};
