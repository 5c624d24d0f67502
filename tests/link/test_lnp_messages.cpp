// The bytes of the messages the client-side builder sends.
#include <gtest/gtest.h>

#include "LinkTestUtil.h"
#include "link/LnpMessage.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"

namespace {
struct BuildCase {
    const char* name;
    bool clientRole;
    int type, handle, value, flags;
    int result;  // -1: refused, nothing sent
    Bytes sent;
};
}  // namespace

TEST(LnpBuilder, BuildsTheTableLayouts)
{
    LnpSetControlSysAddress("192.168.1.10");
    OEM_Set_Current_IPID(3);
    LnpSetDevUser("ab");
    LnpSetDevPassword("cd");
    const std::vector<BuildCase> cases = {
        {"connect", true, eCONNECT, 0, 0, 0, 14,
         {0x01, 0x00, 0x0B, 0xC0, 0xA8, 0x01, 0x0A, 0x00, 0x03, 0x40, 0x00, 0x1E, 0x01, 0x01}},
        {"connect refused on a server-side link", false, eCONNECT, 0, 0, 0, -1, {}},
        {"connect response without flags", false, eCONNECT_RESPONSE, 0x1234, 0x40, -1, 6,
         {0x02, 0x00, 0x03, 0x12, 0x34, 0x40}},
        {"connect response with flags", false, eCONNECT_RESPONSE, 0, 0, 0x01, 7,
         {0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01}},
        {"connect response refused in client role", true, eCONNECT_RESPONSE, 0, 0, 1, -1, {}},
        {"authenticate", true, eAUTHENTICATE, 0, 0, 0, 10, {0x0B, 0x00, 0x07, 0x00, 0x07, 'a', 'b', ':', 'c', 'd'}},
        {"heartbeat", true, eHEARTBEAT, 0, 0, 0, 5, {0x0D, 0x00, 0x02, 0x00, 0x00}},
        {"heartbeat response refused in client role", true, eHEARTBEAT_RESPONSE, 0, 0, 0, -1, {}},
        {"program ready", false, ePROGRAM_READY, 0, 2, 0, 4, {0x0F, 0x00, 0x01, 0x02}},
        {"disconnect response", false, eDISCONNECT_RESPONSE, 0xFFFF, 2, 0, 7,
         {0x04, 0x00, 0x04, 0xFF, 0xFF, 0x00, 0x02}},
        {"authenticate on a server-side link", false, eAUTHENTICATE, 0, 0, 0, 10,
         {0x0B, 0x00, 0x07, 0x00, 0x07, 'a', 'b', ':', 'c', 'd'}},
        {"authenticate response", false, eAUTHENTICATE_RESPONSE, 0x0102, 1, 0, 6,
         {0x0C, 0x00, 0x03, 0x01, 0x02, 0x01}},
        {"authenticate response refused in client role", true, eAUTHENTICATE_RESPONSE, 0, 1, 0, -1, {}},
        {"heartbeat response", false, eHEARTBEAT_RESPONSE, 0x0A0B, 0, 0, 5, {0x0E, 0x00, 0x02, 0x0A, 0x0B}},
        {"program ready refused in client role", true, ePROGRAM_READY, 0, 2, 0, -1, {}},
        {"disconnect response refused in client role", true, eDISCONNECT_RESPONSE, 0, 2, 0, -1, {}},
        {"disconnect from the client", true, eDISCONNECT, 0x0304, 5, 0, 6,
         {0x03, 0x00, 0x03, 0x03, 0x04, 0x05}},
        {"disconnect from the server end", false, eDISCONNECT, 0x0304, 5, 0, 6,
         {0x03, 0x00, 0x03, 0x03, 0x04, 0x05}},
        {"room connect refused on a server-side link", false, eDEVICEROUTER_CONNECT, 0, 0, 0, -1, {}},
        {"unknown type", true, 0x33, 0, 0, 0, -1, {}},
    };
    for (const BuildCase& c : cases) {
        SCOPED_TRACE(c.name);
        SockPair sp;
        ACTIVE_SOCKET_DESC* d = AttachDesc(eHOST_CONTROLSYS, sp.dev, eSOCKET_LNP_CONNECTION_ESTABLISHED, 2);
        d->ClientRole = c.clientRole;
        d->Handle = 7;
        EXPECT_EQ(SendGatewayResponse(d, c.type, c.handle, c.value, c.flags), c.result);
        EXPECT_EQ(sp.recvAll(50), c.sent);
        if (c.type == eCONNECT && c.result > 0) {
            EXPECT_EQ(d->State, eSOCKET_WAIT_FOR_CONNECT_RESPONSE);
            EXPECT_EQ(d->ClientConnectTimer, 120);
            EXPECT_EQ(d->HeartbeatAndRepeatDigitals, 1);
        }
        if (c.type == ePROGRAM_READY && c.result > 0) {
            EXPECT_EQ(d->State, eSOCKET_WAIT_FOR_CONNECT_MSG);
        }
        // The server end closes its link once it said disconnect.
        EXPECT_EQ(d->Socket == -1, c.type == eDISCONNECT && !c.clientRole);
        example_Free_ConnectedHost_DataStruct(eHOST_CONTROLSYS, d);
    }
}

