// The service calls: settings into the stack, truncations, send gating, and
// the start-up of the service.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "LinkRig.h"
#include "base/Shell.h"
#include "link/ClientLink.h"
#include "link/DeviceTypes.h"
#include "link/OemHooks.h"
#include "link/SdkStart.h"
#include "link/ServerLink.h"
#include "link/ServiceCalls.h"
#include "tests/support/FakeHost.h"
#include "tests/support/FreshProcess.h"
#include "tests/support/NetNs.h"
#include "tests/support/StdoutCapture.h"
#include "tests/support/TempRoot.h"

// Drives the settings calls and reads back, through getters, globals and snapshots, what each one
// stored, cut short, refused or left alone. The settings belong to the process and outlast a test,
// so a test sets what it relies on first and several switch the links off at their end. The send
// test puts socket pairs under the link descriptors and changes their state by hand. The two
// start-up tests replace the shell and the settings wait with recorders before the service starts,
// then check the order of events. The last tests let one thread write whole updates while another
// reads, looking for a mix of two updates.
TEST(LnpServiceCalls, LumaroOnOffStoresAndSwitchingOffKeepsSettings)
{
    // Each text is longer than what is kept: 25 characters against 19 for the user, 20 against 15
    // for the password, 40 against 32 for the room.
    const std::string user25(25, 'u'), pwd20(20, 'p'), room40(40, 'R');
    LumaroOnOff(1, 5000, 7, 1, 1, 5001, room40.c_str(), "192.168.1.10", user25.c_str(), pwd20.c_str(), 1);
    const struct {
        const char* name;
        long long got, want;
    } rows[] = {
        {"enabled", g_bLumaroEnable, 1},
        {"port", OEM_Current_LNPPort(), 5000},
        {"IPID", OEM_Current_IPID(), 7},
        {"TLS", OEM_ControlSys_SSLOn(), 1},
        {"verify", OEM_ControlSys_VerifyPeer(), 1},
        {"TLS port", OEM_ControlSys_SecurePort(), 5001},
        {"changed", OEM_ControlSys_Changed(), 1},
        {"address", controlSysIpNetLong, htonl(0xC0A8010Au)},  // 192.168.1.10, network order
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.got, r.want) << r.name;
    EXPECT_EQ(LnpDevUser(), user25.substr(0, 19));
    EXPECT_EQ(LnpDevPassword(), pwd20.substr(0, 15));
    EXPECT_EQ(std::string(OEM_Current_RoomID()), room40.substr(0, 32));
    // The off call passes other values for port, address and user, so anything it stored would
    // show below. Only the enable flag may change.
    LumaroOnOff(0, 1, 1, 0, 0, 1, "", "10.0.0.1", "", "", 0);
    EXPECT_EQ(g_bLumaroEnable, 0);
    EXPECT_EQ(OEM_Current_LNPPort(), 5000);
    EXPECT_EQ(LnpControlSysAddress(), "192.168.1.10");
    EXPECT_EQ(LnpDevUser(), user25.substr(0, 19));
    // On with empty texts clears credentials and room.
    LumaroOnOff(1, 41794, 3, 0, 0, 41796, "", "ctrl.local", "", nullptr, 0);
    char buf[32];
    uint16_t len;
    EXPECT_EQ(OEM_Get_LumaroDev_Username(buf, sizeof(buf), &len), 0);
    EXPECT_EQ(LnpDevPassword(), "");
    EXPECT_EQ(std::string(OEM_Current_RoomID()), "");
    // A host name has no numeric form, so the network-order address becomes all ones, the value
    // inet_addr gives for text that is not a dotted address. The address check below still answers
    // 0.
    EXPECT_EQ(controlSysIpNetLong, 0xFFFFFFFFu);
    EXPECT_EQ(lnp_check_controlsys_address(), 0);
}

