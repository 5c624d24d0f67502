// The auto-discovery responder driven by calls: a fake platform records what
// it sends and plays the device's identity.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include "link/AutoDiscovery.h"
#include "support/TempRoot.h"
#include "LinkTestUtil.h"

namespace {

struct Sent {
    std::vector<uint8_t> bytes;
    uint32_t ip;
    int port;
};

struct Fake {
    std::string hostName = "KDM-12";
    std::string version = "K410";
    uint32_t ipv4 = 0x0A630002;  // 10.99.0.2
    uint16_t ipid = 3;
    std::vector<int> ipTableIpids;
    std::vector<std::string> namesSet;
    std::vector<std::pair<std::string, uint32_t>> responses;
    int enabled = 1;
    bool sendFails = false;
    bool lockTimesOut = false;
    int lockDepth = 0;
    std::vector<Sent> sent;
} g;

const AutoDiscoveryPlatform kFake = {
    [] { return g.hostName.c_str(); },
    [] { return g.version.c_str(); },
    [] { return g.ipv4; },
    [] { return g.ipid; },
    [](uint16_t ipid) { g.ipTableIpids.push_back(ipid); return 0; },
    [](const char* name) {
        if (strlen(name) > 64)
            return -1;
        g.namesSet.push_back(name);
        return 0;
    },
    [](const char* name, uint32_t ip) { g.responses.emplace_back(name, ip); return 0; },
    [] { return g.enabled; },
    [](const uint8_t* data, int len, uint32_t ip, int port) {
        if (g.sendFails)
            return -1;
        g.sent.push_back({std::vector<uint8_t>(data, data + len), ip, port});
        return len;
    },
    [] { return 41794; },
    [](uint32_t ip) {
        static char buf[16];
        in_addr a{htonl(ip)};
        return static_cast<const char*>(inet_ntop(AF_INET, &a, buf, sizeof buf));
    },
    [](int) {
        if (g.lockTimesOut)
            return 1;
        ++g.lockDepth;
        return 0;
    },
    [] {
        if (g.lockDepth > 0)
            --g.lockDepth;
        return 0;
    },
};

const uint32_t kPeer = 0x0A630001;  // 10.99.0.1

std::vector<uint8_t> Datagram(uint8_t type, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> d = {type, 0, 0, 0, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    for (uint8_t b : payload)
        d.push_back(b);
    return d;
}

std::vector<uint8_t> Query(uint16_t flags, uint16_t ipid, const std::string& name)
{
    std::vector<uint8_t> p = {uint8_t(flags >> 8), uint8_t(flags), uint8_t(ipid >> 8), uint8_t(ipid)};
    p.insert(p.end(), name.begin(), name.end());
    p.push_back(0);
    return Datagram(LNPUDP_AUTO_DISCOV_QUERY, p);
}

std::vector<uint8_t> Named(uint8_t type, const std::string& name, size_t offset = 6)
{
    std::vector<uint8_t> p(offset - 6, 0);
    p.insert(p.end(), name.begin(), name.end());
    p.push_back(0);
    return Datagram(type, p);
}

int Send(const std::vector<uint8_t>& d, uint32_t from = kPeer, uint16_t port = 5000)
{
    return ProcAutoDiscovery_Msg(d.data(), int(d.size()), from, port);
}

AutoDiscoveryNode NodeOf(uint32_t ip)
{
    AutoDiscoveryNode n{};
    for (int i = 0; i < AUTODISC_NODE_COUNT; ++i) {
        AutoDiscoveryNode c{};
        if (AutoDiscovery_GetNode(i, &c) && c.inUse && c.peerIp == ip)
            return c;
    }
    return n;
}

class AutoDiscovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        g = Fake();
        AutoDiscovery_SetPlatform(&kFake);
        AutoDiscoveryIpEntry_Clear();
        ASSERT_EQ(Lumaro_AutoDiscovery_Init(), 1);
        g.sent.clear();
    }
    void TearDown() override
    {
        EXPECT_EQ(g.lockDepth, 0) << "discovery lock left held";
        AutoDiscovery_SetPlatform(nullptr);
    }
};

// ------------------------------------------------------------ dialogue