TEST(LnpBuilder, RoomConnectCarriesIdentityAndCredentialsOnlyOverTls)
{
    OEM_Set_Current_IPID(0x21);
    OEM_Set_RoomID("ROOM42");
    LnpSetDevUser("usr");
    LnpSetDevPassword("pw");
    for (int tls = 0; tls <= 1; ++tls) {
        SCOPED_TRACE(tls);
        SockPair sp;
        ACTIVE_SOCKET_DESC* d = AttachDesc(eHOST_CONTROLSYS, sp.dev, eSOCKET_LNP_CONNECTION_BROKEN, 2);
        d->RoomMode = 1;
        d->SSLOn = tls;
        if (tls) {
            // A TLS link without a session sends nothing (the bytes with
            // credentials are checked over a real session by the link tests).
            EXPECT_EQ(SendGatewayResponse(d, eDEVICEROUTER_CONNECT, 0, 0, 0), -1);
            EXPECT_EQ(d->State, eSOCKET_WAIT_FOR_CONNECT_RESPONSE);
            example_Free_ConnectedHost_DataStruct(eHOST_CONTROLSYS, d);
            continue;
        }
        EXPECT_EQ(SendGatewayResponse(d, eDEVICEROUTER_CONNECT, 0, 0, 0), 216);
        const Bytes m = sp.recvAll(50);
        ASSERT_EQ(m.size(), 216u);
        EXPECT_EQ(Bytes(m.begin(), m.begin() + 12),
                  (Bytes{0x26, 0x00, 0xD5, 0x00, 0x21, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}));
        EXPECT_EQ(Bytes(m.begin() + 12, m.begin() + 18), (Bytes{0x00, 0x1A, 0x2B, 0x03, 0x04, 0x05}));
        EXPECT_EQ(std::string((const char*)&m[18]), "LumaroPartner1");
        EXPECT_EQ(std::string((const char*)&m[68]), "RER-OVOR2");
        EXPECT_EQ(std::string((const char*)&m[118]), "ROOM42");
        EXPECT_EQ(m[214], 0);
        EXPECT_EQ(m[215], 0);
        example_Free_ConnectedHost_DataStruct(eHOST_CONTROLSYS, d);
    }
}

TEST(LnpBuilder, UpdateRequestAndControlPacket)
{
    unsigned char b[8];
    EXPECT_EQ(FormatControlPacket(0x1E, b, 7), -1);
    EXPECT_EQ(FormatControlPacket(0x1E, b, 8), 8);
    EXPECT_EQ(Bytes(b, b + 8), (Bytes{0x05, 0x00, 0x05, 0x00, 0x00, 0x02, 0x03, 0x1E}));
    SockPair sp;
    ACTIVE_SOCKET_DESC* d = AttachDesc(eHOST_CONTROLSYS, sp.dev, eSOCKET_LNP_CONNECTION_ESTABLISHED, 2);
    EXPECT_EQ(SendUpdateRequest(d), 1);
    EXPECT_EQ(sp.recvAll(50), (Bytes{0x05, 0x00, 0x05, 0x00, 0x00, 0x02, 0x03, 0x00}));
    EXPECT_EQ(SendUpdateRequest(nullptr), 0);
    example_Free_ConnectedHost_DataStruct(eHOST_CONTROLSYS, d);
    EXPECT_EQ(SendUpdateRequest(d), 0);  // no socket any more
}

TEST(LnpBuilder, ClosingTheClientLinkClosesItsSocketOnce)
{
    SockPair sp;
    ACTIVE_SOCKET_DESC* d = AttachDesc(eHOST_CONTROLSYS, sp.dev, eSOCKET_LNP_CONNECTION_ESTABLISHED, 2);
    memcpy(g_szControlSysV2Symbol, "2,LMD", 5);
    lnp_close_client_link(d);
    EXPECT_EQ(d->Socket, -1);
    EXPECT_EQ(g_bClientLinkDropped, 1);
    EXPECT_EQ(g_szControlSysV2Symbol[0], 0);
    EXPECT_EQ(OEM_ConnectedHost_DataStruct(eHOST_CONTROLSYS), nullptr);
    // A second teardown finds nothing to close.
    EXPECT_EQ(example_Free_ConnectedHost_DataStruct(eHOST_CONTROLSYS, d), 0);
    char c;
    EXPECT_EQ(recv(sp.peer, &c, 1, 0), 0);  // the peer sees the close
}
