// The application's answers to the join layer (joins/AppAccess.h): the
// display's identity texts in CProject, the network settings and the shell.
#include "app/AppHooks.h"
#include "app/AppServices.h"
#include "app/Project.h"
#include "joins/AppAccess.h"

namespace {

// Reads one display text through a member pointer. Without a project the answer is an empty
// string, which callers cannot tell from an unset text.
std::string Text(CMyString CProject::*member)
{
    return g_pProject ? std::string(g_pProject->GetText(member).GetString()) : std::string();
}

void SetIfEmpty(CMyString CProject::*member, const std::string& value)
{
    // The project test must stay: Text also answers empty when there is no project, and SetText
    // would then go through a null pointer.
    if (g_pProject && Text(member).empty())
        g_pProject->SetText(member, value.c_str());
}

std::string DisplayModel()
{
    return Text(&CProject::m_strDispModel);
}

JoinsDisplayIdentity ReadDisplayIdentity()
{
    JoinsDisplayIdentity id;
    if (!g_pProject)
        return id;
    id.model = Text(&CProject::m_strDispModel);
    id.serialNo = Text(&CProject::m_strDispSerialNo);
    id.version = Text(&CProject::m_strDispVersion);
    id.mac = Text(&CProject::m_strMac);
    id.controlAddress = Text(&CProject::m_strControlAddress);
    id.ipid = g_pProject->m_nMyIP_ID;
    id.controlPort = g_pProject->m_nControlPort;
    return id;
}

void SetDisplayVersionIfEmpty(const std::string& version)
{
    SetIfEmpty(&CProject::m_strDispVersion, version);
}

void SetDisplayModelIfEmpty(const std::string& model)
{
    SetIfEmpty(&CProject::m_strDispModel, model);
}

// True means only that the output file could be read, not that the command succeeded. On failure
// out is overwritten with an empty text.
bool ShellOutput(const char* command, std::string& out)
{
    CMyString text;
    const int ok = ShellGetOutput(command, text);
    out = text.GetString();
    return ok != 0;
}

// Entries match the hook fields by position, so their order must follow the declaration of
// JoinsAppHooks.
const JoinsAppHooks kJoinsAppHooks = {
    DisplayModel,    ReadDisplayIdentity, SetDisplayVersionIfEmpty, SetDisplayModelIfEmpty,
    AppNetworkSettings, ShellOutput,         LumaroVersion,
};

}  // namespace

// A null port leaves out untouched. Otherwise the call can block for many seconds, because
// GetNetworkSettings waits for br-lan to get an address.
void AppNetworkSettings(CCommT418* port, JoinsNetworkSettings& out)
{
    if (!port)
        return;
    CMyString address, netmask, gateway, dns1, dns2;
    int dhcp = 0;
    GetNetworkSettings(*port, address, netmask, gateway, dns1, dns2, dhcp);
    out.address = address.GetString();
    out.netmask = netmask.GetString();
    out.gateway = gateway.GetString();
    out.dns1 = dns1.GetString();
    out.dns2 = dns2.GetString();
    out.dhcp = dhcp;
}

void RegisterJoinsAppAccess()
{
    JoinsApp_SetHooks(&kJoinsAppHooks);
}
