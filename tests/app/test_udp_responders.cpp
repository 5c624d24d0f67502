// The UDP responders on 5320 and 4352: the WhoAmI search, the probes and the
// discovery answers decided by HandleResponderDatagram, the responders' view
// of CProject, and the socket loop on a device LAN in a network namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/Project.h"
#include "app/UdpResponderThreads.h"
#include "app/UdpResponders.h"
#include "base/DeviceRoot.h"
#include "base/Globals.h"
#include "base/SockUtil.h"
#include "support/DisplaySimulator.h"
#include "support/ManualClock.h"
#include "support/NetNs.h"
#include "tests/support/AppTestRoot.h"
#include "tests/app/FakeLower.h"
#include "tests/support/TextBytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- fake application

struct FakeState {
    WhoAmIFacts facts;
    std::string mac = "00:1A:2B:3C:4D:5E";
    int ipid = 3;
    // Keeps each IPID handed to the setter, in order, so a test can tell "not set" from "set to
    // the value it already had".
    std::vector<int> ipidsSet;
    std::string hostName = "KDM-HALL";
    std::string firmware;
};
// Shared by the callbacks below and the tests; SetUp puts it back to defaults before each test. In
// the socket tests the responder thread works on it too, and the test body leaves it alone while
// that thread runs.
FakeState g_fake;

// The entries are positional and must keep the order of the fields of UdpResponderApp. The lambdas
// capture nothing and reach their state through g_fake.
const UdpResponderApp kFakeApp = {
    [](WhoAmIFacts* f) { *f = g_fake.facts; },
    [] { return g_fake.mac; },
    [] { return g_fake.ipid; },
    [](int ipid) {
        // The value is changed as well as recorded, so an answer built after the set reads the new
        // IPID back.
        g_fake.ipid = ipid;
        g_fake.ipidsSet.push_back(ipid);
    },
    [] { return g_fake.hostName; },
    [](const std::string& name) { g_fake.hostName = name; },
    [] { return g_fake.firmware; },
};

// Both addresses are in host byte order; UdpSocket and SendTo convert them with htonl.
const uint32_t kSender = 0x0A630001;  // 10.99.0.1
const uint32_t kLocal = 0x0A630002;   // 10.99.0.2

std::vector<UdpAnswer> Handle(int port, const Bytes& d)
{
    // Runs the decision code without a socket, as if d had come from kSender port 40000 and
    // reached kLocal. The input holds only a pointer into d, so d has to live through the call.
    return HandleResponderDatagram(port, UdpDatagramIn{d.data(), int(d.size()), kSender, 40000, kLocal}, kFakeApp);
}

// Reads n bytes, at most four, lowest byte first: EF BE gives 0xBE, then 0xBEEF. Using at() makes
// a read past the end throw, so a short answer fails the test.
uint32_t LE(const Bytes& b, size_t off, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | b.at(off + size_t(i));
    return v;
}
// Reads n bytes, at most four, highest byte first: 01 84 gives 0x0184, which is 388.
uint32_t BE(const Bytes& b, size_t off, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | b.at(off + size_t(i));
    return v;
}
// Writes without a bounds check, so the caller must have sized b to at least off + n before.
void PutLE(Bytes& b, size_t off, int n, uint32_t v)
{
    for (int i = 0; i < n; ++i)
        b[off + size_t(i)] = uint8_t(v >> (8 * i));
}
// The NUL-terminated text of a field.
std::string FieldText(const Bytes& b, size_t off, size_t width)
{
    // Takes the whole width first, so b must reach to off + width. Without a NUL in the field,
    // find gives npos and the full width is returned.
    std::string s(reinterpret_cast<const char*>(b.data() + off), width);
    return s.substr(0, s.find('\0'));
}
bool AllZero(const Bytes& b, size_t off, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (b.at(off + i))
            return false;
    return true;
}

// The defaults make a search that is answered; a test changes the one field it is about. The
// length 112 is the 128-byte size less a 16-byte header, and it does not follow size when a test
// changes that.
struct Search {
    int version = 0x14;
    uint32_t command = 2;
    uint32_t appFlag = 0;
    size_t size = 128;
    const char* magic = "KDPJ";
    uint32_t flag = 0;
    uint32_t length = 112;
};

