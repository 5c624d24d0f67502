// Settings defaults and limits, callbacks, the frame path to the display.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "LinkTestUtil.h"
#include "base/Globals.h"
#include "link/LnpMessage.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"
#include "tests/support/FreshProcess.h"

namespace {
std::vector<Bytes> g_calls;
int Record(const unsigned char* data, int len)
{
    g_calls.push_back(data ? Bytes(data, data + len) : Bytes{(unsigned char)(len & 0xFF)});
    return 0;
}
int Other(const unsigned char*, int) { return 0; }
}  // namespace

// The settings a process starts with: read in a process of its own, as the
// tests before this one change them.
TEST(LnpSettings, Defaults)
{
    ExpectInFreshProcess([] {
        const struct {
            const char* name;
            long long value, expected;
        } rows[] = {
            {"control-system port", OEM_Current_LNPPort(), 41794},
            {"control-system TLS port", OEM_ControlSys_SecurePort(), 41796},
            {"control-system TLS", OEM_ControlSys_SSLOn(), 0},
            {"control-system verify", OEM_ControlSys_VerifyPeer(), 0},
            {"device IPID", OEM_Current_IPID(), 3},
            {"server IPID", OEM_Orvane_IPID(), 2},
            {"server port", OEM_Server_LNPPort(), 41794},
            {"server TLS port", OEM_Server_SecurePort(), 41796},
            {"server TLS", OEM_Server_SSLOn(), 0},
            {"server enabled", OEM_Server_Enabled(), 0},
            {"server authentication", server_authentication_on, 0},
            {"cloud port", OEM_SKYQ_UrlPort(), 80},
            {"cloud enabled", OEM_QeltraInCloud_Enabled(), 0},
            {"orvane link port", OEM_OrvaneLink_Port(), 41794},
            {"orvane link IPID", OEM_OrvaneLink_IPID(), 3},
            {"link enabled", g_bLumaroEnable, 0},
            {"discovery enabled", DevAutoDiscoveryEnabled, 0},
            {"auto-discovery port", OEM_AutoDiscoveryPort(), 41794},
        };
        for (const auto& r : rows)
            EXPECT_EQ(r.value, r.expected) << r.name;
        EXPECT_EQ(std::string(OEM_Server_Username()), "");
        EXPECT_EQ(std::string(OEM_Current_RoomID()), "");
        EXPECT_NE(std::string(OEM_Cloud_RegistrationUrl()).find("/qeltra/devicemanager/api/devicemanager"),
                  std::string::npos);
        // The device credential defaults to the product's credential word.
        EXPECT_FALSE(LnpDefaultDevCredential().empty());
        EXPECT_EQ(LnpDevUser(), LnpDefaultDevCredential());
        EXPECT_EQ(LnpDevPassword(), LnpDefaultDevCredential());
    });
}

TEST(LnpSettings, TextsAreCutToTheirLimits)
{
    const std::string longText(3000, 'x');
    const struct {
        const char* name;
        std::function<void(const char*)> set;
        std::function<std::string()> get;
        size_t limit;
    } rows[] = {
        {"server user", [](const char* t) { OEM_Set_Server_Username(t); }, [] { return std::string(OEM_Server_Username()); }, 19},
        {"server password", [](const char* t) { OEM_Set_Server_Password(t); }, [] { return LnpServerPassword(); }, 19},
        {"room ID", [](const char* t) { OEM_Set_RoomID(t); }, [] { return std::string(OEM_Current_RoomID()); }, 32},
        {"device user", LnpSetDevUser, LnpDevUser, 19},
        {"device password", LnpSetDevPassword, LnpDevPassword, 15},
        {"control-system address", LnpSetControlSysAddress, LnpControlSysAddress, 19},
        {"cloud URL", [](const char* t) { OEM_Set_Cloud_RegistrationUrl(t); }, [] { return std::string(OEM_Cloud_RegistrationUrl()); }, 2047},
    };
    for (const auto& r : rows) {
        r.set(longText.c_str());
        EXPECT_EQ(r.get(), longText.substr(0, r.limit)) << r.name;
        r.set("ab");
        EXPECT_EQ(r.get(), "ab") << r.name;
    }
    OEM_Clear_RoomID();
    EXPECT_EQ(std::string(OEM_Current_RoomID()), "");
}

TEST(LnpSettings, DeviceCredentialGetters)
{
    char buf[32];
    uint16_t len = 99;
    LnpSetDevUser("");
    EXPECT_EQ(OEM_Get_LumaroDev_Username(buf, sizeof(buf), &len), 0);
    LnpSetDevPassword("");
    EXPECT_EQ(OEM_Get_LumaroDev_Password(buf, sizeof(buf), &len), 1);
    EXPECT_EQ(len, 0);
    LnpSetDevUser("admin");
    EXPECT_EQ(OEM_Get_LumaroDev_Username(buf, 5, &len), 0);  // no room for the terminator
    EXPECT_EQ(OEM_Get_LumaroDev_Username(buf, 6, &len), 1);
    EXPECT_EQ(std::string(buf), "admin");
    EXPECT_EQ(len, 5);
    EXPECT_EQ(OEM_Get_LumaroDev_Username(nullptr, 6, &len), 0);
}

