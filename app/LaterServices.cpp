// The least of the services later work builds in full (see LaterServices.h).
#include "app/LaterServices.h"

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "app/AppServices.h"
#include "app/DisplayFrame.h"
#include "app/Project.h"
#include "base/Globals.h"
#include "base/Log.h"
#include "base/SockUtil.h"
#include "joins/StandbyReport.h"



namespace {
// Sleeps in steps of 100 ms while cond holds and g_bQuit is clear.
template <class F>
void IdleWhile(F cond)
{
    while (!g_bQuit && cond())
        SleepMs(100);
}

std::mutex g_pyraUrlLock;
std::string g_strPyraCloudUrl;
}  // namespace

// ---- responders and the tick: nothing to do yet.
void* TickThread(void*)
{
    IdleWhile([] { return true; });
    return nullptr;
}

void* Udp5320ResponderThread(void*)
{
    IdleWhile([] { return true; });
    return nullptr;
}

void* Udp4352ResponderThread(void*)
{
    IdleWhile([] { return true; });
    return nullptr;
}

// ---- display settings protocol: the display's set frames are taken (its
// acknowledgements, and its power-state report, which switches the standby
// state); its queries are not answered yet and go on to the router.
int ProcessDisplaySettingsFrame(CCommT418* port, unsigned char* frame, int len)
{
    if (!frame || len < 7 || frame[0] != '!' || (frame[1] != '0' && frame[1] != '1') || frame[5] != 0x02 ||
        frame[2] != kKindSet)
        return 0;
    if (frame[6] == 'Q' && g_pProject) {
        DisplayFrameView v;
        int value = 0;
        if (ParseDisplayFrame(frame, len, &v) && v.bodyLen >= 2)
            value = atoi(std::string(reinterpret_cast<char*>(frame) + 7, v.bodyLen - 1).c_str());
        g_pProject->m_bDisplayStandby = value == 0 ? 1 : 0;
        if (g_pProject->m_bDisplayStandby)
            SendShutDownMsgToNet(port);
        else
            port->m_nNoticeFlags = 0x1f;
    }
    return 1;
}

// ---- device-cloud connector
void SetPyraCloudUrl(const char* url)
{
    std::lock_guard<std::mutex> g(g_pyraUrlLock);
    g_strPyraCloudUrl = url ? url : "";
}

void PyraWorkQueueInit() {}

void* PyraThreadWork(void*)
{
    IdleWhile([] { return true; });
    return nullptr;
}