Bytes WhoAmI(const Search& s)
{
    // Room for at least 32 bytes lets every field below be written even when the datagram wanted
    // is shorter; the resize at the end then cuts it, for example to 15 bytes, or leaves the zero
    // filling up to 128.
    Bytes b(s.size > 32 ? s.size : 32, 0);
    memcpy(b.data(), s.magic, 4);
    b[4] = uint8_t(s.version);
    b[5] = 0x5A;
    PutLE(b, 6, 2, s.flag);
    PutLE(b, 8, 2, 0xBEEF);            // SeqNo
    PutLE(b, 10, 2, s.length);
    PutLE(b, 12, 4, 0x01020304);       // TickCount
    PutLE(b, 16, 4, s.command);
    PutLE(b, 20, 4, 0x11111111);       // StopFlag
    PutLE(b, 24, 4, s.appFlag);
    PutLE(b, 28, 4, 0xCAFEF00D);       // ExtFlag
    b.resize(s.size);
    return b;
}

class UdpResponders : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_fake = FakeState();
        g_fake.facts.ip = "10.99.0.2";
        g_fake.facts.mask = "255.255.255.0";
        g_fake.facts.macHex = "001A2B3C4D5E";
        g_fake.facts.displayModel = "QM-K736";
    }
};

// ---------------------------------------------------------------- WhoAmI

TEST_F(UdpResponders, WhoAmISearchesAreAnsweredFieldByField)
{
    // The last four columns are what must come back. K736 in the display's model gives 1920x1080,
    // the other rows 3840x2160. Power is 1 in standby and 17 otherwise. An empty display model
    // puts modelName into the answer, yet its K736 leaves the resolution at 3840x2160.
    struct Case {
        int version;
        uint32_t command;
        uint32_t appFlag;
        bool standby;
        const char* displayModel;
        uint32_t width, height, power;
        const char* model;
    } cases[] = {
        {0x14, 2, 0, false, "QM-K736", 1920, 1080, 17, "QM-K736"},
        {0x13, 3, 0xFFFFFFFFu, true, "QM-K750", 3840, 2160, 1, "QM-K750"},
        {0x14, 3, 0x80000000u, false, "", 3840, 2160, 17, "UCI-K736"},  // uci name does not switch resolution
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.displayModel);
        g_fake.facts.standby = c.standby;
        g_fake.facts.displayModel = c.displayModel;
        g_fake.facts.modelName = "UCI-K736";
        Search s;
        s.version = c.version;
        s.command = c.command;
        s.appFlag = c.appFlag;
        const Bytes req = WhoAmI(s);
        // The parser is checked by itself first, so a failure shows whether the parsing or the
        // answering went wrong.
        EXPECT_EQ(ParseWhoAmI(req.data(), int(req.size())), WHOAMI_ANSWER);
        auto out = Handle(UDP_WHOAMI_PORT, req);
        ASSERT_EQ(out.size(), 1u);
        const UdpAnswer& a = out[0];
        EXPECT_EQ(a.kind, UdpAnswer::kWhoAmI);
        EXPECT_FALSE(a.broadcast);
        EXPECT_EQ(a.ip, kSender);
        EXPECT_EQ(a.port, 40000);
        const Bytes& b = a.bytes;
        ASSERT_EQ(b.size(), 256u);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "KDPJ");
        EXPECT_EQ(b[4], c.version);
        EXPECT_EQ(b[5], 0x5A);
        // The search carried 0 here; a datagram with this flag already set is refused as a search,
        // as the next test checks.
        EXPECT_EQ(LE(b, 6, 2), 0x0010u);
        EXPECT_EQ(LE(b, 8, 2), 0xBEEFu);
        // The answer's 256 bytes less the 16-byte header, as 112 is for the 128-byte search.
        EXPECT_EQ(LE(b, 10, 2), 240u);
        EXPECT_EQ(LE(b, 12, 4), 0x01020304u);
        EXPECT_EQ(LE(b, 16, 4), c.command);
        // From offset 20 the answer stops mirroring the search: power, width and height stand
        // where the search has StopFlag, AppFlag and ExtFlag.
        EXPECT_EQ(LE(b, 20, 4), c.power);
        EXPECT_EQ(LE(b, 24, 4), c.width);
        EXPECT_EQ(LE(b, 28, 4), c.height);
        EXPECT_EQ(FieldText(b, 32, 24), "10.99.0.2");
        // The MAC goes out as six raw bytes made from the twelve hex digits of macHex, followed by
        // two zero bytes up to the next field at 64.
        EXPECT_EQ(Bytes(b.begin() + 56, b.begin() + 62), (Bytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));
        EXPECT_TRUE(AllZero(b, 62, 2));
        EXPECT_EQ(FieldText(b, 64, 32), "255.255.255.0");
        EXPECT_EQ(FieldText(b, 96, 48), c.model);
        // The search's AppFlag and ExtFlag, read from offsets 24 and 28, come back at 144 and 148.
        EXPECT_EQ(LE(b, 144, 4), c.appFlag);
        EXPECT_EQ(LE(b, 148, 4), 0xCAFEF00Du);
        EXPECT_TRUE(AllZero(b, 152, 104));
    }
}

