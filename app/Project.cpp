#include "app/Project.h"

#include <cstdio>
#include <string>

#include "app/AppServices.h"
#include "base/DeviceRoot.h"
#include "base/Log.h"

CProject* g_pProject = nullptr;

namespace {

// Settings of the application object read from the configuration at
// construction; a missing or empty entry leaves the default.
struct ProjectSetting {
    const char* command;  // prints the configured value
    const char* defaultValue;
    CMyString CProject::*member;
};

const ProjectSetting kProjectSettings[] = {
    {"uci -q get 'gwconf.@inbound[0].user'", "lumaro", &CProject::m_strUserIn},
    {"uci -q get 'gwconf.@inbound[0].password'", "Tamarind#907135", &CProject::m_strPwdIn},
};

const char kAmxBeaconHead[] = "AMXB<-SDKClass=Monitor><-Make=KDM><-GUID=KDM_LCD><-Model=";

}  // namespace

CProject::CProject()
    : m_bNeedCheckAuthorIn(0),
      m_nMyIP_ID(1),
      m_nTcpServerPort(0),
      m_nPjlinkPort(0),
      m_nServerPort(0),
      m_nControlPort(0),
      m_nServiceMask(0),
      m_nBaud(9600),
      m_bAmxBeacon(1),
      m_bDisplayStandby(0),
      m_bNetControl(1)
{
    for (int i = 0; i < 24; ++i)
        m_aIncomeClient[i].m_nSlot = i;

    for (const ProjectSetting& s : kProjectSettings) {
        CMyString value;
        ShellGetOutput(s.command, value);
        this->*s.member = value.IsEmpty() ? s.defaultValue : value.GetString();
    }

    m_comm.m_strPort = "1";
    m_comm.m_strDevPrefix = "/dev/ttyS";

    GetMacAddress(m_strMac);
    std::string hex;
    for (const char* p = m_strMac.GetString(); p && *p; ++p)
        if (*p != ':')
            hex += *p;
    m_strMacHex = hex.c_str();

    ShellGetOutput("uci get system.@system[0].modelname", m_strModelName);

    std::string beacon = kAmxBeaconHead;
    if (m_strModelName.GetString())
        beacon += m_strModelName.GetString();
    beacon += "><-UUID=";
    if (m_strMac.GetString())
        beacon += m_strMac.GetString();
    beacon += ">\r";
    m_strAmxBeacon = beacon.c_str();
}

CProject::~CProject() = default;

CMyString CProject::GetText(CMyString CProject::*member) const
{
    std::lock_guard<std::mutex> g(m_lockText);
    return this->*member;
}

void CProject::SetText(CMyString CProject::*member, const char* value)
{
    std::lock_guard<std::mutex> g(m_lockText);
    this->*member = value ? value : "";
}