struct Step {
    uint16_t flags;
    uint16_t ipid;
    const char* name;
    int result;
    int answerFlags;  // -1: no answer
    int answerIpid;
    int state;
    int ft;
    int t1;
};

struct Dialogue {
    const char* what;
    std::vector<Step> steps;
};

const int N = -1;
const char* kMe = "KDM-12";

const Dialogue kDialogues[] = {
    {"whole dialogue with duplicates",
     {{0x03, 9, kMe, 1, 0x01, 0, 2, 480, 0},
      {0x03, 9, kMe, 1, N, 0, 2, 80, 0},
      {0x11, 7, kMe, 1, 0x08, 7, 3, 480, 40},
      {0x11, 7, kMe, 1, N, 0, 3, 80, 40},
      {0x09, 5, kMe, 1, 0x40, 5, 4, 80, 40},
      {0x09, 5, kMe, 1, N, 0, 4, 80, 40},
      {0x21, 5, kMe, 1, 0x10, 5, 5, 80, 40},
      {0x21, 5, kMe, 1, N, 0, 5, 80, 40}}},
    {"steps out of order are refused",
     {{0x11, 7, kMe, 0, N, 0, 1, 80, 0},
      {0x09, 5, kMe, 0, N, 0, 1, 80, 0},
      {0x21, 5, kMe, 0, N, 0, 1, 80, 0},
      {0x03, 0, kMe, 1, 0x01, 0, 2, 480, 0},
      {0x09, 5, kMe, 0, N, 0, 2, 80, 0},
      {0x21, 5, kMe, 0, N, 0, 2, 80, 0}}},
    {"set IP entry with an IPID below 3",
     {{0x03, 0, kMe, 1, 0x01, 0, 2, 480, 0},
      {0x11, 0, kMe, 1, 0x08, 0, 3, 480, 40},
      {0x09, 2, kMe, 1, 0x04, 2, 4, 80, 40}}},
    {"set IP entry for another device",
     {{0x03, 0, "", 1, 0x01, 0, 2, 480, 0},
      {0x11, 0, "", 1, 0x08, 0, 3, 480, 40},
      {0x09, 6, "KDM-99", 1, 0x00, 6, 4, 80, 40}}},
    {"set IP entry for a name that merely begins with the device's",
     {{0x03, 0, "", 1, 0x01, 0, 2, 480, 0},
      {0x11, 0, "", 1, 0x08, 0, 3, 480, 40},
      {0x09, 6, "KDM-123", 1, 0x00, 6, 4, 80, 40}}},
    {"set IP entry for a prefix of the device's name",
     {{0x03, 0, "", 1, 0x01, 0, 2, 480, 0},
      {0x11, 0, "", 1, 0x08, 0, 3, 480, 40},
      {0x09, 6, "KDM-1", 1, 0x00, 6, 4, 80, 40}}},
    {"clear IP table in any state",
     {{0x05, 4, kMe, 1, 0x80, 4, 1, 80, 0},
      {0x03, 0, kMe, 1, 0x01, 0, 2, 480, 0},
      {0x05, 4, "KDM-1", 1, 0x04, 4, 2, 80, 0},
      {0x05, 4, "KDM-123", 1, 0x04, 4, 2, 80, 0},
      {0x05, 4, kMe, 1, 0x80, 4, 2, 80, 0}}},
    {"without the respond flag nothing happens, not even the free timer",
     {{0x02, 0, kMe, 1, N, 0, 1, 7200, 0},
      {0x00, 0, kMe, 1, N, 0, 1, 7200, 0}}},
    {"unknown flag combinations are refused",
     {{0x07, 0, kMe, 0, N, 0, 1, 80, 0},
      {0x3F, 0, kMe, 0, N, 0, 1, 80, 0},
      {0x01, 0, kMe, 0, N, 0, 1, 80, 0}}},
};

