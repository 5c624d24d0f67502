// The application's answers to the libraries below it about the device
// (link/LnpAppBridge.h): the identity texts in CProject, the MAC and br-lan
// address, the LAN settings, the shell, the host-name notice to the display,
// the standby state, the message types and the debug sink.
#include "app/AppHooks.h"
#include "app/AppServices.h"
#include "app/Project.h"
#include "link/LnpAppBridge.h"

namespace {

std::string Text(const CMyString& text) { return text.GetString() ? std::string(text.GetString()) : std::string(); }

// The project's member holding a text; null for the texts read elsewhere.
CMyString CProject::*TextMember(DeviceText which)
{
    switch (which) {
    case DeviceText::HostName: return &CProject::m_strMyHostName;
    case DeviceText::DisplayModel: return &CProject::m_strDispModel;
    case DeviceText::DisplaySerialNo: return &CProject::m_strDispSerialNo;
    case DeviceText::DisplayVersion: return &CProject::m_strDispVersion;
    case DeviceText::SignalSource: return &CProject::m_strSignalSource;
    default: return nullptr;
    }
}

std::string ProjectText(CMyString CProject::*member)
{
    return g_pProject ? Text(g_pProject->GetText(member)) : std::string();
}

std::string TextOf(DeviceText which)
{
    CMyString text;
    switch (which) {
    case DeviceText::MacText: return Text(GetMacAddress(text));
    case DeviceText::BrLanAddress: return GetBrLanField("addr:", text) ? Text(text) : std::string();
    case DeviceText::LanProto: UciGetLan("proto", text); return Text(text);
    default: return ProjectText(TextMember(which));
    }
}

void SetText(DeviceText which, const std::string& value, bool onlyIfEmpty)
{
    CMyString CProject::*const member = TextMember(which);
    if (!g_pProject || !member || (onlyIfEmpty && !ProjectText(member).empty()))
        return;
    g_pProject->SetText(member, value.c_str());
}

DeviceIdentity ReadIdentity()
{
    DeviceIdentity id;
    if (!g_pProject)
        return id;
    id.model = ProjectText(&CProject::m_strDispModel);
    id.serialNo = ProjectText(&CProject::m_strDispSerialNo);
    id.version = ProjectText(&CProject::m_strDispVersion);
    id.mac = ProjectText(&CProject::m_strMac);
    id.controlAddress = ProjectText(&CProject::m_strControlAddress);
    id.ipid = g_pProject->m_nMyIP_ID;
    id.controlPort = g_pProject->m_nControlPort;
    return id;
}

void NetworkSettings(CCommT418* port, DeviceNetworkSettings& out)
{
    if (!port && g_pProject)
        port = &g_pProject->m_comm;
    if (!port)
        return;
    CMyString address, netmask, gateway, dns1, dns2;
    int dhcp = 0;
    GetNetworkSettings(*port, address, netmask, gateway, dns1, dns2, dhcp);
    out.address = Text(address);
    out.netmask = Text(netmask);
    out.gateway = Text(gateway);
    out.dns1 = Text(dns1);
    out.dns2 = Text(dns2);
    out.dhcp = dhcp;
}

int DisplayStandby() { return g_pProject ? g_pProject->m_bDisplayStandby.load() : 0; }

void HostNameNotice()
{
    if (g_pProject)
        g_pProject->m_comm.RaiseNotice(8);
}

bool ShellOutput(const char* command, std::string& out)
{
    CMyString text;
    const int ok = ShellGetOutput(command, text);
    out = Text(text);
    return ok != 0;
}

void DebugText(const std::string& text) { DebugPrint(text.c_str()); }

const DeviceHooks kDeviceHooks = {
    TextOf,         SetText,        ReadIdentity, NetworkSettings, LumaroVersion,
    DisplayStandby, HostNameNotice, ShellOutput,  IsSupportCmd,    DebugText,
};

}  // namespace

void RegisterDeviceAccess() { Device_SetHooks(&kDeviceHooks); }