TEST(LnpServiceCalls, QeltraSkyqDiscoveryOrvaneAndIpid)
{
    const struct {
        int useTls, auth;
    } tlsRows[] = {{1, 1}, {0, 0}, {2, 0}};
    // Only the value 1 turns authentication on; 2 counts as off. The last row leaves the flag at
    // 0, so the 1 seen after the off call further down must come from that call.
    for (const auto& r : tlsRows) {
        QeltraOnOff(1, 5000, 9, 5001, r.useTls, 1, "admin", "s3cret", 1);
        EXPECT_EQ(server_authentication_on, r.auth) << r.useTls;
    }
    EXPECT_EQ(OEM_Server_LNPPort(), 5000);
    EXPECT_EQ(OEM_Orvane_IPID(), 9);
    EXPECT_EQ(OEM_Server_SecurePort(), 5001);
    EXPECT_EQ(OEM_Server_Changed(), 1);
    EXPECT_EQ(OEM_ServerSession_Changed(), 1);
    EXPECT_EQ(OEM_Server_Enabled(), 1);
    QeltraOnOff(0, 1, 1, 1, 1, 0, "x", "y", 0);
    EXPECT_EQ(OEM_Server_Enabled(), 0);
    EXPECT_EQ(server_authentication_on, 1);  // follows the argument even when off
    EXPECT_EQ(OEM_Server_LNPPort(), 5000);
    EXPECT_EQ(LnpServerUsername(), "admin");
    // Empty texts act differently here than in LumaroOnOff: an enabling call with them keeps the
    // stored server credentials, while the control system's are cleared.
    QeltraOnOff(1, 5000, 9, 5001, 0, 0, "", "", 0);
    EXPECT_EQ(LnpServerPassword(), "s3cret");  // empty texts keep the stored ones

    // The control system link is switched on first so that the 0 read after SKYQOnOff shows that
    // call switching it off.
    LumaroOnOff(1, 41794, 3, 0, 0, 41796, "", "10.0.0.1", "", "", 0);
    const std::string url(3000, 'h');
    SKYQOnOff(1, 8080, url.c_str(), 1);
    EXPECT_EQ(g_bLumaroEnable, 0);
    // The address text is cut to 2047 characters, out of the 3000 passed.
    EXPECT_EQ(std::string(OEM_Cloud_RegistrationUrl()), url.substr(0, 2047));
    EXPECT_EQ(OEM_SKYQ_UrlPort(), 8080);
    EXPECT_EQ(OEM_SKYQ_VerifyPeer(), 1);
    EXPECT_EQ(OEM_QeltraInCloud_Enabled(), 1);
    SKYQOnOff(0, 1, "", 0);
    EXPECT_EQ(OEM_QeltraInCloud_Enabled(), 0);
    EXPECT_EQ(OEM_SKYQ_UrlPort(), 8080);

    LumaroAutoDiscoveryOnOff(1);
    EXPECT_EQ(OEM_AutoDiscoveryEnabled(), 1);
    OrvaneOnOff(1, 1234, 6);
    EXPECT_EQ(OEM_OrvaneLink_Port(), 1234);
    EXPECT_EQ(OEM_OrvaneLink_IPID(), 6);
    EXPECT_EQ(g_bOrvaneEnable, 1);
    OrvaneOnOff(0, 1, 1);
    EXPECT_EQ(OEM_OrvaneLink_Port(), 1234);
    EXPECT_EQ(g_bOrvaneEnable, 0);
    // The bit above the low sixteen is dropped: 0x10021 is stored as 0x0021.
    ChangeIPID(0x10021);
    EXPECT_EQ(OEM_Current_IPID(), 0x0021);
}

// A port outside 1-65535 is refused: the stored one stays. The ends of the
// range are taken.
TEST(LnpServiceCalls, PortsOutsideTheRangeKeepTheStoredOnes)
{
    // Each setter varies one port and passes fixed valid values for the rest, so a refusal
    // concerns that port alone. The lambdas capture nothing, which lets them convert to plain
    // function pointers.
    const struct {
        const char* what;
        void (*set)(int port);
        int (*get)();
    } rows[] = {
        {"control system port", [](int p) { LumaroOnOff(1, p, 3, 0, 0, 41796, "", "10.0.0.1", "", "", 0); },
         OEM_Current_LNPPort},
        {"control system secure port", [](int p) { LumaroOnOff(1, 41794, 3, 1, 0, p, "", "10.0.0.1", "", "", 0); },
         OEM_ControlSys_SecurePort},
        {"link server port", [](int p) { QeltraOnOff(1, p, 2, 41796, 0, 0, "", "", 0); }, OEM_Server_LNPPort},
        {"link server secure port", [](int p) { QeltraOnOff(1, 41794, 2, p, 0, 0, "", "", 0); },
         OEM_Server_SecurePort},
        {"SKYQ port", [](int p) { SKYQOnOff(1, p, "http://10.0.0.1/skyq", 0); }, OEM_SKYQ_UrlPort},
    };
    for (const auto& r : rows) {
        // 65535 goes first and 1 last, so 1 is the stored port when the bad values are tried.
        for (int good : {65535, 1}) {
            r.set(good);
            EXPECT_EQ(r.get(), good) << r.what;
        }
        // A port merely cut to sixteen bits would show: 65536 would read back as 0 and 99999 as
        // 34463, not as the stored 1.
        for (int bad : {65536, 99999, 0, -1, -65535}) {
            r.set(bad);
            EXPECT_EQ(r.get(), 1) << r.what << " " << bad;
        }
    }
    LumaroOnOff(0, 41794, 3, 0, 0, 41796, "", "", "", "", 0);
    QeltraOnOff(0, 41794, 2, 41796, 0, 0, "", "", 0);
    SKYQOnOff(0, 80, "", 0);
}

