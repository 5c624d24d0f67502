// With every debug flag file present, no password and no authentication
// text reaches the output, wherever it sits in a block.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "LinkTestUtil.h"
#include "link/LnpMessage.h"
#include "link/LnpRecv.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"
#include "tests/support/TempRoot.h"

namespace {
const std::string kPwd = "Pw9sEcret";

std::string SpacedHex(const std::string& s)
{
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        snprintf(b, sizeof(b), "%02X ", c);
        out += b;
    }
    out.pop_back();
    return out;
}

Bytes Authenticate(const std::string& text)
{
    // Laid out in place: GCC 12 misreads an insert behind a fixed start as
    // an overrun.
    Bytes m(5 + text.size(), 0x00);
    m[0] = 0x0B;
    LnpPutU16(&m[1], (unsigned)(2 + text.size()));
    std::copy(text.begin(), text.end(), m.begin() + 5);
    return m;
}

void ExpectNoSecret(const std::string& out)
{
    EXPECT_EQ(out.find(kPwd), std::string::npos) << out;
    EXPECT_EQ(out.find(SpacedHex(kPwd)), std::string::npos) << out;
    EXPECT_EQ(out.find(SpacedHex(kPwd.substr(3))), std::string::npos) << out;
}
}  // namespace

TEST(LnpNoCredentialsInLogs, SentMessages)
{
    TempRoot root("nolog");
    root.touch("/root/lnp_debug");
    root.touch("/root/lnp_debug_error");
    LnpSetDevUser("userX");
    LnpSetDevPassword(kPwd.c_str());
    OEM_Set_RoomID("ROOM1");
    StdoutCapture cap;
    {
        SockPair sp;
        ACTIVE_SOCKET_DESC* d = AttachDesc(eHOST_CONTROLSYS, sp.dev, eSOCKET_LNP_CONNECTION_ESTABLISHED, 2);
        EXPECT_GT(SendGatewayResponse(d, eAUTHENTICATE, 0, 0, 0), 0);
        d->RoomMode = 1;
        d->SSLOn = 1;  // credentials go into the room connect
        SendGatewayResponse(d, eDEVICEROUTER_CONNECT, 0, 0, 0);
        d->SSLOn = 0;
        const Bytes a = Authenticate("userX:" + kPwd);
        OEM_SendToHost(eHOST_CONTROLSYS, d, a.data(), (int)a.size());
        example_Free_ConnectedHost_DataStruct(eHOST_CONTROLSYS, d);
    }
    const std::string out = cap.text();
    EXPECT_NE(out.find("send out"), std::string::npos);  // the dump is on
    ExpectNoSecret(out);
}

TEST(LnpNoCredentialsInLogs, ReceivedBlocks)
{
    TempRoot root("nolog");
    root.touch("/root/lnp_debug");
    root.touch("/root/lnp_debug_error");
    OEM_Set_Server_Username("admin");
    OEM_Set_Server_Password(kPwd.c_str());
    const Bytes hb = {0x0D, 0x00, 0x02, 0x00, 0x00};
    const Bytes auth = Authenticate("admin:" + kPwd);
    const std::vector<std::vector<Bytes>> blocks = {
        {Concat({hb, auth, hb})},                                                // in the middle of a block
        {Bytes(auth.begin(), auth.begin() + 9), Bytes(auth.begin() + 9, auth.end())},  // split over reads
        {Concat({{0x33, 0x44}, auth})},                                          // behind garbage
    };
    StdoutCapture cap;
    for (const auto& reads : blocks) {
        SockPair sp;
        sp.nonBlockingDev();
        ACTIVE_SOCKET_DESC* d = AttachDesc(eHOST_ORVANE, sp.dev, eSOCKET_LNP_CONNECTION_ESTABLISHED, 1);
        LnpLinkCounters c;
        for (const Bytes& r : reads) {
            sp.send(r);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_GT(RecvAndPreDeal(sp.dev, d, c, eHOST_ORVANE, 0, 1), 0);
        }
        OEM_ValidateUserLocal(("admin:" + kPwd).c_str());
        example_Free_ConnectedHost_DataStruct(eHOST_ORVANE, d);
    }
    const std::string out = cap.text();
    EXPECT_NE(out.find("Net Data: "), std::string::npos);
    ExpectNoSecret(out);
}
