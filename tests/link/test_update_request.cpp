// Repeat digitals, update requests, the link-level handlers and the single
// application tick.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "LinkRig.h"
#include "link/ClientLink.h"
#include "link/Lumanet.h"
#include "link/OemHooks.h"
#include "link/UpdateRequest.h"
#include "tests/support/FreshProcess.h"
#include "tests/support/TempRoot.h"

namespace {
ACTIVE_SOCKET_DESC* ServerDescWithHooks()
{
    ACTIVE_SOCKET_DESC* d = &ServerSocketDesc;
    d->ClearFields();
    lnp_reset_desc_common(d);
    d->DevType = 1;
    d->pfLock = oem_mutex_lock_orvane_app;
    d->pfUnlock = oem_mutex_unlock_orvane_app;
    return d;
}
}  // namespace

TEST(LnpRepeatDigitals, HeldPressesAreFilteredAndReleasedByTheTimer)
{
    ACTIVE_SOCKET_DESC* d = ServerDescWithHooks();
    ClearRecordedJoins();
    EXPECT_EQ(ProcessIncomingDigital_2(d, 12, 1), 0);
    EXPECT_EQ(d->RepeatTimers[4].Join, 12);  // the last free slot scanned
    EXPECT_EQ(d->RepeatTimers[4].Ticks, 4u);
    EXPECT_EQ(ProcessIncomingDigital_2(d, 12, 1), -2);  // still held
    // Another join: implied release of 12 (without a release sent), a second slot.
    EXPECT_EQ(ProcessIncomingDigital_2(d, 13, 1), 0);
    EXPECT_EQ(g_nLastRepeatDigitalJoin, 13);
    int armed = 0;
    for (const auto& t : d->RepeatTimers)
        armed += t.Ticks > 0;
    EXPECT_EQ(armed, 2);
    EXPECT_TRUE(RecordedJoins().empty());
    // Four ticks without a release: both joins are released with value 0.
    for (int i = 0; i < 3; ++i)
        lnp_process_server_timers(d);
    EXPECT_TRUE(RecordedJoins().empty());
    lnp_process_server_timers(d);
    EXPECT_EQ(RecordedJoins(), (std::vector<RecordedJoin>{{'d', 13, 0, d}, {'d', 12, 0, d}}));
    for (const auto& t : d->RepeatTimers) {
        EXPECT_EQ(t.Join, -1);
    }
}

TEST(LnpRepeatDigitals, ReleasesAndSlotRules)
{
    ACTIVE_SOCKET_DESC* d = ServerDescWithHooks();
    // A release with no slot: nothing changes and the release is dispatched.
    EXPECT_EQ(set_lnp_digital_repeat_timer(d, 0, 12), 0);
    EXPECT_EQ(ProcessIncomingDigital_2(d, 12, 0), 0);
    // With slots 1 and 3 free, a new press lands in slot 3.
    for (int i : {0, 2, 4})
        d->RepeatTimers[i] = {5, 100 + i};
    EXPECT_EQ(set_lnp_digital_repeat_timer(d, 4, 7), 1);
    EXPECT_EQ(d->RepeatTimers[3].Join, 7);
    EXPECT_EQ(d->RepeatTimers[1].Join, -1);
    // A sixth held join gets no timer.
    d->RepeatTimers[1] = {5, 101};
    EXPECT_EQ(set_lnp_digital_repeat_timer(d, 4, 8), 0);
    // Updating and freeing a held join's slot.
    EXPECT_EQ(set_lnp_digital_repeat_timer(d, 9, 7), 1);
    EXPECT_EQ(d->RepeatTimers[3].Ticks, 9u);
    EXPECT_EQ(set_lnp_digital_repeat_timer(d, 0, 7), 1);
    EXPECT_EQ(d->RepeatTimers[3].Join, -1);
    // Without lock hooks nothing is decided.
    d->pfLock = nullptr;
    EXPECT_EQ(ProcessIncomingDigital_2(d, 12, 1), -1);
    EXPECT_EQ(ProcessIncomingDigital_2(nullptr, 12, 1), -1);
}

