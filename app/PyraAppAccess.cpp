// The application's answers to the Pyra connector (cloud/PyraService.h): the
// display's identity texts in CProject, the LAN settings, the host-name
// notice to the display and the standby state.
#include "app/AppHooks.h"
#include "app/AppServices.h"
#include "app/Project.h"
#include "cloud/PyraService.h"

namespace {

CMyString CProject::*IdentityMember(PyraIdentityText which)
{
    static CMyString CProject::*const kMembers[] = {
        &CProject::m_strDispSerialNo,
        &CProject::m_strDispModel,
        &CProject::m_strDispVersion,
        &CProject::m_strSignalSource,
    };
    return kMembers[static_cast<int>(which)];
}

std::string IdentityText(PyraIdentityText which)
{
    return g_pProject ? std::string(g_pProject->GetText(IdentityMember(which)).GetString()) : std::string();
}

void SetIdentityText(PyraIdentityText which, const std::string& value)
{
    if (g_pProject)
        g_pProject->SetText(IdentityMember(which), value.c_str());
}

void NetworkSettings(JoinsNetworkSettings& out)
{
    if (g_pProject)
        AppNetworkSettings(&g_pProject->m_comm, out);
}

std::string LanProto()
{
    CMyString proto;
    UciGetLan("proto", proto);
    return proto.GetString();
}

void HostNameNotice()
{
    if (g_pProject)
        g_pProject->m_comm.RaiseNotice(8);
}

int DisplayStandby()
{
    return g_pProject ? g_pProject->m_bDisplayStandby.load() : 0;
}

const PyraAppHooks kPyraAppHooks = {IdentityText, SetIdentityText, NetworkSettings,
                                    LanProto,     HostNameNotice,  DisplayStandby};

}  // namespace

void RegisterPyraAppAccess()
{
    PyraConnector_SetAppHooks(&kPyraAppHooks);
}