TEST_F(AutoDiscovery, DialogueTable)
{
    for (const auto& d : kDialogues) {
        SetUp();
        for (size_t i = 0; i < d.steps.size(); ++i) {
            const Step& s = d.steps[i];
            SCOPED_TRACE(std::string(d.what) + ", step " + std::to_string(i));
            g.sent.clear();
            EXPECT_EQ(Send(Query(s.flags, s.ipid, s.name)), s.result);
            if (s.answerFlags == N) {
                EXPECT_TRUE(g.sent.empty());
            } else {
                ASSERT_EQ(g.sent.size(), 1u);
                const Sent& a = g.sent[0];
                ASSERT_EQ(a.bytes.size(), 394u);
                EXPECT_EQ(a.bytes[0], LNPUDP_AUTO_DISCOV_RESPONSE);
                EXPECT_EQ(U16(a.bytes, 6), s.answerFlags);
                EXPECT_EQ(U16(a.bytes, 8), s.answerIpid);
                EXPECT_EQ(a.ip, kPeer);
                EXPECT_EQ(a.port, 41794);
            }
            const AutoDiscoveryNode n = NodeOf(kPeer);
            EXPECT_EQ(n.state, s.state);
            EXPECT_EQ(n.ft, s.ft);
            EXPECT_EQ(n.t1, s.t1);
        }
    }
}

TEST_F(AutoDiscovery, SetIpEntryReachesTheIpTableOnlyForANewIpidOfThisDevice)
{
    for (const char* step : {"own", "same", "other"}) {
        SetUp();
        Send(Query(0x03, 0, kMe));
        Send(Query(0x11, 0, kMe));
        const std::string what = step;
        const uint16_t ipid = what == "same" ? g.ipid : 0x21;
        Send(Query(0x09, ipid, what == "other" ? "KDM-1" : kMe));
        if (what == "own") {
            EXPECT_EQ(g.ipTableIpids, std::vector<int>{0x21});
        } else {
            EXPECT_TRUE(g.ipTableIpids.empty()) << what;
        }
    }
    // Clear IP table for this device asks for IPID 0.
    SetUp();
    Send(Query(0x05, 0, kMe));
    EXPECT_EQ(g.ipTableIpids, std::vector<int>{0});
}

TEST_F(AutoDiscovery, SendIpTableAnswersTheEntryIpidOnlyForTheEntryName)
{
    AutoDiscoveryIpEntry_SetIpid(0x44);
    AutoDiscoveryIpEntry_SetHostName("KDM-12");
    Send(Query(0x03, 0, "KDM-12"), kPeer);
    Send(Query(0x03, 0, "KDM-1"), kPeer + 1);
    Send(Query(0x03, 0, "KDM-123"), kPeer + 2);
    ASSERT_EQ(g.sent.size(), 3u);
    EXPECT_EQ(U16(g.sent[0].bytes, 8), 0x44);
    EXPECT_EQ(U16(g.sent[1].bytes, 8), 0);
    EXPECT_EQ(U16(g.sent[2].bytes, 8), 0);
}

TEST_F(AutoDiscovery, AFailedAnswerLeavesTheStepToBeRepeated)
{
    g.sendFails = true;
    EXPECT_EQ(Send(Query(0x03, 0, kMe)), 0);
    EXPECT_EQ(NodeOf(kPeer).state, AUTODISC_STATE_NEW);
    g.sendFails = false;
    EXPECT_EQ(Send(Query(0x03, 0, kMe)), 1);
    ASSERT_EQ(g.sent.size(), 1u);
    EXPECT_EQ(NodeOf(kPeer).state, AUTODISC_STATE_IP_TABLE_SENT);
}

TEST_F(AutoDiscovery, LockTimeoutLeavesTheTableAlone)
{
    g.lockTimesOut = true;
    EXPECT_EQ(Send(Query(0x03, 0, kMe)), 0);
    EXPECT_EQ(Send(Named(LNPUDP_HOSTNAME_QUERY, kMe)), 0);
    process_discovery_timers();
    g.lockTimesOut = false;
    EXPECT_TRUE(g.sent.empty());
    EXPECT_EQ(NodeOf(kPeer).inUse, 0u);
}

// ------------------------------------------------------------ packets

TEST_F(AutoDiscovery, QueryResponseBytes)
{
    std::vector<uint8_t> want(394, 0);
    const uint8_t head[] = {0x15, 0, 0, 0, 0x01, 0x84, 0x00, 0x40, 0x12, 0x34, 'K', 'D', 'M', '-', '1', '2'};
    memcpy(want.data(), head, sizeof head);
    memcpy(want.data() + 266, "K410", 4);
    std::vector<uint8_t> buf(400, 0xEE);
    ASSERT_EQ(CreateRespPacket(buf.data(), int(buf.size()), 0x1234, 0x0040), 394);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 394), want);
    EXPECT_EQ(buf[394], 0xEE) << "wrote beyond the answer";
}

