// The activity and carrier watchdog: while the display is in standby and
// nothing comes from the network for it, a carrier reported down for 181 s
// makes the module send the display its shutdown command 'M'. Every data
// path calls the check after each read; the tick calls it once a second.
#include <cstdio>
#include <string>

#include "app/AppServices.h"
#include "app/Project.h"
#include "base/DeviceRoot.h"
#include "base/Globals.h"
#include "base/HooksTable.h"
#include "base/Log.h"
#include "base/SockUtil.h"

namespace {
constexpr int kCarrierDownLimitSeconds = 181;
constexpr unsigned kTickMs = 1000;

HooksTable<ActivityCheckHooks> g_checkHooks;

// The carrier file's first line with its line end: 1 when read, 0 when the
// file is missing (the count then neither restarts nor advances).
int ReadCarrierLine(std::string* line)
{
    FILE* f = fopen(DevicePath("/tmp/carrier").c_str(), "re");
    if (!f)
        return 0;
    char buf[16] = {};
    if (fgets(buf, sizeof buf, f))
        *line = buf;
    fclose(f);
    return 1;
}
}  // namespace

void CProject::CheckActivity(bool data)
{
    {
        // Reading, comparing and restarting the count are one step, so one
        // expiry sends one 'M' whichever thread gets there first.
        std::unique_lock<std::mutex> g(m_lockCarrier, std::try_to_lock);
        if (!g.owns_lock()) {
            if (g_checkHooks.Get().waitsItsTurn)
                g_checkHooks.Get().waitsItsTurn();
            g.lock();
        }
        if (data || !m_bDisplayStandby) {
            m_tmCarrier.SetToNow();
            return;
        }
        std::string line;
        if (!ReadCarrierLine(&line))
            return;
        CMyTime now;
        if (line != "0") {
            m_tmCarrier.SetToNow();
            return;
        }
        if ((now - m_tmCarrier).GetTotalSeconds(1) < kCarrierDownLimitSeconds)
            return;
        if (g_checkHooks.Get().expired)
            g_checkHooks.Get().expired();
        LnpLog("Send Shutdown Cmd Send =========================!!\n");
        m_tmCarrier.SetToNow();
    }
    SendShutdownCmd();
}

void SetActivityCheckHooks(const ActivityCheckHooks* hooks)
{
    g_checkHooks.Set(hooks);
}

void* TickThread(void*)
{
    while (!g_bQuit) {
        SleepMs(kTickMs);
        if (g_pProject)
            g_pProject->CheckActivity(false);
    }
    return nullptr;
}