TEST_F(UdpResponders, WhoAmIDatagramsThatAreNoSearchGetNoAnswer)
{
    struct Case {
        const char* what;
        Search s;
        int parsed;
    };
    std::vector<Case> cases;
    // Each case starts from a valid search and changes one field, so only that field can be the
    // reason for the result.
    auto add = [&cases](const char* what, int parsed, void (*change)(Search&)) {
        Search s;
        change(s);
        cases.push_back({what, s, parsed});
    };
    // An accept command is recognised as such but gets no answer either, so only the parse result
    // tells it from a refused datagram.
    add("accept command", WHOAMI_ACCEPT, [](Search& s) { s.command = 5; });
    add("command 4", WHOAMI_REFUSED, [](Search& s) { s.command = 4; });
    add("AppFlag 1", WHOAMI_REFUSED, [](Search& s) { s.appFlag = 1; });
    add("127 bytes", WHOAMI_REFUSED, [](Search& s) { s.size = 127; });
    add("129 bytes", WHOAMI_REFUSED, [](Search& s) { s.size = 129; });
    add("magic", WHOAMI_REFUSED, [](Search& s) { s.magic = "KDPX"; });
    add("version", WHOAMI_REFUSED, [](Search& s) { s.version = 0x15; });
    add("flag", WHOAMI_REFUSED, [](Search& s) { s.flag = 0x0010; });
    // The size stays 128, so 113 no longer agrees with the 112 bytes that follow the header.
    add("length", WHOAMI_REFUSED, [](Search& s) { s.length = 113; });
    add("header only", WHOAMI_REFUSED, [](Search& s) { s.size = 16; });
    add("short header", WHOAMI_REFUSED, [](Search& s) { s.size = 15; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes req = WhoAmI(c.s);
        EXPECT_EQ(ParseWhoAmI(req.data(), int(req.size())), c.parsed);
        EXPECT_TRUE(Handle(UDP_WHOAMI_PORT, req).empty());
    }
}

// Texts longer than their fields are cut and leave the field's NUL; a MAC
// text shorter than twelve digits is read no further than its end.
TEST_F(UdpResponders, WhoAmITextsAreCutToTheirFields)
{
    g_fake.facts.ip = std::string(40, '1');
    g_fake.facts.mask = std::string(40, '2');
    g_fake.facts.displayModel = std::string(80, 'M');
    // Five digits fill two bytes and the upper half of a third: A1 B2 C0. What is missing counts
    // as zero.
    g_fake.facts.macHex = "A1B2C";
    const Bytes req = WhoAmI(Search());
    // Sixteen bytes more than the answer needs, all filled with 0xEE, so a write past the end
    // shows up as a changed byte.
    uint8_t answer[WHOAMI_ANSWER_SIZE + 16];
    memset(answer, 0xEE, sizeof answer);
    ASSERT_EQ(AnswerWhoAmI(req.data(), int(req.size()), g_fake.facts, answer), 256);
    const Bytes b(answer, answer + WHOAMI_ANSWER_SIZE);
    EXPECT_EQ(FieldText(b, 32, 24), std::string(23, '1'));
    // The field covers offsets 32 to 55; 23 characters fill it up to 54 and the last byte stays
    // the NUL.
    EXPECT_EQ(b[55], 0);
    EXPECT_EQ(Bytes(b.begin() + 56, b.begin() + 62), (Bytes{0xA1, 0xB2, 0xC0, 0x00, 0x00, 0x00}));
    EXPECT_EQ(FieldText(b, 64, 32), std::string(31, '2'));
    EXPECT_EQ(FieldText(b, 96, 48), std::string(47, 'M'));
    EXPECT_EQ(LE(b, 144, 4), 0u);
    EXPECT_EQ(answer[WHOAMI_ANSWER_SIZE], 0xEE);  // nothing written past the answer
}

// ---------------------------------------------------------------- probes

TEST_F(UdpResponders, ProbesAreAnsweredByBroadcast)
{
    // The probe is compared as text up to its first NUL, so the x behind the NUL does not matter,
    // while an X directly after the text makes it another text and gets no answer.
    Bytes withNul = TextBytes("Find QTR");
    withNul.push_back(0);
    withNul.push_back('x');
    for (int port : {UDP_WHOAMI_PORT, UDP_PJLINK_PORT}) {
        for (const Bytes& probe : {TextBytes("Find QTR"), withNul}) {
            auto out = Handle(port, probe);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_TRUE(out[0].broadcast);
            EXPECT_EQ(out[0].ip, 0xFFFFFFFFu);
            EXPECT_EQ(out[0].port, 5544);
            Bytes want = TextBytes("Yes, I'm Zerinko!");
            // The 17-character text is sent in a fixed 256-byte datagram, zero-filled behind it.
            want.resize(256, 0);
            EXPECT_EQ(out[0].bytes, want);
        }
        EXPECT_TRUE(Handle(port, TextBytes("Find QTRX")).empty());
    }

    // The PJLink search is answered on its own port only; the same bytes on the WhoAmI port get
    // nothing. The reply carries the MAC with its colons, from the mac callback and not from
    // macHex.
    auto ack = Handle(UDP_PJLINK_PORT, TextBytes("%2SRCH\r"));
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_TRUE(ack[0].broadcast);
    EXPECT_EQ(ack[0].ip, 0xFFFFFFFFu);
    EXPECT_EQ(ack[0].port, 4352);
    EXPECT_EQ(ack[0].bytes, TextBytes("%2ACKN=00:1A:2B:3C:4D:5E\r"));
    EXPECT_TRUE(Handle(UDP_WHOAMI_PORT, TextBytes("%2SRCH\r")).empty());
}

// ---------------------------------------------------------------- discovery

Bytes Discovery(uint8_t type, const Bytes& payload)
{
    // A six-byte header: the type, three zero bytes and the payload's length, high byte first. A
    // payload of 388 bytes would give 01 84.
    Bytes b = {type, 0, 0, 0, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
Bytes Query(uint16_t flags, uint16_t ipid)
{
    // Behind the six-byte header this puts the flags at offsets 6 and 7, the IPID at 8 and 9 and
    // the name from 10 on, the same places as in the answer.
    Bytes p = {uint8_t(flags >> 8), uint8_t(flags), uint8_t(ipid >> 8), uint8_t(ipid)};
    const Bytes name = TextBytes("SOMEONE");
    p.insert(p.end(), name.begin(), name.end());
    return Discovery(0x14, p);
}
Bytes NameDatagram(uint8_t type, const std::string& name)
{
    Bytes p = TextBytes(name);
    // A name query (0x16) has a fixed 256-byte field; other types carry the name and one NUL. A
    // 255-character name therefore still ends in a NUL in both forms.
    p.resize(type == 0x16 ? 256 : p.size() + 1, 0);
    return Discovery(type, p);
}

TEST_F(UdpResponders, DiscoveryQueryIsAnsweredAndSetsTheIpid)
{
    // Request bit 0x08 sets the IPID and leaves no trace in the answer's flags. Bit 0x01 comes
    // back as 0x01; sent together with it, 0x04 adds 0x80, 0x10 adds 0x08, 0x20 adds 0x10 and 0x02
    // adds nothing.
    struct Case {
        uint16_t flags;
        uint16_t answerFlags;
        int ipidAfter;
    } cases[] = {
        {0x0008, 0x0000, 0x21},
        {0x0009, 0x0001, 0x21},
        {0x0003, 0x0001, 3},
        {0x0005, 0x0081, 3},
        {0x0011, 0x0009, 3},
        {0x0021, 0x0011, 3},
        {0x0000, 0x0000, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        // The rows share g_fake, so an IPID set by the row before has to be undone here.
        g_fake.ipid = 3;
        g_fake.ipidsSet.clear();
        g_fake.firmware = "FW";
        auto out = Handle(UDP_WHOAMI_PORT, Query(c.flags, 0x21));
        ASSERT_EQ(out.size(), 1u);
        const UdpAnswer& a = out[0];
        EXPECT_FALSE(a.broadcast);
        EXPECT_EQ(a.ip, kSender);
        EXPECT_EQ(a.port, 41794);
        const Bytes& b = a.bytes;
        // 6 header bytes, 2 of flags, 2 of IPID, 256 of host name and 128 of firmware make 394;
        // the header's length 0x0184 is 388, the same without the header.
        ASSERT_EQ(b.size(), 394u);
        EXPECT_EQ(Bytes(b.begin(), b.begin() + 6), (Bytes{0x15, 0, 0, 0, 0x01, 0x84}));
        EXPECT_EQ(BE(b, 6, 2), c.answerFlags);
        // The answer reports the IPID as it is after the query, so a set must take place before
        // the answer is built.
        EXPECT_EQ(BE(b, 8, 2), uint32_t(c.ipidAfter));
        EXPECT_EQ(FieldText(b, 10, 256), "KDM-HALL");
        EXPECT_TRUE(AllZero(b, 10 + 8, 256 - 8));
        EXPECT_EQ(FieldText(b, 266, 128), "FW");
        EXPECT_EQ(g_fake.ipidsSet, (c.flags & 0x08) ? std::vector<int>{0x21} : std::vector<int>{});
    }
}

TEST_F(UdpResponders, HostNameQueryAndSet)
{
    EXPECT_TRUE(Handle(UDP_WHOAMI_PORT, NameDatagram(0x16, "KDM-OTHER")).empty());
    // A name that is only the beginning of the host name must not match; the whole name is
    // compared.
    EXPECT_TRUE(Handle(UDP_WHOAMI_PORT, NameDatagram(0x16, "KDM-HAL")).empty());

    // The set goes to the PJLink port while the queries use the WhoAmI port: both take discovery
    // datagrams and change the same host name.
    auto set = Handle(UDP_PJLINK_PORT, NameDatagram(0x18, "KDM-NEW"));
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].port, 41794);
    EXPECT_EQ(set[0].ip, kSender);
    // The acknowledgement is a bare header with length 0.
    EXPECT_EQ(set[0].bytes, (Bytes{0x19, 0, 0, 0, 0, 0}));
    EXPECT_EQ(g_fake.hostName, "KDM-NEW");

    EXPECT_TRUE(Handle(UDP_WHOAMI_PORT, NameDatagram(0x16, "KDM-HALL")).empty());
    auto answer = Handle(UDP_WHOAMI_PORT, NameDatagram(0x16, "KDM-NEW"));
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].port, 41794);
    // The payload is the 4 bytes of kLocal, the address the query reached, and then the 7
    // characters of the name without a NUL, so the length is 11.
    Bytes want = {0x17, 0, 0, 0, 0, 7 + 4, 10, 99, 0, 2};
    const Bytes name = TextBytes("KDM-NEW");
    want.insert(want.end(), name.begin(), name.end());
    EXPECT_EQ(answer[0].bytes, want);
}