TEST(LnpServiceCalls, SendsOnlyOnEstablishedLinks)
{
    const Bytes frame = {0x05, 0x00, 0x05, 0x00, 0x00, 0x03, 0x00, 0x04};
    const struct {
        int (*send)(const unsigned char*, int);
        int hostType;
        int devType;
    } links[] = {
        {SendCommDataToNetLumaroSys, eHOST_CONTROLSYS, 2},
        {SendCommDataToNetOrvane, eHOST_ORVANE, 1},
        {SendCommDataToNetQeltra, eHOST_QELTRA, 3},
    };
    for (const auto& l : links) {
        SockPair sp;
        ACTIVE_SOCKET_DESC* d = AttachDesc(l.hostType, sp.dev, eSOCKET_WAIT_FOR_CONNECT_RESPONSE, l.devType);
        // A dropped frame also returns 0, so the return value cannot tell a caller whether
        // anything was sent; only the silent peer end does.
        EXPECT_EQ(l.send(frame.data(), 8), 0);
        EXPECT_TRUE(sp.recvAll(30).empty()) << l.hostType;
        // Nothing but the state changes between the two sends, so the state alone opens the gate.
        d->State = eSOCKET_LNP_CONNECTION_ESTABLISHED;
        EXPECT_EQ(l.send(frame.data(), 8), 0);
        EXPECT_EQ(sp.recvAll(50), frame) << l.hostType;
        example_Free_ConnectedHost_DataStruct(l.hostType, d);
        EXPECT_EQ(l.send(frame.data(), 8), 0);  // no socket: dropped
    }
}

TEST(LnpServiceCalls, TextSettingsAreNeverReadTorn)
{
    std::atomic<bool> stop{false};
    // Both texts have 19 characters, the longest user name kept, so neither is cut and a mixture
    // of the two equals neither.
    const std::string a(19, 'a'), b(19, 'b');
    std::thread writer([&] {
        while (!stop) {
            LnpSetDevUser(a.c_str());
            LnpSetDevUser(b.c_str());
            OEM_Set_Server_Password(a.c_str());
            OEM_Set_Server_Password(b.c_str());
        }
    });
    // Wait for the first writes.
    while (LnpDevUser() != a && LnpDevUser() != b) {
    }
    // Until the writer has stored both settings, texts left by earlier tests could be read and
    // counted as torn.
    while (LnpServerPassword() != a && LnpServerPassword() != b) {
    }
    int torn = 0;
    for (int i = 0; i < 20000; ++i) {
        // Each read is copied once and the copy compared twice. Reading again for the second
        // comparison could catch the other text and miscount.
        const std::string u = LnpDevUser();
        const std::string p = OEM_Server_Password();
        if ((u != a && u != b) || (p != a && p != b))
            ++torn;
    }
    // The writer loops until this flag is set, so joining first would hang.
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0);
}

