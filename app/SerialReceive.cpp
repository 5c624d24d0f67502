// The application's part of the serial receive thread. Everything here runs
// on that thread, the port's only reader.
#include "app/SerialReceive.h"

#include <atomic>
#include <ctime>
#include <string>

#include "app/AppServices.h"
#include "base/DisplayFrame.h"
#include "app/Project.h"
#include "base/Clock.h"
#include "base/Log.h"
#include "base/SockUtil.h"
#include "base/Shell.h"
#include "cloud/PyraTelemetry.h"
#include "joins/PropertyType.h"
#include "link/LnpAppBridge.h"
#include "link/LnpPort.h"
#include "link/OemHooks.h"

namespace {
time_t NowSeconds() { return static_cast<time_t>(ClockMonotonicMs() / 1000); }

CMyString Text(CMyString CProject::*member) { return g_pProject->GetText(member); }

// uci set <key>=<value as one word>, then uci commit.
void UciSetCommit(const char* key, const std::string& value)
{
    UciSet(key, value);
    RunShell("uci commit");
}

// Asks the display for letter; an answer replaces member. True when known now.
bool AskDisplay(char letter, CMyString CProject::*member)
{
    CMyString answer;
    if (g_pProject->QueryDisplay(&letter, 1, answer))
        g_pProject->SetText(member, answer.GetString());
    return Text(member).IsNotEmpty();
}

}  // namespace

void CSerialReceive::SyncDisplayIdentity(CCommT418& port)
{
    if (Text(&CProject::m_strDispSerialNo).IsEmpty()) {
        bool known = AskDisplay('S', &CProject::m_strDispSerialNo);
        if (!known) {
            SleepMs(200);
            known = AskDisplay('S', &CProject::m_strDispSerialNo);
        }
        if (known)
            UciSetCommit("system.@system[0].serial_number", Text(&CProject::m_strDispSerialNo).GetString());
        m_bSerialAsked = true;
    }
    CMyString model = Text(&CProject::m_strDispModel);
    if (model.IsEmpty() || model == "VRD-T317" || model == "LAN") {
        if (AskDisplay('T', &CProject::m_strDispModel)) {
            model = Text(&CProject::m_strDispModel);
            UciSetCommit("system.@system[0].modelname", model.GetString());
            UciSetCommit("system.@system[0].model", "KDMConnectedDisplay");
            if (OEM_AutoDiscoveryEnabled()) {
                std::string name = std::string(model.GetString()) + "-" +
                                   Text(&CProject::m_strDispSerialNo).GetString();
                OEM_DoAutoDiscovery_HostnameSet(name.c_str());
            }
        }
        m_bModelAsked = true;
    }
    if (Text(&CProject::m_strSignalSource).IsEmpty() && AskDisplay('R', &CProject::m_strSignalSource))
        UciSetCommit("system.@system[0].signal_source", Text(&CProject::m_strSignalSource).GetString());
    if (Text(&CProject::m_strDispVersion).IsEmpty() && AskDisplay('O', &CProject::m_strDispVersion))
        UciSetCommit("system.@system[0].version2", Text(&CProject::m_strDispVersion).GetString());
    if (m_bSerialAsked && m_bModelAsked) {
        m_bSerialAsked = m_bModelAsked = false;
        CMyString m, s;
        ShellGetOutput("uci get system.@system[0].modelname", m);
        ShellGetOutput("uci get system.@system[0].serial_number", s);
        UciSetCommit("gwconf.@domainname[0].hostname", std::string(m.GetString()) + "-" + s.GetString());
    }
}

void SendHostnameToDisplay(CCommT418* port)
{
    // The notices owed now are taken in one step: one that another thread
    // (settings, device cloud, the display's power-on report) raises while
    // this runs stays set for a later pass.
    int handled = port->m_nNoticeFlags.exchange(0);
    if (!(handled & 8))
        return;
    CMyString name;
    if (!ShellGetOutput("uci get gwconf.@domainname[0].hostname", name) || name.IsEmpty()) {
        CMyString serial = Text(&CProject::m_strDispSerialNo);
        name = Text(&CProject::m_strDispModel);
        if (serial.IsEmpty()) {
            name += "_NULL";
        } else {
            name += "-";
            name += serial;
        }
    }
    g_pProject->SetText(&CProject::m_strMyHostName, name.GetString());
    if (IsPyraCloudEnabled())
        SendPyraTelemetry(HOST_NAME);

    // The notice holds at most kHostNameNoticeMax characters of the name.
    std::string data = std::string("e") + name.GetString();
    if (data.size() > 1 + static_cast<size_t>(kHostNameNoticeMax)) {
        LnpLog("host name of %d characters cut to %d for the display\n", name.GetLength(), kHostNameNoticeMax);
        data.resize(1 + kHostNameNoticeMax);
    }
    unsigned char frame[kDisplayFrameMaxLen];
    int n = BuildModuleNotice(frame, reinterpret_cast<const unsigned char*>(data.data()),
                              static_cast<int>(data.size()), false);
    port->Write(0, 0, reinterpret_cast<const char*>(frame), n);

    // What the display has sent meanwhile: its acknowledgement is dropped,
    // anything else (a report) goes on as if the receive loop had read it.
    bool acknowledged = false;
    port->ReceiveFrames([&acknowledged](const unsigned char* frame, int len) {
        if (acknowledged || !IsOwnAcknowledgement(frame, len))
            return false;
        acknowledged = true;
        return true;
    });
}

void CSerialReceive::Started(CCommT418& port)
{
    const unsigned char start = 'Q';
    g_pProject->SendDisplayCmd(&start, 1, true);
    m_tLastAddressCheck = NowSeconds();
}

void CSerialReceive::Pass(CCommT418& port)
{
    if (Text(&CProject::m_strDispModel).IsEmpty())
        SyncDisplayIdentity(port);
    if (port.m_nNoticeFlags != 0) {
        // The count is of time, not of passes: input from the display
        // makes passes come quicker.
        const uint64_t nowMs = ClockMonotonicMs();
        int old = port.m_nNoticeCounter;
        if (nowMs - m_nNoticeCountedMs >= static_cast<uint64_t>(kDuePassMs)) {
            m_nNoticeCountedMs = nowMs;
            old = port.m_nNoticeCounter++;
        }
        if (old >= 3)
            SendHostnameToDisplay(&port);
    }
    time_t now = NowSeconds();
    if (now - m_tLastAddressCheck >= kAddressCheckSeconds) {
        m_tLastAddressCheck = now;
        CMyString addr;
        GetBrLanField("addr:", addr);
        if (addr != port.LastIp()) {
            // The mode is read before the new address shows, so whoever
            // sees the address knows this look is past its mode.
            CMyString proto;
            UciGetLan("proto", proto);
            port.SetLastIp(addr);
            if (proto.IsNotEmpty() && proto.Find("static") < 0) {
                const unsigned char changed = 'b';
                g_pProject->SendDisplayCmd(&changed, 1, false);
            }
        }
    }
}

int CSerialReceive::WaitMs(CCommT418& port)
{
    if (Text(&CProject::m_strDispModel).IsEmpty() || port.m_nNoticeFlags != 0)
        return kDuePassMs;
    const uint64_t due = static_cast<uint64_t>(m_tLastAddressCheck + kAddressCheckSeconds) * 1000;
    const uint64_t now = ClockMonotonicMs();
    return due > now ? static_cast<int>(due - now) : 0;
}