// A host name longer than the 256-byte field is cut to leave the field's
// NUL; the answers carrying it still fit, and the responder goes on answering.
TEST_F(UdpResponders, LongHostNameIsCutToItsField)
{
    const std::string longName(1000, 'N');
    ASSERT_EQ(Handle(UDP_WHOAMI_PORT, NameDatagram(0x18, longName)).size(), 1u);
    // The cut happens when the name is set, so the later answers start from the 255 characters
    // stored here.
    EXPECT_EQ(g_fake.hostName, std::string(255, 'N'));

    auto query = Handle(UDP_WHOAMI_PORT, Query(0x01, 0));
    ASSERT_EQ(query.size(), 1u);
    ASSERT_EQ(query[0].bytes.size(), 394u);
    EXPECT_EQ(FieldText(query[0].bytes, 10, 256), std::string(255, 'N'));
    EXPECT_EQ(query[0].bytes[265], 0);

    auto byName = Handle(UDP_WHOAMI_PORT, NameDatagram(0x16, std::string(255, 'N')));
    ASSERT_EQ(byName.size(), 1u);
    // 6 header bytes and 4 address bytes come before the name.
    EXPECT_EQ(byName[0].bytes.size(), 10u + 255u);
    EXPECT_EQ(Handle(UDP_WHOAMI_PORT, WhoAmI(Search())).size(), 1u);
}