TEST_F(AutoDiscovery, QueryResponseRefusals)
{
    const std::string n256(256, 'n'), d128(128, 'd');
    struct Case {
        std::string name, desc;
        int bufSize, result;
    } cases[] = {
        {"KDM-12", "K410", 394, 394},  {"KDM-12", "K410", 393, -1}, {n256, d128, 394, 394},
        {n256 + "n", "K410", 394, -1}, {"KDM-12", d128 + "d", 394, -1},
    };
    for (const auto& c : cases) {
        g.hostName = c.name;
        g.version = c.desc;
        std::vector<uint8_t> buf(size_t(c.bufSize) + 1, 0xEE);
        EXPECT_EQ(CreateRespPacket(buf.data(), c.bufSize, 1, 1), c.result) << c.name.size() << "/" << c.desc.size();
        if (c.result > 0) {
            EXPECT_EQ(0, memcmp(buf.data() + 10, c.name.data(), c.name.size()));
            EXPECT_EQ(0, memcmp(buf.data() + 266, c.desc.data(), c.desc.size()));
        }
        EXPECT_EQ(buf.back(), 0xEE);
    }
    EXPECT_EQ(CreateRespPacket(nullptr, 394, 1, 1), -1);
}

TEST_F(AutoDiscovery, HostNameQueryIsAnsweredWithTheDeviceAddress)
{
    ASSERT_EQ(Send(Named(LNPUDP_HOSTNAME_QUERY, kMe), kPeer, 6000), 1);
    ASSERT_EQ(g.sent.size(), 1u);
    std::vector<uint8_t> want(266, 0);
    const uint8_t head[] = {0x17, 0, 0, 0, 0x01, 0x04, 10, 99, 0, 2, 'K', 'D', 'M', '-', '1', '2'};
    memcpy(want.data(), head, sizeof head);
    EXPECT_EQ(g.sent[0].bytes, want);
    EXPECT_EQ(g.sent[0].ip, kPeer);
    EXPECT_EQ(g.sent[0].port, 41794) << "answers go to the discovery port, not the sender's";
    EXPECT_EQ(NodeOf(kPeer).inUse, 0u) << "a host-name query takes no node";
}

TEST_F(AutoDiscovery, HostNameQueryMatchesTheWholeName)
{
    const struct {
        const char* device;
        const char* asked;
        bool answered;
    } cases[] = {
        {"KDM-12", "KDM-12", true}, {"KDM-1", "KDM-12", false}, {"KDM-12", "KDM-1", false},
        {"KDM-12", "kdm-12", false}, {"KDM-12", "", false},
    };
    for (const auto& c : cases) {
        g.hostName = c.device;
        g.sent.clear();
        EXPECT_EQ(Send(Named(LNPUDP_HOSTNAME_QUERY, c.asked)), 1);
        EXPECT_EQ(g.sent.size(), c.answered ? 1u : 0u) << c.device << " asked " << c.asked;
    }
}

TEST_F(AutoDiscovery, HostNameQueryBytesAndLimits)
{
    ASSERT_EQ(Lumaro_SendHostnameQuery("KDM-7", 0xFFFFFFFF, 41794), 1);
    ASSERT_EQ(g.sent.size(), 1u);
    std::vector<uint8_t> want(262, 0);
    const uint8_t head[] = {0x16, 0, 0, 0, 0x01, 0x00, 'K', 'D', 'M', '-', '7'};
    memcpy(want.data(), head, sizeof head);
    EXPECT_EQ(g.sent[0].bytes, want);
    EXPECT_EQ(g.sent[0].ip, 0xFFFFFFFFu);
    EXPECT_EQ(Lumaro_SendHostnameQuery("", 1, 41794), 0);
    EXPECT_EQ(Lumaro_SendHostnameQuery(std::string(257, 'x').c_str(), 1, 41794), 0);
    EXPECT_EQ(Lumaro_SendHostnameQuery(std::string(256, 'x').c_str(), 1, 41794), 1);
    g.sendFails = true;
    EXPECT_EQ(Lumaro_SendHostnameQuery("KDM-7", 1, 41794), 0);
}