TEST(LnpServiceCalls, StartsTheServiceOnceWithTheSettingsScriptInOrder)
{
    // The service starts once a process: the test runs in a process of its own.
    ExpectInFreshProcess([] {
        REQUIRE_PRIVATE_NETNS();
        UseShortLinkTimings();
        // The hook and the settings wait run during start-up, outside this thread's control, so
        // the command list is touched under this lock.
        std::mutex mu;
        std::vector<std::string> commands;
        SetShellHook([&](const std::string& c) {
            std::lock_guard<std::mutex> lk(mu);
            commands.push_back(c);
            return 0;
        });
        LnpSetDefaultDevCredential("Word1");
        QeltraOnOff(1, 41794, 3, 41796, 0, 0, "", "", 0);
        // The settings channel as start-up sees it: the wait comes after every
        // script run, with the mark taken before them, and nothing listens yet.
        static std::atomic<int> waits{0};
        static std::atomic<size_t> commandsAtWait{0};
        static std::atomic<bool> listeningAtWait{false};
        static std::atomic<uint64_t> markAtWait{0};
        // The callbacks below are plain function pointers and can capture nothing, so they reach
        // the local list and lock through these static pointers. That holds because this body runs
        // once in its process.
        static std::vector<std::string>* seen = &commands;
        static std::mutex* seenLock = &mu;
        static const LnpSettingsAwait await = {
            [] { return uint64_t(41); },
            [](uint64_t mark, const char* const* sections, size_t count, int) {
                std::lock_guard<std::mutex> lk(*seenLock);
                markAtWait = mark;
                // The count is taken before the applied sections join the same list, so it covers
                // script runs only: nine are expected.
                commandsAtWait = seen->size();
                listeningAtWait = WaitForListening(41794, 0);
                for (size_t i = 0; i < count; ++i)
                    seen->push_back(std::string("applied ") + sections[i]);
                ++waits;
                return true;
            }};
        // The wait must be in place before the service starts, because start-up is what calls it.
        lnp_set_settings_await(&await);
        IntializeSdk(0);
        // The second start must change nothing: a repeated one would show as a second wait or as
        // more than 9 + 9 entries in the list.
        IntializeSdk(0);
        // Listening comes after the settings wait, so once the port answers, the values recorded
        // by the wait can be read.
        EXPECT_TRUE(WaitForListening(41794, 3000));
        EXPECT_EQ(waits, 1);
        EXPECT_EQ(markAtWait, 41u);
        EXPECT_EQ(commandsAtWait, 9u);
        EXPECT_FALSE(listeningAtWait);
        {
            std::lock_guard<std::mutex> lk(mu);
            const std::vector<std::string> want = {
                "lua /etc/clienttsts.lua tcpserver",      "lua /etc/clienttsts.lua lumarocontrol",
                "lua /etc/clienttsts.lua tcpclient",      "lua /etc/clienttsts.lua lumaroqeltraskyq",
                "lua /etc/clienttsts.lua lumaroqeltra",   "lua /etc/clienttsts.lua auto",
                "lua /etc/clienttsts.lua amx",            "lua /etc/clienttsts.lua hostname",
                "lua /etc/clienttsts.lua pyracloud"};
            // The minimum keeps the range valid when fewer than nine commands ran; the comparison
            // then fails instead of reading past the end.
            std::vector<std::string> script(commands.begin(), commands.begin() + std::min<size_t>(9, commands.size()));
            EXPECT_EQ(script, want);
            std::vector<std::string> applied(commands.begin() + script.size(), commands.end());
            ASSERT_EQ(applied.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) {
                // Dropping the 8 characters of "applied " leaves the section name: "applied amx"
                // becomes "amx", which must match the script run at the same position.
                EXPECT_EQ("lua /etc/clienttsts.lua " + applied[i].substr(8), want[i]);
            }
        }
        EXPECT_EQ(LnpDevUser(), "Word1");
        EXPECT_EQ(LnpDevPassword(), "Word1");
        EXPECT_STREQ(Lumaro_ConnectedDev_Name(), "LMX2 Display");
        EXPECT_EQ(lnp_if_timer_started(), 1);
        // One accept loop: one host is served, the listener is single.
        FakeHost h;
        ASSERT_TRUE(h.connect("127.0.0.1", 41794, false));
        EXPECT_EQ(h.recv(), (Bytes{0x0F, 0x00, 0x01, 0x02}));
        UninitSdk();
        // The hook refers to the local lock and list, so it is removed before they go out of
        // scope.
        SetShellHook(nullptr);
    });
}

// Start-up whose settings never all come: the wait gives up after its bound
// (the settings channel's wait answers false), and the link server goes on
// to listen, with a line saying so.
TEST(LnpServiceCalls, StartUpGoesOnWithALogLineWhenASectionNeverComes)
{
    // The service starts once a process: the test runs in a process of its own.
    ExpectInFreshProcess([] {
        REQUIRE_PRIVATE_NETNS();
        UseShortLinkTimings();
        TempRoot root("startup");
        root.write("/root/lnp_debug_error", "");
        SetShellHook([](const std::string&) { return 0; });
        QeltraOnOff(1, 41794, 3, 41796, 0, 0, "", "", 0);
        // Stays set: the start-up thread reads it, and it starts once a process.
        g_lnpTimings.settingsWaitMs = 1234;
        // Both start at the opposite of what is expected, so the checks fail if the wait is never
        // called.
        static std::atomic<int> boundAtWait{-1};
        static std::atomic<bool> listeningAtWait{true};
        static const LnpSettingsAwait await = {
            [] { return uint64_t(7); },
            [](uint64_t, const char* const*, size_t, int ms) {
                // The bound is only recorded and the answer comes at once, so the test does not
                // spend those 1234 ms.
                boundAtWait = ms;
                listeningAtWait = WaitForListening(41794, 0);
                return false;  // a section did not come within ms
            }};
        // Capturing begins before start-up so that its log line falls inside.
        StdoutCapture out;
        lnp_set_settings_await(&await);
        IntializeSdk(0);
        EXPECT_TRUE(WaitForListening(41794, 3000));
        EXPECT_EQ(boundAtWait, 1234);
        EXPECT_FALSE(listeningAtWait);
        EXPECT_NE(out.sofar().find("settings not all applied within 1234 ms, starting with what is in place\n"),
                  std::string::npos)
            << out.sofar();
        UninitSdk();
        lnp_set_settings_await(nullptr);
        SetShellHook(nullptr);
    });
}