// Datagrams that end inside their fields read as if zero-filled.
TEST_F(UdpResponders, ShortDiscoveryDatagramsReadNoFurtherThanTheirEnd)
{
    for (size_t n = 1; n < 10; ++n) {
        SCOPED_TRACE(n);
        Bytes q = Query(0x0009, 0x1234);
        // Only the bytes are cut: from n = 6 on the header still announces the 11-byte payload, so
        // the handler must go by the real size and not by that length.
        q.resize(n);
        g_fake.ipidsSet.clear();
        auto out = Handle(UDP_WHOAMI_PORT, q);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].bytes.size(), 394u);
        // The set bit is in the low flags byte at offset 7. With fewer than 8 bytes it reads as 0
        // and no IPID may be set; with 8 or 9 the bit is there, so the check is left out.
        if (n < 8) {
            EXPECT_TRUE(g_fake.ipidsSet.empty());
        }
    }
    // A set that consists of its type byte alone has an empty name, and that empty name is stored.
    auto emptySet = Handle(UDP_WHOAMI_PORT, Bytes{0x18});
    ASSERT_EQ(emptySet.size(), 1u);
    EXPECT_EQ(g_fake.hostName, "");
}

// ---------------------------------------------------------------- CProject

class UdpResponderProject : public ::testing::Test {
protected:
    // The display's serial link, the ifconfig listing and the uci model name are in place before
    // the project is constructed. If an ASSERT stops this early, project is still null and
    // TearDown can delete it all the same.
    void SetUp() override
    {
        ASSERT_TRUE(root.ok());
        ASSERT_TRUE(display.Ok());
        ASSERT_TRUE(display.LinkAs(DevicePath("/dev/ttyS0")));
        root.Fixture("ifconfig", BusyBoxListing());
        ASSERT_EQ(system("uci set system.@system[0].modelname=UCI-MODEL && uci commit"), 0);
        project = new CProject();
        g_pProject = project;
    }
    void TearDown() override
    {
        // The global is cleared before the delete so that it never points at a destroyed project.
        g_pProject = nullptr;
        delete project;
    }
    // Hides the free Handle inside this fixture's tests: same sender and addresses, but the
    // answers come from the real CProject through ProjectResponderApp.
    std::vector<UdpAnswer> Handle(const Bytes& d)
    {
        return HandleResponderDatagram(UDP_WHOAMI_PORT, UdpDatagramIn{d.data(), int(d.size()), kSender, 40000, kLocal},
                                       ProjectResponderApp());
    }
    // Declared before display, so the root is built first and is still there while display is
    // destroyed.
    AppTestRoot root;
    DisplaySimulator display;
    CProject* project = nullptr;
};