TEST_F(AutoDiscovery, HostNameSetStoresAndAnswers)
{
    const std::string n64(64, 'h');
    ASSERT_EQ(Send(Named(LNPUDP_HOSTNAME_SET, n64)), 1);
    EXPECT_EQ(g.namesSet, std::vector<std::string>{n64});
    ASSERT_EQ(g.sent.size(), 1u);
    EXPECT_EQ(g.sent[0].bytes, (std::vector<uint8_t>{0x19, 0, 0, 0, 0, 4}));
    EXPECT_EQ(g.sent[0].port, 41794);
    EXPECT_EQ(NodeOf(kPeer).ft, 80);

    g.sent.clear();
    EXPECT_EQ(Send(Named(LNPUDP_HOSTNAME_SET, n64 + "h")), 0);
    EXPECT_TRUE(g.sent.empty());
    EXPECT_EQ(g.namesSet.size(), 1u);
}

TEST_F(AutoDiscovery, HostNameResponsesReachTheHookAndTheLocalLookup)
{
    ASSERT_EQ(Send(Named(LNPUDP_HOSTNAME_RESPONSE, "KDM-77", 10), kPeer + 5), 1);
    ASSERT_EQ(g.responses.size(), 1u);
    EXPECT_EQ(g.responses[0].first, "KDM-77");
    EXPECT_EQ(g.responses[0].second, kPeer + 5);

    TempRoot root;
    root.touch("/root/lnp_debug");
    testing::internal::CaptureStdout();
    dump_discovery_nodes();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Node 0: 10.99.0.6 port 5000 FT:7200 T1:0 State:1 Type 0x17 KDM-77\r\n");

    uint32_t ip = 0;
    EXPECT_EQ(Lumaro_FindIPAddressLocal("KDM-77", &ip), 0);
    EXPECT_EQ(ip, kPeer + 5);
    EXPECT_EQ(Lumaro_FindIPAddressLocal("KDM-7", &ip), -1);
    EXPECT_EQ(Lumaro_FindIPAddressLocal("KDM-777", &ip), -1);
    g.enabled = 0;
    EXPECT_EQ(Lumaro_FindIPAddressLocal("KDM-77", &ip), -1);
}

TEST_F(AutoDiscovery, RefusedDatagrams)
{
    std::vector<uint8_t> big = Query(0x03, 0, kMe);
    big.resize(521, 0);
    EXPECT_EQ(Send(big), 0);
    big.resize(520);
    EXPECT_EQ(Send(big), 1);
    g.sent.clear();
    for (uint8_t type : {0, 19, 25, 26, 255}) {
        EXPECT_EQ(Send(Datagram(type, {0, 3})), 0) << int(type);
    }
    EXPECT_EQ(Send({}), 0);
    EXPECT_EQ(ProcAutoDiscovery_Msg(nullptr, 10, kPeer, 1), 0);
    // An answer from a peer takes a node but is not handled.
    EXPECT_EQ(Send(Datagram(LNPUDP_AUTO_DISCOV_RESPONSE, {0, 1}), kPeer + 9), 0);
    EXPECT_EQ(NodeOf(kPeer + 9).inUse, 1u);
    EXPECT_TRUE(g.sent.empty());
}

// Bytes beyond a datagram's size must read as zero, whatever lies behind it
// in the caller's buffer.
TEST_F(AutoDiscovery, NothingBeyondTheDatagramIsRead)
{
    std::vector<uint8_t> buf(600, 'X');
    const uint8_t query[] = {0x16, 0, 0, 0, 0, 6, 'K', 'D', 'M', '-', '1', '2'};
    memcpy(buf.data(), query, sizeof query);
    EXPECT_EQ(ProcAutoDiscovery_Msg(buf.data(), sizeof query, kPeer, 1), 1);
    EXPECT_EQ(g.sent.size(), 1u) << "name ran on past the datagram";

    // Flags 0x0003 with the low byte beyond the end: flags read 0x0000.
    g.sent.clear();
    const uint8_t shortQuery[] = {0x14, 0, 0, 0, 0, 4, 0x00, 0x03};
    EXPECT_EQ(ProcAutoDiscovery_Msg(shortQuery, 7, kPeer, 1), 1);
    EXPECT_TRUE(g.sent.empty());
    EXPECT_EQ(NodeOf(kPeer).ft, 7200);

    // A host-name set whose name fills the datagram to its end.
    std::vector<uint8_t> set(80, 'Y');
    const uint8_t head[] = {0x18, 0, 0, 0, 0, 4, 'n', 'e', 'w', '1'};
    memcpy(set.data(), head, sizeof head);
    EXPECT_EQ(ProcAutoDiscovery_Msg(set.data(), sizeof head, kPeer, 1), 1);
    EXPECT_EQ(g.namesSet, std::vector<std::string>{"new1"});
}

