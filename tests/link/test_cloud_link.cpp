// The cloud link's session as the link stack holds it: the application
// timer's tick reaches it without any cloud client registered, and the
// node's first update request of a session brings the link online once.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "link/CloudLink.h"
#include "link/DisplayExit.h"
#include "link/LinkTestUtil.h"
#include "link/LnpDesc.h"
#include "link/LnpPort.h"
#include "link/SdkSettings.h"
#include "link/SdkStart.h"

namespace {
// The session's lock hooks, counting their calls.
std::mutex g_hookMu;
int g_locks = 0;
int g_unlocks = 0;
int CountingLock(int)
{
    std::lock_guard<std::mutex> g(g_hookMu);
    ++g_locks;
    return 0;
}
int CountingUnlock()
{
    std::lock_guard<std::mutex> g(g_hookMu);
    ++g_unlocks;
    return 0;
}

// The link events handed to the display (frames are left out).
std::mutex g_eventsMu;
std::vector<int> g_events;
int RecordNetToCom(const unsigned char* data, int length)
{
    std::lock_guard<std::mutex> g(g_eventsMu);
    if (!data)
        g_events.push_back(length);
    return 0;
}

class CloudLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_saved = g_pfSendNetDataToCom;
        SetCallBack(1, (void*)RecordNetToCom);
        std::lock_guard<std::mutex> g(g_eventsMu);
        g_events.clear();
    }
    void TearDown() override
    {
        if (m_desc)
            example_Free_ConnectedHost_DataStruct(eHOST_QELTRA, m_desc);
        SetCallBack(1, (void*)m_saved);
    }
    ACTIVE_SOCKET_DESC* Attach(int state)
    {
        m_desc = AttachDesc(eHOST_QELTRA, m_sp.dev, state, LNP_DEVTYPE_CLOUD);
        m_desc->pfLock = CountingLock;
        m_desc->pfUnlock = CountingUnlock;
        return m_desc;
    }
    static void Receive(ACTIVE_SOCKET_DESC* d, const Bytes& in)
    {
        memcpy(d->RxBuffer, in.data(), in.size());
        d->NumBytesInRxBuffer = (int)in.size();
    }
    static std::vector<int> Events()
    {
        std::lock_guard<std::mutex> g(g_eventsMu);
        return g_events;
    }

    SockPair m_sp;
    ACTIVE_SOCKET_DESC* m_desc = nullptr;
    LnpNetToComFn m_saved = nullptr;
};

}  // namespace

TEST_F(CloudLinkTest, TheTimerTickCountsTheCloudLinkDownBetweenItsLockHooks)
{
    // No cloud client is registered in this program.
    ACTIVE_SOCKET_DESC* d = Attach(eSOCKET_LNP_CONNECTION_ESTABLISHED);
    d->RepeatTimers[3].Ticks = 2;
    {
        std::lock_guard<std::mutex> g(g_hookMu);
        g_locks = g_unlocks = 0;
    }
    Lumaro_LNP_App_Timer_Handler();
    EXPECT_EQ(d->RepeatTimers[3].Ticks, 1u);
    EXPECT_TRUE(m_sp.recvAll(20).empty());
    Lumaro_LNP_App_Timer_Handler();  // ran out: a miss, and a heartbeat
    EXPECT_EQ(m_sp.recvWithin(1000), (Bytes{0x0D, 0x00, 0x02, 0x00, 0x00}));
    EXPECT_EQ(d->RepeatTimers[3].Ticks, 120u);
    EXPECT_EQ(d->MissedHeartbeats, 1);
    std::lock_guard<std::mutex> g(g_hookMu);
    EXPECT_EQ(g_locks, 2);
    EXPECT_EQ(g_unlocks, 2);
}

TEST_F(CloudLinkTest, TheFirstUpdateRequestOfASessionBringsTheLinkOnlineOnce)
{
    ACTIVE_SOCKET_DESC* d = Attach(eSOCKET_LNP_CONNECTION_ESTABLISHED);
    // Other messages, and data that is not the update request, do not.
    Receive(d, Concat({{0x0D, 0x00, 0x02, 0x00, 0x00}, {0x05, 0x00, 0x05, 0x00, 0x00, 0x02, 0x04, 0x00}}));
    Lumaro_ProcLNP_QeltraMsg(d);
    EXPECT_TRUE(Events().empty());
    Receive(d, kUpdateRequest);
    Lumaro_ProcLNP_QeltraMsg(d);
    EXPECT_EQ(Events(), (std::vector<int>{-1}));
    Receive(d, kUpdateRequest);
    Lumaro_ProcLNP_QeltraMsg(d);
    EXPECT_EQ(Events(), (std::vector<int>{-1}));
    // A new session on the descriptor comes online anew.
    example_Free_ConnectedHost_DataStruct(eHOST_QELTRA, d);
    SockPair next;
    d = AttachDesc(eHOST_QELTRA, next.dev, eSOCKET_LNP_CONNECTION_ESTABLISHED, LNP_DEVTYPE_CLOUD);
    d->pfLock = CountingLock;
    d->pfUnlock = CountingUnlock;
    Receive(d, kUpdateRequest);
    Lumaro_ProcLNP_QeltraMsg(d);
    EXPECT_EQ(Events(), (std::vector<int>{-1, -1}));
    example_Free_ConnectedHost_DataStruct(eHOST_QELTRA, d);
    m_desc = nullptr;
}