TEST_F(UdpResponderProject, AnswersFromAndChangesTheProject)
{
    // With the display's model empty, the answer has to fall back to the UCI-MODEL name set in
    // SetUp.
    project->SetText(&CProject::m_strDispModel, "");
    project->m_bDisplayStandby = 1;
    auto who = Handle(WhoAmI(Search()));
    ASSERT_EQ(who.size(), 1u);
    const Bytes& b = who[0].bytes;
    EXPECT_EQ(LE(b, 20, 4), 1u);
    EXPECT_EQ(FieldText(b, 32, 24), "192.168.0.10");
    EXPECT_EQ(FieldText(b, 64, 32), "255.255.255.0");
    EXPECT_EQ(FieldText(b, 96, 48), "UCI-MODEL");
    CMyString hex = project->m_strMacHex;
    // Six MAC bytes need twelve hex digits.
    ASSERT_GE(hex.GetLength(), 12);

    // Cleared first, so the 0x21 checked below can only have come from this query.
    g_fakeChangeIPID = 0;
    auto q = Handle(Query(0x0009, 0x0021));
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(BE(q[0].bytes, 6, 2), 0x0001u);
    EXPECT_EQ(BE(q[0].bytes, 8, 2), 0x0021u);
    EXPECT_EQ(g_fakeChangeIPID, 0x21);
    EXPECT_EQ(project->m_nMyIP_ID, 0x21);

    ASSERT_EQ(Handle(NameDatagram(0x18, "KDM-SET")).size(), 1u);
    CMyString name = project->GetText(&CProject::m_strMyHostName);
    EXPECT_STREQ(name.GetString(), "KDM-SET");
    EXPECT_EQ(Handle(NameDatagram(0x16, "KDM-SET")).size(), 1u);
}

// ---------------------------------------------------------------- sockets