TEST_F(AutoDiscovery, ReadersStopAtTheEnd)
{
    const uint8_t d[] = {1, 2, 'a', 'b', 0, 'c'};
    EXPECT_EQ(AutoDisc_U16(d, 6, 0), 0x0102);
    EXPECT_EQ(AutoDisc_U16(d, 6, 5), 'c' << 8);
    EXPECT_EQ(AutoDisc_U16(d, 6, 6), 0);
    EXPECT_EQ(AutoDisc_U16(d, 6, -2), 0);
    const char* t = nullptr;
    EXPECT_EQ(AutoDisc_Text(d, 6, 2, 100, &t), 2u);
    EXPECT_EQ(std::string(t, 2), "ab");
    EXPECT_EQ(AutoDisc_Text(d, 4, 2, 100, &t), 2u);
    EXPECT_EQ(AutoDisc_Text(d, 6, 5, 100, &t), 1u);
    EXPECT_EQ(AutoDisc_Text(d, 6, 2, 1, &t), 1u);
    EXPECT_EQ(AutoDisc_Text(d, 6, 6, 100, &t), 0u);
    EXPECT_STREQ(t, "");
}

// ------------------------------------------------------------ node table and timers

TEST_F(AutoDiscovery, TwentyPeersThenFreedAfterTwoHours)
{
    for (uint32_t i = 0; i < 20; ++i) {
        ASSERT_EQ(Send(Named(LNPUDP_HOSTNAME_RESPONSE, "P" + std::to_string(i), 10), kPeer + i), 1);
    }
    EXPECT_EQ(Send(Named(LNPUDP_HOSTNAME_RESPONSE, "P20", 10), kPeer + 20), 0);
    EXPECT_EQ(g.responses.size(), 20u);
    // A known peer still gets through.
    EXPECT_EQ(Send(Named(LNPUDP_HOSTNAME_RESPONSE, "P3", 10), kPeer + 3), 1);

    for (int t = 0; t < 7199; ++t)
        process_discovery_timers();
    EXPECT_EQ(NodeOf(kPeer).inUse, 1u);
    EXPECT_EQ(NodeOf(kPeer).ft, 1);
    process_discovery_timers();
    for (int i = 0; i < AUTODISC_NODE_COUNT; ++i) {
        AutoDiscoveryNode n{};
        ASSERT_TRUE(AutoDiscovery_GetNode(i, &n));
        EXPECT_EQ(n.inUse, 0u) << i;
    }
    EXPECT_EQ(Send(Named(LNPUDP_HOSTNAME_RESPONSE, "P20", 10), kPeer + 20), 1);
}

TEST_F(AutoDiscovery, SetupButtonAnswerFortyTicksAfterLightAndPoll)
{
    Send(Query(0x03, 0, kMe));
    Send(Query(0x11, 0x21, kMe));
    g.sent.clear();
    for (int t = 0; t < 39; ++t)
        process_discovery_timers();
    EXPECT_TRUE(g.sent.empty());
    process_discovery_timers();
    ASSERT_EQ(g.sent.size(), 1u);
    const Sent& a = g.sent[0];
    ASSERT_EQ(a.bytes.size(), 394u);
    EXPECT_EQ(a.bytes[0], 0x15);
    EXPECT_EQ(U16(a.bytes, 6), 0x04);
    EXPECT_EQ(U16(a.bytes, 8), 0);
    EXPECT_EQ(a.ip, kPeer);
    EXPECT_EQ(a.port, 41794);
    const AutoDiscoveryNode n = NodeOf(kPeer);
    EXPECT_EQ(n.state, AUTODISC_STATE_LIGHT_N_POLL);
    EXPECT_EQ(n.t1, 0);
    EXPECT_EQ(n.ft, 480 - 40);
    for (int t = 0; t < 100; ++t)
        process_discovery_timers();
    EXPECT_EQ(g.sent.size(), 1u) << "the setup-button answer is sent once";
}

