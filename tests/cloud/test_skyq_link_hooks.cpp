// The cloud library's SKYQ client as the link stack reaches it: through the
// link's SKYQ hooks table (link/SkyqHooks.h), which RegisterSkyqLinkHooks
// fills; and the cloud link's receive parser and heartbeat timer on a link
// descriptor with the client's lock hooks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "cloud/SkyqLink.h"
#include "link/CloudLink.h"
#include "link/LinkTestUtil.h"
#include "link/LnpDesc.h"
#include "link/LnpRecv.h"
#include "link/OemHooks.h"
#include "link/SkyqHooks.h"

// The SKYQ cloud link as the link stack reaches it (link/SkyqHooks.h).
TEST(SkyqLinkHooks, UnregisteredHooksGiveNoCloudLink)
{
    SkyqLink_SetHooks(nullptr);
    EXPECT_EQ(LnpSkyqTcpConnect(0x0A630001, 443, 1), nullptr);
    EXPECT_EQ(LnpSkyqClientThread(nullptr), nullptr);
    EXPECT_EQ(LnpSkyqSetProxyUrl("https://example.invalid/"), 0);
    LnpSkyqSetSSLHandles(0, nullptr, nullptr, nullptr);
    LnpSkyqFreeSSLHandles(0);
    RegisterSkyqLinkHooks();
}

TEST(LnpCloudLink, AnswersHeartbeatsNotesAnswersAndLeavesOnRedirect)
{
    SockPair sp;
    ACTIVE_SOCKET_DESC* d = AttachDesc(eHOST_QELTRA, sp.dev, eSOCKET_LNP_CONNECTION_ESTABLISHED, 3);
    d->pfLock = example_mutex_lock_qeltra_app;
    d->pfUnlock = example_mutex_unlock_qeltra_app;
    d->HeartbeatAndRepeatDigitals = 1;  // agreed at the connect: heartbeats are answered
    const Bytes in = Concat({{0x0D, 0x00, 0x02, 0x00, 0x07}, {0x0E, 0x00, 0x02, 0x00, 0x00}});
    memcpy(d->RxBuffer, in.data(), in.size());
    d->NumBytesInRxBuffer = (int)in.size();
    Lumaro_ProcLNP_QeltraMsg(d);
    EXPECT_EQ(sp.recvAll(50), (Bytes{0x0E, 0x00, 0x02, 0x00, 0x07}));
    EXPECT_EQ(lnp_take_heartbeat_response(d), 1);
    EXPECT_EQ(lnp_take_heartbeat_response(&ServerSocketDesc), 0);  // only this link
    const Bytes redirect = {0x20, 0x00, 0x02, 0x00, 0x00, 0x0D, 0x00, 0x02, 0x00, 0x00};
    memcpy(d->RxBuffer, redirect.data(), redirect.size());
    d->NumBytesInRxBuffer = (int)redirect.size();
    Lumaro_ProcLNP_QeltraMsg(d);
    EXPECT_EQ(d->Socket, -1);
    EXPECT_EQ(d->State, eSOCKET_LNP_CONNECTION_BROKEN);
    EXPECT_EQ(OEM_ConnectedHost_DataStruct(eHOST_QELTRA), nullptr);
}

TEST(LnpCloudLink, HeartbeatTimerGivesUpAfterFourMisses)
{
    SockPair sp;
    ACTIVE_SOCKET_DESC* d = AttachDesc(eHOST_QELTRA, sp.dev, eSOCKET_LNP_CONNECTION_ESTABLISHED, 3);
    for (int miss = 1; miss <= 3; ++miss) {
        d->RepeatTimers[3].Ticks = 1;
        lnp_process_skyq_lnpmsg_timers(d);
        EXPECT_EQ(sp.recvAll(30), (Bytes{0x0D, 0x00, 0x02, 0x00, 0x00})) << miss;
        EXPECT_EQ(d->RepeatTimers[3].Ticks, 120u);
    }
    d->RepeatTimers[3].Ticks = 1;
    lnp_process_skyq_lnpmsg_timers(d);
    EXPECT_EQ(d->Socket, -1);
}