TEST(LnpUpdateRequest, AllOffEndOfQueryAndEncapsulation)
{
    ACTIVE_SOCKET_DESC* d = ServerDescWithHooks();
    unsigned char buf[99];
    d->TxBuffer[1] = 18;  // a 20-byte packet
    EXPECT_EQ(EncapsulateLumanetPacket(d, buf, 99), -3);
    EXPECT_EQ(EncapsulateLumanetPacket(d, buf, 10), -2);
    d->TxLongLength = 1;
    EXPECT_EQ(EncapsulateLumanetPacket(d, buf, 99), -1);
    EXPECT_EQ(EncapsulateLumanetPacket(nullptr, buf, 99), -1);
    d->TxLongLength = 0;
    // The update request builds the all-clear along the path it came in by
    // and sends nothing.
    SockPair sp;
    ACTIVE_SOCKET_DESC* s = AttachDesc(eHOST_ORVANE, sp.dev, eSOCKET_LNP_CONNECTION_ESTABLISHED, 1);
    s->RxInnermostID = 3;
    ProcessUpdateRequestMessage(s, 1);
    EXPECT_GT(s->NumBytesUsedInTxBuffer, 0);
    EXPECT_TRUE(sp.recvAll(30).empty());
    ProcessUpdateRequestMessage(nullptr, 0);
    example_Free_ConnectedHost_DataStruct(eHOST_ORVANE, s);

    TempRoot root("upd");
    root.touch("/root/lnp_debug");
    for (int role : {1, 0}) {
        StdoutCapture cap;
        ClientSocketDesc.ClientRole = role;
        ClientSocketDesc.DevType = 2;
        ProcessControlAllOff(&ClientSocketDesc);
        const std::string out = cap.text();
        EXPECT_EQ(out.find("all off notice") != std::string::npos, role == 1) << out;
    }
    StdoutCapture cap;
    ProcessEndOfQueryResponseMessage(&ClientSocketDesc);
    EXPECT_NE(cap.text().find("Host(0):EndOfQueryResponseMessage"), std::string::npos);
}

TEST(LnpUpdateRequest, RawBufferDumpLayout)
{
    Bytes b(17);
    for (int i = 0; i < 17; ++i)
        b[i] = (unsigned char)i;
    EXPECT_EQ(LnpRawBuffText(b.data(), 17),
              "|00|01|02|03|04|05|06|07|08|09|0A|0B|0C|0D|0E|0F|\r\n|10|\r\n");
}

// The tick is armed once a process: the test runs in a process of its own.
TEST(LnpTick, RunsOnceFromAThreadAfterTheDelay)
{
    ExpectInFreshProcess([] {
        EXPECT_EQ(lnp_timer_delay_seconds(9), 5);
        EXPECT_EQ(lnp_timer_delay_seconds(3), 3);
        SockPair sp;
        ACTIVE_SOCKET_DESC* d = AttachDesc(eHOST_CONTROLSYS, sp.dev, eSOCKET_LNP_CONNECTION_ESTABLISHED, 2);
        d->ClientHeartbeatTimer = 1;
        TimerCallback(SIGUSR1);  // another signal: nothing
        EXPECT_TRUE(sp.recvAll(20).empty());
        const auto t0 = std::chrono::steady_clock::now();
        SetSignalTimer(1);
        SetSignalTimer(1);  // armed once only
        EXPECT_EQ(lnp_if_timer_started(), 1);
        const Bytes hb = sp.recvWithin(3000);
        const auto waited = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(hb, (Bytes{0x0D, 0x00, 0x02, 0x00, 0x00}));
        EXPECT_GE(waited, std::chrono::milliseconds(900));
        // The tick works on the timers under the link's lock: taken here, it
        // waits for the tick to finish.
        ASSERT_EQ(oem_mutex_lock_controlsys_app(3000), 0);
        EXPECT_EQ(d->ClientHeartbeatTimer, 40);
        d->ClientHeartbeatTimer = 1;
        oem_mutex_unlock_controlsys_app();
        EXPECT_TRUE(sp.recvAll(1500).empty());  // no second tick
        example_Free_ConnectedHost_DataStruct(eHOST_CONTROLSYS, d);
    });
}

TEST(LnpTick, ClientTimersGiveUpTheLink)
{
    const struct {
        int ACTIVE_SOCKET_DESC::*timer;
    } rows[] = {{&ACTIVE_SOCKET_DESC::ClientConnectTimer},
                {&ACTIVE_SOCKET_DESC::ClientDisconnectTimer},
                {&ACTIVE_SOCKET_DESC::ClientProgReadyTimer}};
    for (const auto& r : rows) {
        SockPair sp;
        ACTIVE_SOCKET_DESC* d = AttachDesc(eHOST_CONTROLSYS, sp.dev, eSOCKET_WAIT_FOR_CONNECT_RESPONSE, 2);
        d->*r.timer = 2;
        lnp_process_client_timers(d);
        EXPECT_EQ(d->Socket, sp.dev);
        lnp_process_client_timers(d);
        EXPECT_EQ(d->Socket, -1);
        EXPECT_EQ(d->State, eSOCKET_LNP_CONNECTION_BROKEN);
    }
}