TEST_F(AutoDiscovery, InitClearsTheTableAndAnnounces)
{
    Send(Query(0x03, 0, kMe));
    ASSERT_EQ(NodeOf(kPeer).inUse, 1u);
    g.sent.clear();
    EXPECT_EQ(Lumaro_AutoDiscovery_Init(), 1);
    EXPECT_EQ(NodeOf(kPeer).inUse, 0u);
    ASSERT_EQ(g.sent.size(), 1u);
    EXPECT_EQ(g.sent[0].bytes[0], LNPUDP_HOSTNAME_RESPONSE);
    EXPECT_EQ(g.sent[0].ip, 0xFFFFFFFFu);
    EXPECT_EQ(g.sent[0].port, 41794);
    EXPECT_FALSE(AutoDiscovery_AnnouncementPending());
}

// With no route at boot the announcement fails; the responder keeps answering
// and the announcement goes out once a retry succeeds.
TEST_F(AutoDiscovery, FailedAnnouncementIsSentAgainLater)
{
    g.sendFails = true;
    EXPECT_EQ(Lumaro_AutoDiscovery_Init(), 0);
    EXPECT_TRUE(AutoDiscovery_AnnouncementPending());
    for (int t = 0; t < AUTODISC_ANNOUNCE_RETRY; ++t)
        process_discovery_timers();  // the retry fails as well
    EXPECT_TRUE(AutoDiscovery_AnnouncementPending());

    g.sendFails = false;
    EXPECT_EQ(Send(Query(0x03, 0, kMe)), 1) << "the responder must stay on";
    g.sent.clear();
    for (int t = 0; t < AUTODISC_ANNOUNCE_RETRY - 1; ++t)
        process_discovery_timers();
    EXPECT_TRUE(g.sent.empty());
    process_discovery_timers();
    ASSERT_EQ(g.sent.size(), 1u);
    EXPECT_EQ(g.sent[0].bytes[0], LNPUDP_HOSTNAME_RESPONSE);
    EXPECT_EQ(g.sent[0].ip, 0xFFFFFFFFu);
    EXPECT_FALSE(AutoDiscovery_AnnouncementPending());
    for (int t = 0; t < 3 * AUTODISC_ANNOUNCE_RETRY; ++t)
        process_discovery_timers();
    EXPECT_EQ(g.sent.size(), 1u) << "announced once";
}

TEST_F(AutoDiscovery, AnswersGoThroughTheCallersSender)
{
    struct Rec {
        int calls = 0;
        uint32_t ip = 0;
        int port = 0;
    } rec;
    auto via = [](void* ctx, const uint8_t*, int len, uint32_t ip, int port) {
        Rec* r = static_cast<Rec*>(ctx);
        ++r->calls;
        r->ip = ip;
        r->port = port;
        return len;
    };
    const auto q = Named(LNPUDP_HOSTNAME_QUERY, kMe);
    EXPECT_EQ(ProcAutoDiscovery_MsgVia(q.data(), int(q.size()), kPeer, 5320, via, &rec), 1);
    const auto d = Query(0x03, 0, kMe);
    EXPECT_EQ(ProcAutoDiscovery_MsgVia(d.data(), int(d.size()), kPeer, 5320, via, &rec), 1);
    EXPECT_EQ(rec.calls, 2);
    EXPECT_EQ(rec.ip, kPeer);
    EXPECT_EQ(rec.port, 41794);
    EXPECT_TRUE(g.sent.empty());
    // Afterwards the platform's sender is used again.
    EXPECT_EQ(Send(Named(LNPUDP_HOSTNAME_QUERY, kMe)), 1);
    EXPECT_EQ(g.sent.size(), 1u);
}

}  // namespace