int UdpSocket(uint32_t ip, int port)
{
    // Returns a bound socket that the caller closes, or -1. A failed socket() ends up there too,
    // because bind then fails on the descriptor -1.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(uint16_t(port));
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

void SendTo(int s, const Bytes& d, uint32_t ip, int port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(uint16_t(port));
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
    ASSERT_EQ(sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a), ssize_t(d.size()));
}

// One datagram, waiting up to 20 s for it; empty when none came.
Bytes Receive(int s)
{
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1)
        return Bytes();
    // Larger than the longest answer of 394 bytes, so none of them is cut.
    Bytes b(2048);
    const ssize_t n = recv(s, b.data(), b.size(), 0);
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
}

// The responder binds in its own time: a WhoAmI search from tool is
// repeated until it is answered (at most 100 times); the answer, or empty.
Bytes SearchUntilAnswered(int tool)
{
    Bytes answer;
    for (int i = 0; i < 100 && answer.empty(); ++i) {
        // A search sent before the responder has bound is lost, hence the repeats; 100 waits of
        // 200 ms give it about 20 s. Late answers to earlier repeats may stay queued on tool, so
        // the tests read their other answers from other sockets.
        SendTo(tool, WhoAmI(Search()), kLocal, 5320);
        pollfd p = {tool, POLLIN, 0};
        if (poll(&p, 1, 200) == 1)
            answer = Receive(tool);
    }
    return answer;
}

class UdpResponderSocket : public UdpResponders {
protected:
    void TearDown() override
    {
        // The flag must be set before the join, since the responder runs until it sees it.
        // joinable() covers tests that stopped before starting the thread or joined it themselves.
        // The flag then goes back to 0, or the next test's responder would stop at once.
        g_bQuit = 1;
        if (responder.joinable())
            responder.join();
        g_bQuit = 0;
    }
    std::thread responder;
};

TEST_F(UdpResponderSocket, AnswersOnTheDeviceLan)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(AddDeviceLan());
    ASSERT_EQ(system("ip route add default dev br-lan >/dev/null 2>&1"), 0);
    const int tool = UdpSocket(kSender, 40000);
    // Discovery and probe answers go to fixed ports whatever port the request came from, so each
    // has its own socket. A socket bound to one unicast address would not receive the probe's
    // broadcast, hence INADDR_ANY.
    const int discovery = UdpSocket(INADDR_ANY, 41794);
    const int probe = UdpSocket(INADDR_ANY, 5544);
    ASSERT_GE(tool, 0);
    ASSERT_GE(discovery, 0);
    ASSERT_GE(probe, 0);
    responder = std::thread([] { RunUdpResponder(UDP_WHOAMI_PORT, kFakeApp); });

    const Bytes answer = SearchUntilAnswered(tool);
    ASSERT_EQ(answer.size(), 256u);
    EXPECT_EQ(LE(answer, 10, 2), 240u);

    SendTo(tool, TextBytes("Find QTR"), kLocal, 5320);
    const Bytes yes = Receive(probe);
    ASSERT_EQ(yes.size(), 256u);
    EXPECT_EQ(FieldText(yes, 0, 256), "Yes, I'm Zerinko!");

    SendTo(tool, NameDatagram(0x16, "KDM-HALL"), kLocal, 5320);
    const Bytes byName = Receive(discovery);
    // 6 header bytes, 4 address bytes and the 8 characters of KDM-HALL.
    ASSERT_EQ(byName.size(), 18u);
    EXPECT_EQ(BE(byName, 6, 4), kLocal);  // the address the query reached

    SendTo(tool, Query(0x0008, 0x0042), kLocal, 5320);
    EXPECT_EQ(Receive(discovery).size(), 394u);
    close(tool);
    close(discovery);
    close(probe);
}

