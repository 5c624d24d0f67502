// Every test of this program starts from the process state the one before it
// found: what the link tests change of the link stack's process-wide state
// is put back when each test ends, so the program passes run whole and in
// any order. Put back: the waits, the application's identity, the stop
// word, the links switched off, what reached the display, a heartbeat answer
// noted for a link and not taken, and a link descriptor that a test cleared
// by hand (its socket 0) while no connection holds it.
#include <gtest/gtest.h>

#include "LinkRig.h"
#include "link/LnpDesc.h"
#include "link/LnpPort.h"
#include "link/LnpRecv.h"
#include "link/SdkSettings.h"
#include "link/ServiceCalls.h"

namespace {
class RestoreLinkState : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override
    {
        m_timings = g_lnpTimings;
        m_identity = g_appIdentity;
        DisplaySide::Get().reset();
    }
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        g_lnpTimings = m_timings;
        g_appIdentity = m_identity;
        g_bExit = 0;
        // Switched off, as a process starts: the next test's link threads
        // never start on this test's settings.
        LumaroOnOff(0, 0, 0, 0, 0, 0, "", "", "", "", 0);
        QeltraOnOff(0, 0, 0, 0, 0, 0, "", "", 0);
        SKYQOnOff(0, 0, "", 0);
        DisplaySide::Get().reset();
        for (int host = eHOST_CONTROLSYS; host <= eHOST_QELTRA; ++host) {
            ACTIVE_SOCKET_DESC* d = lnp_desc_of_host(host);
            lnp_take_heartbeat_response(d);
            if (!example_ConnectedHost_DataStruct(host))
                d->Socket = -1;  // free for the next claim
        }
    }
    LnpTimings m_timings;
    AppIdentityForTests m_identity;
};

const bool kRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new RestoreLinkState);
    return true;
}();
}  // namespace