namespace {
// Applies two whole updates in turn on another thread while this one reads:
// every view taken must be the view of one update or the other, never a mix.
template <typename View>
void ExpectEveryViewWhole(void (*applyA)(), void (*applyB)(), View (*take)())
{
    applyA();
    const View a = take();
    applyB();
    const View b = take();
    // Two equal views would make a mix impossible to detect, so the test ends here, before the
    // writer starts.
    ASSERT_FALSE(a == b);
    // Reads go on while the writer makes its rounds, however the threads
    // are scheduled.
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread writer([&] {
        for (; !stop && rounds < 5000; ++rounds) {
            applyA();
            applyB();
        }
    });
    int mixed = 0;
    while (rounds < 5000 && mixed == 0) {
        const View v = take();
        // A view with IPID 7 from one update and user "userB" from the other equals neither
        // reference and counts as mixed.
        if (!(v == a) && !(v == b))
            ++mixed;
    }
    // After a mix the reader leaves early; the flag spares the writer its remaining rounds.
    stop = true;
    writer.join();
    EXPECT_EQ(mixed, 0);
}

struct ServerView {
    ServerSnapshot s;
    bool operator==(const ServerView& o) const
    {
        return s.port == o.s.port && s.ipid == o.s.ipid && s.tls == o.s.tls && s.verify == o.s.verify &&
               s.user == o.s.user && s.password == o.s.password;
    }
};
// One Take call fills every field compared; separate getter calls could straddle an update.
ServerView TakeServerView() { return {ServerSnapshot::Take()}; }

struct ClientView {
    LnpSettings s;
    bool operator==(const ClientView& o) const
    {
        // Only settings that LumaroOnOff changes are compared, so the rest of the snapshot has no
        // bearing on the result.
        const LnpSettingKey numbers[] = {eLNP_CURRENT_LNP_PORT, eLNP_CURRENT_IPID, eLNP_CONTROLSYS_SSL_ON,
                                         eLNP_CONTROLSYS_VERIFY, eLNP_CONTROLSYS_SECURE_PORT,
                                         eLNP_CONTROLSYS_IP_NET_LONG};
        const LnpTextKey texts[] = {eLNP_CONTROLSYS_ADDRESS, eLNP_DEV_USER, eLNP_DEV_PASSWORD, eLNP_ROOM_ID};
        for (LnpSettingKey k : numbers)
            if (s.number[k] != o.s.number[k])
                return false;
        for (LnpTextKey k : texts)
            if (s.text[k] != o.s.text[k])
                return false;
        return true;
    }
};
ClientView TakeClientView() { return {LnpSettingsSnapshot()}; }
}  // namespace

TEST(LnpServiceCalls, AListenerNeverSeesHalfAServerUpdate)
{
    ExpectEveryViewWhole<ServerView>(
        [] { QeltraOnOff(1, 5100, 7, 5101, 0, 0, "userA", "wordA", 0); },
        [] { QeltraOnOff(1, 5200, 9, 5201, 1, 1, "userB", "wordB", 1); }, TakeServerView);
    QeltraOnOff(0, 41794, 2, 41796, 0, 0, "", "", 0);
}

TEST(LnpServiceCalls, AClientReaderNeverSeesHalfAControlSystemUpdate)
{
    // The two updates differ in all ten compared settings, so a stale value in any of them shows.
    ExpectEveryViewWhole<ClientView>(
        [] { LumaroOnOff(1, 5100, 7, 0, 0, 5101, "roomA", "10.0.0.1", "userA", "wordA", 0); },
        [] { LumaroOnOff(1, 5200, 9, 1, 1, 5201, "roomB", "10.0.0.2", "userB", "wordB", 1); }, TakeClientView);
    LumaroOnOff(0, 41794, 3, 0, 0, 41796, "", "", "", "", 0);
}