// The payload of the next UDP broadcast to port that a packet socket sees
// within ms of quiet; empty when none came.
std::string BroadcastPayload(int wire, int port, int ms)
{
    uint8_t b[2048];
    for (;;) {
        // The wait starts anew after each packet that is passed over, so ms limits the silence and
        // not the whole call.
        pollfd p = {wire, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return "";
        const ssize_t n = recv(wire, b, sizeof b, 0);
        // The packet socket is of type SOCK_DGRAM, so the data begins at the IP header without a
        // link header. Too short, not IPv4 or not UDP: look at the next packet.
        if (n < 20 || (b[0] >> 4) != 4 || b[9] != IPPROTO_UDP)
            continue;
        // The low half of the first byte counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
        const size_t ihl = size_t(b[0] & 0x0F) * 4;
        const bool toAll = b[16] == 0xFF && b[17] == 0xFF && b[18] == 0xFF && b[19] == 0xFF;
        // The size is tested before the UDP header is read. The destination port is its third and
        // fourth byte, high byte first: 11 00 is 4352.
        if (!toAll || size_t(n) < ihl + 8 || (b[ihl + 2] << 8 | b[ihl + 3]) != port)
            continue;
        return std::string(reinterpret_cast<char*>(b) + ihl + 8, size_t(n) - ihl - 8);
    }
}

// The 4352 responder answers a PJLink search with a broadcast that leaves
// on the device's LAN: seen on the wire at the peers' end.
TEST_F(UdpResponderSocket, PjlinkSearchIsAnsweredByABroadcastOnTheLan)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(AddDeviceLan());
    ASSERT_EQ(system("ip route add default dev br-lan >/dev/null 2>&1"), 0);
    const int wire = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    ASSERT_GE(wire, 0);
    sockaddr_ll at = {};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    // Binding to eth0 limits the socket to what passes there; otherwise it would see the IP
    // packets of every interface in the namespace.
    at.sll_ifindex = int(if_nametoindex("eth0"));
    ASSERT_EQ(bind(wire, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    const int tool = UdpSocket(kSender, 40000);
    ASSERT_GE(tool, 0);
    responder = std::thread([] { RunUdpResponder(UDP_PJLINK_PORT, kFakeApp); });
    // The responder binds in its own time: the search is repeated until
    // its answer is seen.
    std::string answer;
    // The packet socket is open before the first search goes out, so an answer cannot pass unseen
    // between sending and listening.
    for (int i = 0; i < 100 && answer.empty(); ++i) {
        SendTo(tool, TextBytes("%2SRCH\r"), kLocal, UDP_PJLINK_PORT);
        answer = BroadcastPayload(wire, UDP_PJLINK_PORT, 200);
    }
    EXPECT_EQ(answer, "%2ACKN=00:1A:2B:3C:4D:5E\r");
    close(tool);
    close(wire);
}

// A failed wait for a datagram does not end the responder: it binds again
// after its pause and answers as before.
TEST_F(UdpResponderSocket, AFailedWaitIsFollowedByANewBind)
{
    REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(AddDeviceLan());
    const int tool = UdpSocket(kSender, 40000);
    ASSERT_GE(tool, 0);
    // Static, so the lambda can use it without a capture, and atomic, because the responder thread
    // counts while the test reads. It is initialised once per process, so it is set to 0 again for
    // a repeated run.
    static std::atomic<int> waits{0};
    waits = 0;
    responder = std::thread([] {
        RunUdpResponder(UDP_WHOAMI_PORT, kFakeApp, [](int sock, int seconds, int microseconds) {
            // Only the first wait fails, with errno set as a real failure would leave it; later
            // waits go to the real SocketCanRead.
            if (waits++ == 0) {
                errno = EBADF;
                return -1;
            }
            return SocketCanRead(sock, seconds, microseconds);
        });
    });
    const Bytes answer = SearchUntilAnswered(tool);
    EXPECT_EQ(answer.size(), 256u);
    // More than one wait shows that the answer came after the forced failure.
    EXPECT_GT(waits, 1);
    close(tool);
}

// A responder whose port is taken tries again once a second, and gives up
// when the process stops.
TEST_F(UdpResponderSocket, BindIsRetriedOnceASecondUntilStopped)
{
    REQUIRE_PRIVATE_NETNS();
    const int blocker = UdpSocket(INADDR_ANY, UDP_PJLINK_PORT);
    ASSERT_GE(blocker, 0);
    // Made before the responder starts, so that its pauses run on this clock, and the thread is
    // joined below while the clock still exists.
    ManualClock clock;
    responder = std::thread([] { RunUdpResponder(UDP_PJLINK_PORT, kFakeApp); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(clock.NextDeadlineInMs(), 1000u);
    // Ends the first pause; the blocker still holds the port, so the new try fails too and a
    // second full pause of 1000 ms must follow.
    clock.Advance(1000);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(clock.NextDeadlineInMs(), 1000u);
    // Set before the clock moves: a responder woken with the flag still 0 would try, fail and
    // sleep again, and the join would hang.
    g_bQuit = 1;
    clock.Advance(1000);
    responder.join();
    g_bQuit = 0;
    close(blocker);
}

}  // namespace