TEST(LnpSettings, ProtocolFlagsStoreOneOnlyForOne)
{
    for (int v : {1, 0, 2, -1}) {
        set_server_authentication_on(v);
        set_authentication_on(v);
        set_ssl_enabled(v);
        const int expected = v == 1 ? 1 : 0;
        EXPECT_EQ(server_authentication_on, expected);
        EXPECT_EQ(authentication_on, expected);
        EXPECT_EQ(ssl_enabled, expected);
    }
}

TEST(LnpCallbacks, SetCallBackKinds)
{
    EXPECT_STREQ(SetCallBack(1, (void*)Record), "OK!");
    EXPECT_EQ(g_pfSendNetDataToCom, &Record);
    EXPECT_STREQ(SetCallBack(2, (void*)Other), "OK!");
    EXPECT_EQ((void*)g_pfOutDebugMsg, (void*)Other);
    EXPECT_STREQ(SetCallBack(3, (void*)Other), "OK!");
    EXPECT_EQ(g_pfSendNetDataToCom, &Record);
    EXPECT_EQ((void*)g_pfOutDebugMsg, (void*)Other);
}

TEST(LnpCallbacks, OnlyEstablishedLinksReachTheDisplayButEventsAlwaysDo)
{
    SetCallBack(1, (void*)Record);
    const Bytes frame = {0x05, 0x00, 0x02, 0x00, 0x00};
    const struct {
        int state;
        const unsigned char* data;
        int len;
        bool reaches;
    } rows[] = {
        {eSOCKET_LNP_CONNECTION_ESTABLISHED, frame.data(), 5, true},
        {eSOCKET_WAIT_FOR_CONNECT_RESPONSE, frame.data(), 5, false},
        {eSOCKET_WAIT_FOR_CONNECT_MSG, frame.data(), 5, false},
        {eSOCKET_LNP_CONNECTION_BROKEN, frame.data(), 5, false},
        {eSOCKET_LNP_CONNECTION_BROKEN, nullptr, -1, true},
        {eSOCKET_STATE_UNSET, nullptr, -3, true},
    };
    for (const auto& r : rows) {
        g_calls.clear();
        ServerSocketDesc.State = r.state;
        EXPECT_EQ(LumaroCallback(&ServerSocketDesc, r.data, r.len), 0);
        EXPECT_EQ(g_calls.size(), r.reaches ? 1u : 0u) << r.state << " " << r.len;
    }
    g_calls.clear();
    EXPECT_EQ(PYRACallback(frame.data(), 0), 0);
    EXPECT_EQ(PYRACallback(frame.data(), 5), 0);
    EXPECT_EQ(g_calls, (std::vector<Bytes>{frame}));
}

TEST(LnpCallbacks, UpdateRequestIsTakenAsAWholeMessageWhateverFollows)
{
    SetCallBack(1, (void*)Record);
    const Bytes upd = {0x05, 0x00, 0x05, 0x00, 0x00, 0x02, 0x03, 0x00};
    const struct {
        const char* name;
        Bytes held;
        int taken;
    } rows[] = {
        {"alone", upd, 1},
        {"followed by a message", Concat({upd, {0x0D, 0x00, 0x02, 0x00, 0x00}}), 1},
        {"followed by part of one", Concat({upd, {0x0D}}), 1},
        {"another subtype", {0x05, 0x00, 0x05, 0x00, 0x00, 0x02, 0x03, 0x1E}, 0},
        {"longer eDATA", {0x05, 0x00, 0x06, 0x00, 0x00, 0x02, 0x03, 0x00, 0x00}, 0},
        {"too short", Bytes(upd.begin(), upd.begin() + 7), 0},
    };
    ClientSocketDesc.State = eSOCKET_LNP_CONNECTION_ESTABLISHED;
    for (const auto& r : rows) {
        g_calls.clear();
        memcpy(ClientSocketDesc.RxBuffer, r.held.data(), r.held.size());
        ClientSocketDesc.NumBytesInRxBuffer = (int)r.held.size();
        EXPECT_EQ(DealData(&ClientSocketDesc), r.taken) << r.name;
        EXPECT_EQ(g_calls, r.taken ? std::vector<Bytes>{upd} : std::vector<Bytes>{}) << r.name;
    }
}

TEST(LnpCallbacks, LinkCountsNeedASocketAndTheEstablishedState)
{
    SockPair sp;
    ACTIVE_SOCKET_DESC* d = AttachDesc(eHOST_CONTROLSYS, sp.dev, eSOCKET_WAIT_FOR_CONNECT_RESPONSE, 2);
    EXPECT_EQ(GetLumaroSysLinkCount(), 0);
    EXPECT_EQ(Lumaro_CheckHostConnected(eHOST_CONTROLSYS), 0);
    d->State = eSOCKET_LNP_CONNECTION_ESTABLISHED;
    EXPECT_EQ(GetLumaroSysLinkCount(), 1);
    EXPECT_EQ(Lumaro_CheckHostConnected(eHOST_CONTROLSYS), 1);
    EXPECT_EQ(Lumaro_CheckHostConnected(3), 0);
    EXPECT_EQ(GetOrvaneLinkCount(), 0);
    example_Free_ConnectedHost_DataStruct(eHOST_CONTROLSYS, d);
    EXPECT_EQ(GetLumaroSysLinkCount(), 0);
}

TEST(LnpSettings, TheLinkStopsWithTheProcessByOneFlag)
{
    // g_bExit, g_bQuit and g_bCommQuit name one flag: a stop reaches every loop.
    EXPECT_EQ(&g_bExit, &g_bQuit);
    EXPECT_EQ(&g_bCommQuit, &g_bQuit);
}
