// liblinksdk.so in a host program: it loads with every import bound at once,
// shows only its interface, needs no TLS library, formats its debug output,
// relays the relay command between its links, and hands a control system's
// join to the host.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/Shell.h"
#include "link/LnpDesc.h"
#include "tests/support/AppTestRoot.h"
#include "tests/support/DeviceProgram.h"
#include "tests/support/FakeControlSystem.h"
#include "tests/support/FakeHost.h"
#include "tests/support/FreshProcess.h"
#include "tests/support/LinkSdkHost.h"
#include "tests/support/NetNs.h"
#include "tests/support/Recorder.h"
#include "tests/support/TempRoot.h"
#include "tests/support/Trickle.h"
#include "tests/support/WaitUntil.h"

namespace {
using Bytes = std::vector<unsigned char>;

// The library's interface as the host calls it.
using SetCallBackFn = const char* (*)(int, void*);
using IntializeSdkFn = int (*)(int);
using LumaroOnOffFn = int (*)(int, int, int, int, int, int, const char*, const char*, const char*,
                              const char*, int);
using QeltraOnOffFn = int (*)(int, int, int, int, int, int, const char*, const char*, int);
using MyPrintFn = void (*)(const char*, ...);
using IsSpecCmdFn = bool (*)(const ACTIVE_SOCKET_DESC*);
using RelayFn = int (*)(ACTIVE_SOCKET_DESC*);
using IntFn = int (*)();
using QeltraReadyFn = int (*)(ACTIVE_SOCKET_DESC*, uint32_t, int, int, ssl_st*);

const char* const kRelay = "_Z8DealDataP18ACTIVE_SOCKET_DESC";  // DealData(ACTIVE_SOCKET_DESC*)
const char* const kQeltraReady = "_Z33Lumaro_GetQeltraLNP_Handler_ReadyP18ACTIVE_SOCKET_DESCjiiP6ssl_st";

// Set once this process started the library's SDK: its link timer runs from
// then on.

// What the host's two callbacks received.
struct HostSide {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Bytes> frames;
    std::vector<std::string> debug;

    // Never destroyed: the library's link threads may call the host until
    // the process is gone.
    static HostSide& Get()
    {
        static HostSide& s = *new HostSide;
        return s;
    }
    static int NetToCom(const unsigned char* data, int length)
    {
        HostSide& s = Get();
        std::lock_guard<std::mutex> g(s.mu);
        if (length > 0)
            s.frames.emplace_back(data, data + length);
        s.cv.notify_all();
        return 0;
    }
    static int DebugMsg(const char* text, int length)
    {
        HostSide& s = Get();
        std::lock_guard<std::mutex> g(s.mu);
        s.debug.emplace_back(text, (size_t)length);
        return 0;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(mu);
        frames.clear();
        debug.clear();
    }
    std::vector<Bytes> Take()
    {
        std::lock_guard<std::mutex> g(mu);
        std::vector<Bytes> out;
        out.swap(frames);
        return out;
    }
    bool WaitFor(const Bytes& frame, int ms)
    {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] {
            for (const Bytes& f : frames)
                if (f == frame)
                    return true;
            return false;
        });
    }
};

class LinkSdkLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(m_host.Load(LinkSdkHost::DefaultPath(), &why)) << why;
        m_setCallBack = m_host.Function<SetCallBackFn>("_Z11SetCallBackiPv");
        ASSERT_NE(m_setCallBack, nullptr);
        m_setCallBack(1, (void*)HostSide::NetToCom);
        HostSide::Get().Clear();
    }
    // The output of a tool run on the library.
    std::string Tool(const std::string& command)
    {
        const int rc = RunShell(command + " " + ShellQuote(LinkSdkHost::DefaultPath()) + " > " +
                                ShellPath("/tool.txt") + " 2>&1");
        EXPECT_EQ(rc, 0) << command;
        return m_root.read("/tool.txt");
    }
    static std::vector<std::string> Lines(const std::string& text)
    {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    // A descriptor of the library (ServerSocketDesc or ClientSocketDesc) on
    // one end of a socket pair in the given state; the other end is the peer.
    int Attach(ACTIVE_SOCKET_DESC* d, int state)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            return -1;
        m_fds.push_back(sv[0]);
        m_fds.push_back(sv[1]);
        d->InUse = 1;
        d->Socket = sv[0];
        d->State = state;
        return sv[1];
    }
    void TearDown() override
    {
        for (int fd : m_fds)
            close(fd);
    }
    static Bytes ReadPeer(int fd, size_t n)
    {
        Bytes b(n);
        size_t got = 0;
        while (got < n) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1)
                break;
            const ssize_t r = recv(fd, b.data() + got, n - got, 0);
            if (r <= 0)
                break;
            got += (size_t)r;
        }
        b.resize(got);
        return b;
    }
    // Nothing was sent to the peer: the relay sends before it returns.
    static bool PeerSilent(int fd)
    {
        unsigned char c;
        return recv(fd, &c, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    // A host on the library's server (port 41794, IPID 3), connected and
    // greeted.
    static ::testing::AssertionResult ConnectToServer(FakeHost& host)
    {
        if (!WaitForListening(41794, 15000) || !host.connect("127.0.0.1", 41794, false))
            return ::testing::AssertionFailure() << "no server on 41794";
        if (host.recv(10000) != Bytes{0x0F, 0x00, 0x01, 0x02} || !host.sendConnect(3) ||
            host.recv(10000) != Bytes{0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03})
            return ::testing::AssertionFailure() << "the server did not accept the host";
        return ::testing::AssertionSuccess();
    }

    // The relay and the library's two links; false when one is not shown.
    bool FindLinks()
    {
        m_relay = m_host.Function<RelayFn>(kRelay);
        m_server = m_host.Data<ACTIVE_SOCKET_DESC>("ServerSocketDesc");
        m_client = m_host.Data<ACTIVE_SOCKET_DESC>("ClientSocketDesc");
        return m_relay && m_server && m_client;
    }

    TempRoot m_root{"linksdk"};
    LinkSdkHost m_host;
    RelayFn m_relay = nullptr;
    ACTIVE_SOCKET_DESC* m_server = nullptr;
    ACTIVE_SOCKET_DESC* m_client = nullptr;
    SetCallBackFn m_setCallBack = nullptr;
    std::vector<int> m_fds;
};

// The relay command: eDATA of 8 bytes, 14 00 at 6-7 and 15 00 at 8-9.
const Bytes kSpecCmd = {0x05, 0x00, 0x08, 0x00, 0x00, 0x00, 0x14, 0x00, 0x15, 0x00, 0x01};
const Bytes kFollowUp = {0x05, 0x00, 0x03, 0x00, 0x00, 0x02};

Bytes Concat(const std::vector<Bytes>& parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An eDATA longer than a receive buffer holds (300 bytes of payload, each
// fill): a framed read hands it to the host itself, never to DealData; the
// server link's unframed read drops it, a byte at a time.
// A message of 303 bytes, more than a receive buffer holds: an eDATA unless
// another type is given.
Bytes LongEData(unsigned char fill, unsigned char type = 0x05)
{
    Bytes m = {type, 0x01, 0x2C};
    m.resize(3 + 300, fill);
    return m;
}

void Receive(ACTIVE_SOCKET_DESC* d, const Bytes& msg)
{
    memcpy(d->RxBuffer, msg.data(), msg.size());
    d->NumBytesInRxBuffer = (int)msg.size();
}
}  // namespace

TEST_F(LinkSdkLibrary, LoadsWithItsImportsBoundAndShowsItsInterface)
{
    // Plain C names, decorated C++ names of the shared sources, and data.
    const char* const exported[] = {
        "LNP_NoPrint", "OEM_Secure_LNPPort", "MyPrint", "IsSpecCmd", "LumaroVersionNum",
        "example_dev_SSLOn", "ClientSocketDesc", "ServerSocketDesc", "QeltraSocketDesc", "g_lockNetToCom",
        "g_pfSendNetDataToCom", "g_pfOutDebugMsg", "g_szUser", "g_szPwd", kRelay, "_Z12IntializeSdki",
        "_Z11LumaroOnOffiiiiiiPKcS0_S0_S0_i", "_Z10ChangeIPIDi",
        "_Z14LumaroCallbackP18ACTIVE_SOCKET_DESCPKhi", "_Z19OEM_Current_LNPPortv",
        "_Z23FormulateDigitalMessagejjP18ACTIVE_SOCKET_DESC",
        "_Z18ParseDeviceMessageP18ACTIVE_SOCKET_DESCj", "_Z6readSKiPvj", "_Z7writeSKiPKvj",
        "_Z15RecvAndPreDeal0iP18ACTIVE_SOCKET_DESC", "_Z13SocketCanReadiii",
        "_Z35exampleLumaroFeedbackHandlingThreadPv", "_Z15processFeedbackji",
    };
    for (const char* name : exported)
        EXPECT_NE(m_host.Find(name), nullptr) << name;
    // The interface of include/LinkSdk.h under its plain C names as well.
    const char* const plain[] = {
        "IntializeSdk", "UninitSdk", "SetCallBack", "LumaroOnOff", "QeltraOnOff", "SKYQOnOff",
        "OrvaneOnOff", "LumaroAutoDiscoveryOnOff", "ChangeIPID", "GetOrvaneLinkCount",
        "GetLumaroSysLinkCount", "GetQeltraLinkCount", "SendCommDataToNetOrvane",
        "SendCommDataToNetLumaroSys", "SendCommDataToNetQeltra", "LumaroCallback", "ParseDeviceMessage",
        "readSK", "writeSK", "RecvAndPreDeal0", "SocketCanRead", "Lumaro_GetQeltraLNP_Handler_Ready",
        "Lumaro_ProcLNP_QeltraMsg", "lnp_process_skyq_lnpmsg_timers",
    };
    for (const char* name : plain)
        EXPECT_NE(m_host.Find(name), nullptr) << name;
    EXPECT_STREQ(m_host.Function<SetCallBackFn>("SetCallBack")(1, (void*)HostSide::NetToCom), "OK!");
    // The library's insides, and the host's own functions it imports.
    const char* const hidden[] = {
        "_Z12LinkSdkRelayP18ACTIVE_SOCKET_DESCRK17LinkSdkRelayLinks",
        "_Z16LnpHandOverEDataP18ACTIVE_SOCKET_DESCPKhm", "_Z13LnpSettingGet13LnpSettingKey",
        "_Z10DevicePathRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
        "_Z8RunShellRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
        "DealData", "ProcessPYRAEndpointMessage", "OEM_QeltraInCloud_Enabled",
    };
    for (const char* name : hidden)
        EXPECT_EQ(m_host.Find(name), nullptr) << name;
    EXPECT_EQ(m_host.Function<IntFn>("OEM_Secure_LNPPort")(), 41796);
    EXPECT_EQ(m_host.Function<IntFn>("LumaroVersionNum")(), 0);
    EXPECT_EQ(m_host.Function<IntFn>("example_dev_SSLOn")(), 0);
    EXPECT_EQ(m_host.Function<int (*)(const char*, ...)>("LNP_NoPrint")("%d", 1), 0);
}

TEST_F(LinkSdkLibrary, EveryVisibleSymbolBelongsToTheInterface)
{
    // Names (demangled, before the argument list) the interface is made of:
    // whole names, or families of the OEM hooks, packet builders and parsers.
    const char* const families[] = {
        "OEM_", "example_", "Formulate", "BuildLumanet", "FormatLumanetEData", "ParseLumanetEData",
        "ParseDeviceMessage", "SendCommDataToNet",
    };
    const char* const names[] = {
        "LNP_NoPrint", "OEM_Secure_LNPPort", "MyPrint", "IsSpecCmd", "LumaroVersionNum",
        "ClientSocketDesc", "ServerSocketDesc", "g_lockNetToCom", "g_pfSendNetDataToCom",
        "g_pfOutDebugMsg", "DealData", "IntializeSdk", "UninitSdk", "SetCallBack", "LumaroOnOff",
        "QeltraOnOff", "SKYQOnOff", "OrvaneOnOff", "LumaroAutoDiscoveryOnOff", "ChangeIPID",
        "GetOrvaneLinkCount", "GetLumaroSysLinkCount", "GetQeltraLinkCount", "LumaroCallback",
        "readSK", "writeSK", "RecvAndPreDeal0", "SocketCanRead",
        "exampleLumaroFeedbackHandlingThread", "processFeedback", "Lumaro_GetQeltraLNP_Handler_Ready",
        "Lumaro_ProcLNP_QeltraMsg", "lnp_process_skyq_lnpmsg_timers", "QeltraSocketDesc", "g_szUser",
        "g_szPwd",
    };
    auto belongs = [&](const std::string& name) {
        for (const char* n : names)
            if (name == n)
                return true;
        for (const char* f : families)
            if (name.compare(0, strlen(f), f) == 0)
                return true;
        return false;
    };
    int count = 0;
    // "address type name(arguments)" per defined symbol.
    for (const std::string& line : Lines(Tool("nm -D --defined-only -C"))) {
        std::istringstream in(line);
        std::string addr, type, rest;
        in >> addr >> type;
        std::getline(in >> std::ws, rest);
        const std::string name = rest.substr(0, rest.find('('));
        EXPECT_TRUE(belongs(name)) << line;
        ++count;
    }
    EXPECT_GT(count, 100);
    // Of what the library leaves to be bound when it is loaded, the host
    // program supplies exactly its three imports; everything else comes
    // from the C and C++ runtimes (versioned names, or names reserved to the
    // implementation such as a sanitizer's) or their interceptors.
    Dl_info host{};
    ASSERT_NE(dladdr((void*)&HostImports, &host), 0);
    std::vector<std::string> fromHost;
    for (const std::string& line : Lines(Tool("nm -D --undefined-only"))) {
        std::istringstream in(line);
        std::string type, name;
        in >> type >> name;
        if (type != "U" || name.find('@') != std::string::npos || name.compare(0, 2, "__") == 0)
            continue;
        Dl_info info{};
        void* at = dlsym(RTLD_DEFAULT, name.c_str());
        if (at && dladdr(at, &info) && info.dli_fname && host.dli_fname &&
            strcmp(info.dli_fname, host.dli_fname) == 0)
            fromHost.push_back(name);
    }
    EXPECT_EQ(fromHost, (std::vector<std::string>{"DealData", "OEM_QeltraInCloud_Enabled",
                                                  "ProcessPYRAEndpointMessage"}));
}

TEST_F(LinkSdkLibrary, NeedsNoTlsLibrary)
{
    const std::string needed = Tool("readelf -d");
    EXPECT_NE(needed.find("(NEEDED)"), std::string::npos) << needed;
    const std::string loaded = Tool(DeviceLddCommand());
    for (const std::string& text : {needed, loaded}) {
        EXPECT_EQ(text.find("libssl"), std::string::npos) << text;
        EXPECT_EQ(text.find("libcrypto"), std::string::npos) << text;
    }
    // Nor linked in (where OpenSSL is a static library): no TLS function
    // among all the library's symbols.
    const std::string symbols = Tool("nm");
    EXPECT_NE(symbols.find(" T "), std::string::npos) << symbols;
    EXPECT_EQ(symbols.find(" SSL_"), std::string::npos);
    EXPECT_EQ(symbols.find(" EVP_"), std::string::npos);
}

TEST_F(LinkSdkLibrary, MyPrintFormatsBeforeTheHostSeesTheText)
{
    const auto myPrint = m_host.Function<MyPrintFn>("MyPrint");
    ASSERT_NE(myPrint, nullptr);
    // No debug callback: printed to standard output.
    m_setCallBack(2, nullptr);
    testing::internal::CaptureStdout();
    myPrint("join %d is %s\n", 5, "on");
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "join 5 is on\n");
    // With one: the formatted text and its length, nothing printed.
    m_setCallBack(2, (void*)HostSide::DebugMsg);
    testing::internal::CaptureStdout();
    myPrint("join %d is %s", 5, "on");
    myPrint("%02X ", 0x0A);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    m_setCallBack(2, nullptr);
    std::lock_guard<std::mutex> g(HostSide::Get().mu);
    EXPECT_EQ(HostSide::Get().debug, (std::vector<std::string>{"join 5 is on", "0A "}));
}

TEST_F(LinkSdkLibrary, EachFrameHandedToTheHostIsShownOnItsDebugOutput)
{
    using LumaroCallbackFn = int (*)(ACTIVE_SOCKET_DESC*, const unsigned char*, int);
    const auto callback = m_host.Function<LumaroCallbackFn>("_Z14LumaroCallbackP18ACTIVE_SOCKET_DESCPKhi");
    ASSERT_TRUE(callback && FindLinks());
    ASSERT_GE(Attach(m_server, eSOCKET_LNP_CONNECTION_ESTABLISHED), 0);
    m_setCallBack(2, (void*)HostSide::DebugMsg);
    // A frame, and an authentication whose credentials stay out.
    const Bytes auth = {0x0B, 0x00, 0x04, 0x75, 0x73, 0x72, 0x00};
    EXPECT_EQ(callback(m_server, kFollowUp.data(), (int)kFollowUp.size()), 0);
    EXPECT_EQ(callback(m_server, auth.data(), (int)auth.size()), 0);
    m_setCallBack(2, nullptr);
    EXPECT_EQ(HostSide::Get().Take(), (std::vector<Bytes>{kFollowUp, auth}));
    std::lock_guard<std::mutex> g(HostSide::Get().mu);
    EXPECT_EQ(HostSide::Get().debug, (std::vector<std::string>{"05 00 03 00 00 02 ", "0B 00 04 ** "}));
}

TEST_F(LinkSdkLibrary, IsSpecCmdLooksAtTheFixedBytesOfWhatWasReceived)
{
    const auto isSpecCmd = m_host.Function<IsSpecCmdFn>("IsSpecCmd");
    ASSERT_NE(isSpecCmd, nullptr);
    struct Case {
        int at;             // byte changed (-1: none)
        unsigned char to;
        int received;       // bytes received
        bool expected;
    } const cases[] = {
        {-1, 0, 11, true},  {3, 0xFF, 11, true}, {4, 0x7F, 11, true}, {5, 0x01, 11, true},
        {-1, 0, 10, true},  {0, 0x06, 11, false}, {1, 0x01, 11, false}, {2, 0x09, 11, false},
        {6, 0x15, 11, false}, {7, 0x01, 11, false}, {8, 0x14, 11, false}, {9, 0x01, 11, false},
        // Bytes of an earlier message still in the buffer are not this one's.
        {-1, 0, 9, false},  {-1, 0, 0, false},
    };
    auto* d = m_host.Data<ACTIVE_SOCKET_DESC>("ServerSocketDesc");
    ASSERT_NE(d, nullptr);
    for (const Case& c : cases) {
        Bytes msg = kSpecCmd;
        if (c.at >= 0)
            msg[(size_t)c.at] = c.to;
        Receive(d, msg);
        d->NumBytesInRxBuffer = c.received;
        EXPECT_EQ(isSpecCmd(d), c.expected) << "byte " << c.at << " received " << c.received;
    }
    EXPECT_FALSE(isSpecCmd(nullptr));
}

// The relay command goes to the host and the other link, and so does the next
// message of the same connection, as the link hands it over in its turn: a
// join packet through DealData, or a long eDATA that the link's framed read
// hands to the host itself (it fits no receive buffer); the packet after it
// is not relayed. The relay reads nothing from the link's socket, which may
// hold the rest of a message the link has begun. Neither goes back to where
// it came from, and the receive buffer stays as the link's handler parses it
// next.
TEST_F(LinkSdkLibrary, TheRelayCommandAndTheNextPacketOfItsConnectionGoToTheHostAndTheOtherLink)
{
    ASSERT_TRUE(FindLinks());
    const auto recvAndPreDeal0 = m_host.Function<int (*)(int, ACTIVE_SOCKET_DESC*)>("RecvAndPreDeal0");
    ASSERT_NE(recvAndPreDeal0, nullptr);
    const Bytes later = {0x05, 0x00, 0x03, 0x00, 0x00, 0x07};
    const Bytes heldRest = {0x00, 0x03, 0x00, 0x04};  // the rest of a message on the socket
    const Bytes longData = LongEData(0x4C);
    struct Case {
        const char* what;
        bool fromServer;
        bool newConnection;  // the next packet comes on a later connection of the link
        bool longNext;       // the next message is a long eDATA the link reads itself
        bool relayed;
    } const cases[] = {
        {"server to client", true, false, false, true},
        {"client to server", false, false, false, true},
        {"server, next packet on a later connection", true, true, false, false},
        {"client, next packet on a later connection", false, true, false, false},
        {"client to server, next a long eDATA of the link's framed read", false, false, true, true},
        {"server to client, next a long eDATA of a framed read", true, false, true, true},
        {"client, a long eDATA on a later connection", false, true, true, false},
    };
    for (const Case& c : cases) {
        const int serverPeer = Attach(m_server, eSOCKET_LNP_CONNECTION_ESTABLISHED);
        const int clientPeer = Attach(m_client, eSOCKET_LNP_CONNECTION_ESTABLISHED);
        ASSERT_GE(serverPeer, 0);
        ASSERT_GE(clientPeer, 0);
        ACTIVE_SOCKET_DESC* const from = c.fromServer ? m_server : m_client;
        int fromPeer = c.fromServer ? serverPeer : clientPeer;
        const int toPeer = c.fromServer ? clientPeer : serverPeer;
        ASSERT_EQ(write(fromPeer, heldRest.data(), heldRest.size()), (ssize_t)heldRest.size());
        Receive(from, kSpecCmd);
        EXPECT_EQ(m_relay(from), 0) << c.what;
        EXPECT_EQ(HostSide::Get().Take(), (std::vector<Bytes>{kSpecCmd})) << c.what;
        EXPECT_EQ(ReadPeer(toPeer, kSpecCmd.size()), kSpecCmd) << c.what;
        // What the link's handler parses next is still the relay command,
        // and the socket still holds what the link has yet to read.
        ASSERT_EQ(from->NumBytesInRxBuffer, (int)kSpecCmd.size()) << c.what;
        EXPECT_EQ(Bytes(from->RxBuffer, from->RxBuffer + kSpecCmd.size()), kSpecCmd) << c.what;
        EXPECT_EQ(ReadPeer(from->Socket, heldRest.size()), heldRest) << c.what;
        if (c.newConnection) {
            fromPeer = Attach(from, eSOCKET_LNP_CONNECTION_ESTABLISHED);
            ASSERT_GE(fromPeer, 0);
        }
        // The next message, then one more packet: only the first is relayed.
        const Bytes& next = c.longNext ? longData : kFollowUp;
        if (c.longNext) {
            // The link's read hands it over whole and keeps nothing of it.
            ASSERT_EQ(write(fromPeer, longData.data(), longData.size()), (ssize_t)longData.size());
            EXPECT_EQ(recvAndPreDeal0(from->Socket, from), 0) << c.what;
            EXPECT_EQ(HostSide::Get().Take(), (std::vector<Bytes>{longData})) << c.what;
        }
        const std::vector<Bytes> packets = c.longNext ? std::vector<Bytes>{later} : std::vector<Bytes>{kFollowUp, later};
        for (const Bytes& packet : packets) {
            Receive(from, packet);
            EXPECT_EQ(m_relay(from), 0) << c.what;
            EXPECT_EQ(HostSide::Get().Take(), (std::vector<Bytes>{packet})) << c.what;
            EXPECT_EQ(Bytes(from->RxBuffer, from->RxBuffer + packet.size()), packet) << c.what;
        }
        if (c.relayed) {
            EXPECT_EQ(ReadPeer(toPeer, next.size()), next) << c.what;
        }
        EXPECT_TRUE(PeerSilent(toPeer)) << c.what;
        EXPECT_TRUE(PeerSilent(fromPeer)) << c.what;  // never back to where it came from
    }
}

TEST_F(LinkSdkLibrary, OnlyTheRelayCommandGoesToEstablishedLinksWithASocket)
{
    ASSERT_TRUE(FindLinks());
    ACTIVE_SOCKET_DESC* const server = m_server;
    ACTIVE_SOCKET_DESC* const client = m_client;
    struct Case {
        const char* what;
        int clientState;
        bool clientSocket;
        unsigned char byte7;
        bool relayed;
    } const cases[] = {
        {"relay command", eSOCKET_LNP_CONNECTION_ESTABLISHED, true, 0x00, true},
        {"byte 7 is 01", eSOCKET_LNP_CONNECTION_ESTABLISHED, true, 0x01, false},
        {"client not established", eSOCKET_WAIT_FOR_CONNECT_RESPONSE, true, 0x00, false},
        {"client broken", eSOCKET_LNP_CONNECTION_BROKEN, true, 0x00, false},
        {"client without socket", eSOCKET_LNP_CONNECTION_ESTABLISHED, false, 0x00, false},
    };
    for (const Case& c : cases) {
        // Each case on a connection of its own.
        ASSERT_GE(Attach(server, eSOCKET_LNP_CONNECTION_ESTABLISHED), 0);
        const int clientPeer = Attach(client, c.clientState);
        if (!c.clientSocket)
            client->Socket = -1;
        Bytes msg = kSpecCmd;
        msg[7] = c.byte7;
        // The message, then the next packet of the same connection.
        for (const Bytes& packet : {msg, kFollowUp}) {
            Receive(server, packet);
            EXPECT_EQ(m_relay(server), 0) << c.what;
            EXPECT_EQ(HostSide::Get().Take(), (std::vector<Bytes>{packet})) << c.what;
        }
        if (c.relayed) {
            EXPECT_EQ(ReadPeer(clientPeer, msg.size() + kFollowUp.size()), Concat({msg, kFollowUp})) << c.what;
        }
        EXPECT_TRUE(PeerSilent(clientPeer)) << c.what;
    }
}

// The library's service starts once a process, its link threads in the
// network of the test that started it: the test runs in a process of its own.
TEST_F(LinkSdkLibrary, AControlSystemsJoinReachesTheHost)
{
    ExpectInFreshProcess([this] {
        REQUIRE_PRIVATE_NETNS();
        FakeControlSystem cs;
        ASSERT_TRUE(cs.listening());
        const auto relay = m_host.Function<RelayFn>(kRelay);
        const auto lumaroOnOff = m_host.Function<LumaroOnOffFn>("_Z11LumaroOnOffiiiiiiPKcS0_S0_S0_i");
        const auto intializeSdk = m_host.Function<IntializeSdkFn>("_Z12IntializeSdki");
        ASSERT_TRUE(relay && lumaroOnOff && intializeSdk);
        // This host hands what its DealData sees on through the library's relay.
        SetHostDealData(relay);
        lumaroOnOff(1, 41794, 3, 0, 0, 41796, "", "127.1.0.1", "usr", "pw", 0);
        intializeSdk(0);
        const Bytes updateRequest = {0x05, 0x00, 0x05, 0x00, 0x00, 0x02, 0x03, 0x00};
        ASSERT_EQ(cs.waitFor(0x05, 10000), updateRequest);  // answered with the control system's own
        ASSERT_TRUE(HostSide::Get().WaitFor(updateRequest, 10000));
        const Bytes join = LnpDigitalJoin(5, true);
        ASSERT_TRUE(cs.send(join));
        EXPECT_TRUE(HostSide::Get().WaitFor(join, 10000));
        EXPECT_GE(HostImports().dealDataCalls.load(), 2);
        SetHostDealData(nullptr);
    });
}

// A control system that sends a long message a byte at a time, each byte
// well within the read wait (2 s in the library): the client link's framed
// read gives the message one read wait from its first byte and then gives
// the link up with its farewell, and connects again; the same on the next
// connection with the link switched off meanwhile ends it for good.
TEST_F(LinkSdkLibrary, AControlSystemThatTricklesAMessageLosesTheClientLinkWithinOneReadWait)
{
    ExpectInFreshProcess([this] {
        REQUIRE_PRIVATE_NETNS();
        const auto lumaroOnOff = m_host.Function<LumaroOnOffFn>("LumaroOnOff");
        const auto clientLinks = m_host.Function<IntFn>("GetLumaroSysLinkCount");
        const auto intializeSdk = m_host.Function<IntializeSdkFn>("IntializeSdk");
        ASSERT_TRUE(lumaroOnOff && clientLinks && intializeSdk);
        // Each trickle goes to its own connection alone: that connection's
        // end (told on the control system's thread before it takes the
        // next) closes its gate.
        SendGate gates[2];
        std::atomic<int> ended{0};
        FakeControlSystem cs;
        ASSERT_TRUE(cs.listening());
        cs.onEvent([&](LinkEvent e) {
            if (e != LinkEvent::LostFarewell && e != LinkEvent::LostClosed && e != LinkEvent::LostSilent)
                return;
            const int n = ended++;
            if (n < 2)
                gates[n].close();
        });
        lumaroOnOff(1, 41794, 3, 0, 0, 41796, "", "127.1.0.1", "usr", "pw", 0);
        intializeSdk(0);
        for (int connection = 0; connection < 2; ++connection) {
            SCOPED_TRACE(connection == 0 ? "trickled" : "trickled and switched off");
            ASSERT_TRUE(cs.waitForEvents(LinkEvent::Online, connection + 1, 20000));
            ASSERT_TRUE(WaitUntil([&] { return clientLinks() == 1; }, 20000));
            SendGate& gate = gates[connection];
            ASSERT_TRUE(gate.send([&] { return cs.send({0x05, 0x13, 0x88}); }));  // eDATA of 5000 bytes
            Trickle trickle([&](const Bytes& b) { return gate.send([&] { return cs.send(b); }); }, Bytes(5000, 0x0D),
                            std::chrono::milliseconds(400));
            if (connection == 1)
                lumaroOnOff(0, 41794, 3, 0, 0, 41796, "", "127.1.0.1", "usr", "pw", 0);
            // Generous: the read wait is 2 s.
            EXPECT_TRUE(cs.waitForEvents(LinkEvent::LostFarewell, connection + 1, 20000));
            EXPECT_LT(trickle.sent(), 5000u);
        }
        EXPECT_TRUE(WaitUntil([&] { return clientLinks() == 0; }, 20000));
        EXPECT_EQ(cs.connections(), 2);
    });
}

// Several joins in one write to the library's server: the host's DealData
// sees each once, alone in the receive buffer as on the client link, and
// the relay hands each once to the serial side.
TEST_F(LinkSdkLibrary, EachJoinOfOneReadReachesTheHostOnceByItself)
{
    ExpectInFreshProcess([this] {
        REQUIRE_PRIVATE_NETNS();
        const auto relay = m_host.Function<RelayFn>(kRelay);
        const auto qeltraOnOff = m_host.Function<QeltraOnOffFn>("QeltraOnOff");
        const auto intializeSdk = m_host.Function<IntializeSdkFn>("IntializeSdk");
        ASSERT_TRUE(relay && qeltraOnOff && intializeSdk);
        static Recorder<Bytes> seen;  // the library's threads outlive the test
        SetHostDealData([relay](ACTIVE_SOCKET_DESC* d) {
            seen.add(Bytes(d->RxBuffer, d->RxBuffer + d->NumBytesInRxBuffer));
            return relay(d);
        });
        qeltraOnOff(1, 41794, 3, 41796, 0, 0, "", "", 0);
        intializeSdk(0);
        FakeHost host;
        ASSERT_TRUE(ConnectToServer(host));
        const std::vector<Bytes> joins = {LnpDigitalJoin(5, true), LnpDigitalJoin(5, false),
                                          LnpAnalogJoin(2, 300)};
        Bytes oneWrite;
        for (const Bytes& j : joins)
            oneWrite.insert(oneWrite.end(), j.begin(), j.end());
        ASSERT_TRUE(host.send(oneWrite));
        const auto atLeast = [](size_t n) { return [n](const std::vector<Bytes>& v) { return v.size() >= n; }; };
        ASSERT_TRUE(seen.waitFor(atLeast(joins.size()), std::chrono::seconds(10)));
        // A join of its own read after them: nothing of the first read is
        // handed over again before it.
        const Bytes after = LnpDigitalJoin(7, true);
        ASSERT_TRUE(host.send(after));
        ASSERT_TRUE(seen.waitFor(atLeast(joins.size() + 1), std::chrono::seconds(10)));
        std::vector<Bytes> expected = joins;
        expected.push_back(after);
        EXPECT_EQ(seen.items(), expected);
        ASSERT_TRUE(HostSide::Get().WaitFor(after, 10000));
        std::vector<Bytes> toSerial;
        for (const Bytes& f : HostSide::Get().Take())
            if (f.size() > 2 && f[0] == 0x05)
                toSerial.push_back(f);
        EXPECT_EQ(toSerial, expected);
        SetHostDealData(nullptr);
    });
}

// The relay command among what one link reads, with the other link up: the
// command and the next message of the link's stream go to the other link,
// once each and in order, wherever the command falls in a read and whether
// what follows is whole or cut at the read's end; the host's DealData and its
// serial side get every message once, in order, and the links stay. From a
// host on the library's server, and from the control system on the client
// link, whose framed read hands a long eDATA to the host itself (never to
// DealData): that is the next message all the same, and the join after it is
// not relayed in its place. The server link drops a long eDATA (more than it
// reads at once), and the client link a long message of another type: when
// that was the next message, nothing more is relayed, the join after it
// neither.
TEST_F(LinkSdkLibrary, TheRelayTakesTheNextMessageOfTheLinksStream)
{
    ExpectInFreshProcess([this] {
        REQUIRE_PRIVATE_NETNS();
        const auto relay = m_host.Function<RelayFn>(kRelay);
        const auto qeltraOnOff = m_host.Function<QeltraOnOffFn>("QeltraOnOff");
        const auto lumaroOnOff = m_host.Function<LumaroOnOffFn>("LumaroOnOff");
        const auto clientLinks = m_host.Function<IntFn>("GetLumaroSysLinkCount");
        const auto serverLinks = m_host.Function<IntFn>("GetOrvaneLinkCount");
        const auto intializeSdk = m_host.Function<IntializeSdkFn>("IntializeSdk");
        ASSERT_TRUE(relay && qeltraOnOff && lumaroOnOff && clientLinks && serverLinks && intializeSdk);
        static Recorder<Bytes> seen;  // the library's threads outlive the test
        // The link whose packets seen records (the case's).
        static std::atomic<ACTIVE_SOCKET_DESC*> source{nullptr};
        ACTIVE_SOCKET_DESC* const server = m_host.Data<ACTIVE_SOCKET_DESC>("ServerSocketDesc");
        ACTIVE_SOCKET_DESC* const client = m_host.Data<ACTIVE_SOCKET_DESC>("ClientSocketDesc");
        ASSERT_TRUE(server && client);
        SetHostDealData([relay](ACTIVE_SOCKET_DESC* d) {
            if (d == source.load())
                seen.add(Bytes(d->RxBuffer, d->RxBuffer + d->NumBytesInRxBuffer));
            return relay(d);
        });
        FakeControlSystemOptions csOptions;
        csOptions.port = 41795;  // the library's own server has 41794
        FakeControlSystem cs(csOptions);
        ASSERT_TRUE(cs.listening());
        lumaroOnOff(1, 41795, 3, 0, 0, 0, "", "127.1.0.1", "", "", 0);
        qeltraOnOff(1, 41794, 3, 41796, 0, 0, "", "", 0);
        intializeSdk(0);
        ASSERT_TRUE(WaitUntil([&] { return clientLinks() == 1; }, 20000));
        FakeHost host;
        ASSERT_TRUE(ConnectToServer(host));
        ASSERT_TRUE(WaitUntil([&] { return serverLinks() == 1; }, 10000));

        const Bytes command = {0x05, 0x00, 0x08, 0x00, 0x00, 0x05, 0x14, 0x00, 0x15, 0x00, 0x01};
        unsigned nextJoin = 10;
        const auto join = [&nextJoin] { return LnpDigitalJoin(nextJoin++, true); };
        unsigned char nextFill = 0x40;
        // A write: the messages it holds whole, then the first `head` bytes
        // of one more (cut: its rest begins the next write).
        struct Write {
            std::vector<int> msgs;  // indices into the case's messages
            int cutMsg;             // -1: none
            size_t head;
        };
        struct Case {
            const char* what;
            int messages;  // the command is message 0, the others joins
            std::vector<int> order;
            std::vector<Write> writes;
            int followUp;                    // the message relayed after the command (-1: none)
            bool fromControlSystem = false;  // else from the host on the library's server
            std::vector<int> longs = {};     // the messages that are long eDATA, not joins
            unsigned char longType = 0x05;   // another: the long ones are of that type
            // A long eDATA from the host: the server link drops it. A long
            // message of another type: either link drops it.
            bool Dropped(int i) const
            {
                return (!fromControlSystem || longType != 0x05) &&
                       std::find(longs.begin(), longs.end(), i) != longs.end();
            }
        };
        // Messages are written in `order`; a cut message's rest leads the next write.
        const Case cases[] = {
            {"start, whole", 3, {0, 1, 2}, {{{0, 1, 2}, -1, 0}}, 1},
            {"middle, whole", 4, {1, 0, 2, 3}, {{{1, 0, 2, 3}, -1, 0}}, 2},
            {"end, next read whole", 4, {1, 0, 2, 3}, {{{1, 0}, -1, 0}, {{2, 3}, -1, 0}}, 2},
            {"start, cut", 3, {0, 1, 2}, {{{0}, 1, 4}, {{2}, -1, 0}}, 1},
            {"middle, cut", 5, {1, 0, 2, 3, 4},
             {{{1, 0}, 2, 4}, {{3}, -1, 0}, {{4}, -1, 0}}, 2},
            {"end, cut after one byte", 3, {1, 0, 2}, {{{1, 0}, 2, 1}, {{}, -1, 0}}, 2},
            {"the command cut", 4, {1, 0, 2, 3}, {{{1}, 0, 5}, {{2, 3}, -1, 0}}, 2},
            {"control system: start, whole", 3, {0, 1, 2}, {{{0, 1, 2}, -1, 0}}, 1, true},
            {"control system: start, long next", 3, {0, 1, 2}, {{{0, 1, 2}, -1, 0}}, 1, true, {1}},
            {"control system: middle, long next", 4, {1, 0, 2, 3}, {{{1, 0, 2, 3}, -1, 0}}, 2, true, {2}},
            {"control system: end, long next in the next read", 4, {1, 0, 2, 3},
             {{{1, 0}, -1, 0}, {{2, 3}, -1, 0}}, 2, true, {2}},
            {"control system: start, long next cut", 3, {0, 1, 2}, {{{0}, 1, 100}, {{2}, -1, 0}}, 1, true,
             {1}},
            {"control system: the long one before the command", 4, {1, 0, 2, 3},
             {{{1, 0, 2, 3}, -1, 0}}, 2, true, {1}},
            {"long next, dropped; a join in the next write", 3, {0, 1, 2}, {{{0, 1}, -1, 0}, {{2}, -1, 0}}, -1,
             false, {1}},
            {"long next, dropped; a join in the same write", 3, {0, 1, 2}, {{{0, 1, 2}, -1, 0}}, -1, false, {1}},
            {"a long one dropped before the command", 4, {1, 0, 2, 3}, {{{1, 0, 2, 3}, -1, 0}}, 2, false, {1}},
            // (ePROGRAM_READY: the framed read takes it whole and drops it)
            {"control system: long next of another type, dropped; a join in the same write", 3, {0, 1, 2},
             {{{0, 1, 2}, -1, 0}}, -1, true, {1}, 0x0F},
            {"control system: long next of another type, dropped; a join in the next write", 3, {0, 1, 2},
             {{{0, 1}, -1, 0}, {{2}, -1, 0}}, -1, true, {1}, 0x0F},
        };
        std::vector<Bytes> toControlSystem;  // what the control system is to get, all cases
        std::vector<Bytes> toHost;           // what the host is to get, all cases
        std::vector<Bytes> sent;             // every message the host or the control system sent
        for (const Case& c : cases) {
            const auto isLong = [&c](int i) {
                return std::find(c.longs.begin(), c.longs.end(), i) != c.longs.end();
            };
            std::vector<Bytes> msgs = {command};
            for (int i = 1; i < c.messages; ++i) {
                if (isLong(i)) {
                    msgs.push_back(LongEData(nextFill++, c.longType));
                } else {
                    msgs.push_back(join());
                }
            }
            sent.insert(sent.end(), msgs.begin(), msgs.end());
            const auto send = [&](const Bytes& b) { return c.fromControlSystem ? cs.send(b) : host.send(b); };
            source = c.fromControlSystem ? client : server;
            seen.clear();
            HostSide::Get().Take();
            Bytes pending;  // the rest of a cut message
            int pendingMsg = -1;
            size_t dealt = 0;                  // messages the link hands to DealData so far
            std::vector<int> longsHandedOver;  // long ones, which the link hands over itself
            for (const Write& w : c.writes) {
                Bytes out = pending;
                std::vector<int> completed;
                if (pendingMsg >= 0)
                    completed.push_back(pendingMsg);
                pending.clear();
                pendingMsg = -1;
                for (int i : w.msgs) {
                    out.insert(out.end(), msgs[(size_t)i].begin(), msgs[(size_t)i].end());
                    completed.push_back(i);
                }
                if (w.cutMsg >= 0) {
                    const Bytes& m = msgs[(size_t)w.cutMsg];
                    out.insert(out.end(), m.begin(), m.begin() + (long)w.head);
                    pending.assign(m.begin() + (long)w.head, m.end());
                    pendingMsg = w.cutMsg;
                }
                for (int i : completed) {
                    if (c.Dropped(i))
                        continue;
                    if (isLong(i))
                        longsHandedOver.push_back(i);
                    else
                        ++dealt;
                }
                ASSERT_TRUE(send(out)) << c.what;
                // The link has handed over what this write completed before
                // the next write comes: a cut message stays cut in its read.
                ASSERT_TRUE(seen.waitFor([dealt](const std::vector<Bytes>& v) { return v.size() >= dealt; },
                                         std::chrono::seconds(10)))
                    << c.what;
                for (int i : longsHandedOver)
                    ASSERT_TRUE(HostSide::Get().WaitFor(msgs[(size_t)i], 10000)) << c.what;
            }
            // A join of its own read: the link is still there.
            const Bytes marker = join();
            sent.push_back(marker);
            ASSERT_TRUE(send(marker)) << c.what;
            ASSERT_TRUE(seen.waitFor([&](const std::vector<Bytes>& v) { return v.size() >= dealt + 1; },
                                     std::chrono::seconds(10)))
                << c.what;
            std::vector<Bytes> expected;      // what reaches the host's serial side
            std::vector<Bytes> expectedSeen;  // what its DealData sees
            for (int i : c.order) {
                if (c.Dropped(i))
                    continue;
                expected.push_back(msgs[(size_t)i]);
                if (!isLong(i))
                    expectedSeen.push_back(msgs[(size_t)i]);
            }
            expected.push_back(marker);
            expectedSeen.push_back(marker);
            EXPECT_EQ(seen.items(), expectedSeen) << c.what;
            ASSERT_TRUE(HostSide::Get().WaitFor(marker, 10000)) << c.what;
            std::vector<Bytes> toSerial;
            for (const Bytes& f : HostSide::Get().Take())
                if (std::find(expected.begin(), expected.end(), f) != expected.end())
                    toSerial.push_back(f);
            EXPECT_EQ(toSerial, expected) << c.what;
            std::vector<Bytes>& relayed = c.fromControlSystem ? toHost : toControlSystem;
            relayed.push_back(command);
            if (c.followUp >= 0)
                relayed.push_back(msgs[(size_t)c.followUp]);
        }
        source = nullptr;
        // What reached each peer of the messages the other sent: each case's
        // command and follow-up, nothing else, once each. The relay has sent
        // them before the link handed over the case's last join.
        const auto ofSent = [&](const std::vector<Bytes>& got) {
            std::vector<Bytes> out;
            for (const Bytes& m : got)
                if (std::find(sent.begin(), sent.end(), m) != sent.end())
                    out.push_back(m);
            return out;
        };
        EXPECT_TRUE(WaitUntil([&] { return ofSent(cs.received()).size() >= toControlSystem.size(); }, 10000));
        EXPECT_EQ(ofSent(cs.received()), toControlSystem);
        std::vector<Bytes> hostGot;
        for (Bytes m = host.recv(10000); !m.empty();
             m = host.recv(ofSent(hostGot).size() < toHost.size() ? 10000 : 500))
            hostGot.push_back(m);
        EXPECT_EQ(ofSent(hostGot), toHost);
        EXPECT_FALSE(host.waitClosed(0));
        EXPECT_EQ(clientLinks(), 1);
        SetHostDealData(nullptr);
    });
}

// The client link never connects to the host's own address on br-lan, which
// the library reads from the interface's listing as the device does: in the
// device's form (inet addr:) and in a workstation's (inet). Another address
// of the same network is reached.
TEST_F(LinkSdkLibrary, TheClientLinkNeverConnectsToTheHostsOwnAddress)
{
    ExpectInFreshProcess([this] {
        REQUIRE_PRIVATE_NETNS();
        ASSERT_TRUE(AddDeviceLan("10.99.0.2", "10.99.0.1"));
        AppTestRoot root;  // ifconfig lists this namespace, as on the device
        ASSERT_TRUE(root.ok());
        const auto lumaroOnOff = m_host.Function<LumaroOnOffFn>("LumaroOnOff");
        const auto intializeSdk = m_host.Function<IntializeSdkFn>("IntializeSdk");
        ASSERT_TRUE(lumaroOnOff && intializeSdk);
        FakeControlSystemOptions own;
        own.addr = "10.99.0.2";
        FakeControlSystem onOwnAddress(own);
        FakeControlSystemOptions peer;
        peer.addr = "10.99.0.1";
        FakeControlSystem onPeerAddress(peer);
        ASSERT_TRUE(onOwnAddress.listening() && onPeerAddress.listening());
        const auto listings = [&root] {
            const std::string log = root.StandinLog();
            int n = 0;
            for (size_t at = log.find("ifconfig br-lan\n"); at != std::string::npos;
                 at = log.find("ifconfig br-lan\n", at + 1))
                ++n;
            return n;
        };
        lumaroOnOff(1, 41794, 3, 0, 0, 0, "", "10.99.0.2", "", "", 0);
        intializeSdk(0);
        const struct {
            const char* form;
            const char* listing;  // "" the namespace's own
        } cases[] = {
            {"device", ""},
            // (the stand-in finds the interface by its bare name)
            {"workstation", "br-lan    flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
                            "        inet6 fe80::1  prefixlen 64  scopeid 0x20<link>\n"
                            "        inet 10.99.0.2  netmask 255.255.255.0  broadcast 10.99.0.255\n"},
        };
        for (const auto& c : cases) {
            if (*c.listing)
                root.Fixture("ifconfig", c.listing);
            // Two listings read: the address was looked at and refused at
            // least once (a connect would come first).
            const int before = listings();
            EXPECT_TRUE(WaitUntil([&] { return onOwnAddress.connections() > 0 || listings() >= before + 2; }, 20000))
                << c.form;
            EXPECT_EQ(onOwnAddress.connections(), 0) << c.form;
        }
        lumaroOnOff(1, 41794, 3, 0, 0, 0, "", "10.99.0.1", "", "", 0);
        EXPECT_TRUE(onPeerAddress.waitForConnections(1, 20000));
        EXPECT_EQ(onOwnAddress.connections(), 0);
        // Switched off, the link lists br-lan no more: nothing writes into
        // the root once the test is over.
        lumaroOnOff(0, 41794, 3, 0, 0, 0, "", "10.99.0.1", "", "", 0);
        EXPECT_TRUE(onPeerAddress.waitForDisconnect(20000));
    });
}

// The own-address listing file is shared with the daemon and other hosts,
// which write it in place: the library's read never takes another writer's
// half-written listing, and nobody reading the file finds half of the
// library's. The library's first listing is held twice by its ifconfig:
// half-way through, then whole before the command ends, while another writer
// leaves half a listing in the file.
TEST_F(LinkSdkLibrary, TheOwnAddressListingIsNeverReadHalfWritten)
{
    ExpectInFreshProcess([this] {
        REQUIRE_PRIVATE_NETNS();
        ASSERT_TRUE(AddDeviceLan("10.99.0.2", "10.99.0.1"));
        const std::string listing = BusyBoxListing("10.99.0.2");
        const size_t cut = listing.find("          inet addr:");
        ASSERT_NE(cut, std::string::npos);
        const std::string head = listing.substr(0, cut);  // no address yet
        const std::string gate = m_root.path() + "/gate";
        m_root.write("/gate/head", head);
        m_root.write("/gate/rest", listing.substr(cut));
        ASSERT_EQ(mkfifo((gate + "/reached").c_str(), 0600), 0);
        ASSERT_EQ(mkfifo((gate + "/release").c_str(), 0600), 0);
        // Both ends held open by both sides (read-write), so no open waits;
        // the stand-in gives up a gate after 30 s.
        const int reached = open((gate + "/reached").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        const int release = open((gate + "/release").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reached, 0);
        ASSERT_GE(release, 0);
        m_fds.push_back(reached);
        m_fds.push_back(release);
        const std::string g = ShellQuote(gate);
        m_root.write("/bin/ifconfig",
                     "#!/bin/sh\n"
                     "if mkdir " + g + "/held 2>/dev/null; then\n"
                     "  exec 3<>" + g + "/reached 4<>" + g + "/release\n"
                     "  cat " + g + "/head\n"
                     "  echo 1 >&3; timeout 30 head -c1 <&4 >/dev/null\n"
                     "  cat " + g + "/rest\n"
                     "  echo 2 >&3; timeout 30 head -c1 <&4 >/dev/null\n"
                     "else\n"
                     "  cat " + g + "/head " + g + "/rest\n"
                     "fi\n"
                     "echo run >>" + g + "/runs\n");
        ASSERT_EQ(chmod((m_root.path() + "/bin/ifconfig").c_str(), 0755), 0);
        const char* path = getenv("PATH");
        setenv("PATH", (m_root.path() + "/bin:" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        const auto gateReached = [reached](char which) {
            struct pollfd p = {reached, POLLIN, 0};
            char got[2] = {};
            return poll(&p, 1, 30000) == 1 && read(reached, got, sizeof got) == 2 && got[0] == which;
        };
        const auto letGo = [release] { return write(release, "x", 1) == 1; };

        FakeControlSystemOptions own;
        own.addr = "10.99.0.2";
        FakeControlSystem onOwnAddress(own);
        ASSERT_TRUE(onOwnAddress.listening());
        const auto lumaroOnOff = m_host.Function<LumaroOnOffFn>("LumaroOnOff");
        const auto intializeSdk = m_host.Function<IntializeSdkFn>("IntializeSdk");
        ASSERT_TRUE(lumaroOnOff && intializeSdk);
        lumaroOnOff(1, 41794, 3, 0, 0, 0, "", "10.99.0.2", "", "", 0);
        intializeSdk(0);
        // Half of the library's listing written: the shared file does not
        // show it.
        ASSERT_TRUE(gateReached('1'));
        EXPECT_NE(m_root.read("/tmp/temp3.txt"), head);
        ASSERT_TRUE(letGo());
        // The library's listing whole, its command not ended yet: another
        // writer leaves half a listing in the shared file.
        ASSERT_TRUE(gateReached('2'));
        m_root.write("/tmp/temp3.txt", head);
        ASSERT_TRUE(letGo());
        // The library read its own listing, so it refuses its own address;
        // the shared file holds a whole listing again. (A second listing
        // has begun once the first was read.)
        EXPECT_TRUE(WaitUntil([&] { return m_root.read("/gate/runs").size() >= 8; }, 20000));
        EXPECT_EQ(onOwnAddress.connections(), 0);
        EXPECT_EQ(m_root.read("/tmp/temp3.txt"), listing);
        lumaroOnOff(0, 41794, 3, 0, 0, 0, "", "10.99.0.2", "", "", 0);
    });
}

int HeldLock(int) { return 0; }
int HeldUnlock() { return 0; }

// The library starts a cloud Qeltra session on a link the host opened only
// while the host says its cloud interface is on; while it is off the
// descriptor stays as it was. The SDK it starts runs for the rest of its
// process, whose later tests would re-register the callbacks its links
// read: the test runs in a process of its own.
TEST_F(LinkSdkLibrary, TheCloudSessionStartsOnlyWhenTheHostSaysItsCloudIsOn)
{
    ExpectInFreshProcess([this] {
        const auto ready = m_host.Function<QeltraReadyFn>(kQeltraReady);
        ASSERT_NE(ready, nullptr);
        // The session needs the link timer, which the SDK arms before its
        // control-system link connects.
        REQUIRE_PRIVATE_NETNS();
        FakeControlSystem cs;
        ASSERT_TRUE(cs.listening());
        m_host.Function<LumaroOnOffFn>("_Z11LumaroOnOffiiiiiiPKcS0_S0_S0_i")(
            1, 41794, 3, 0, 0, 41796, "", "127.1.0.1", "usr", "pw", 0);
        m_host.Function<IntializeSdkFn>("_Z12IntializeSdki")(0);
        ASSERT_TRUE(cs.waitForConnections(1, 10000));
        const struct {
            int hostAnswer;
            int result;
            int state;
            int socketSet;
        } cases[] = {
            {0, -1, eSOCKET_LNP_CONNECTION_BROKEN, 0},
            {1, 0, eSOCKET_WAIT_FOR_CONNECT_MSG, 1},
        };
        for (const auto& c : cases) {
            ACTIVE_SOCKET_DESC d;
            d.State = eSOCKET_LNP_CONNECTION_BROKEN;
            d.pfLock = HeldLock;
            d.pfUnlock = HeldUnlock;
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            m_fds.push_back(sv[0]);
            m_fds.push_back(sv[1]);
            HostImports().qeltraInCloud = c.hostAnswer;
            EXPECT_EQ(ready(&d, 0x0100007F, 41794, sv[0], nullptr), c.result) << c.hostAnswer;
            EXPECT_EQ((int)d.State, c.state) << c.hostAnswer;
            EXPECT_EQ((int)d.Socket, c.socketSet ? sv[0] : -1) << c.hostAnswer;
            EXPECT_EQ(d.InUse, c.socketSet) << c.hostAnswer;
            EXPECT_EQ(d.DevType, c.socketSet ? LNP_DEVTYPE_CLOUD : 0) << c.hostAnswer;
            EXPECT_EQ(d.RepeatTimers[3].Ticks, c.socketSet ? 80u : 0u) << c.hostAnswer;
            EXPECT_TRUE(PeerSilent(sv[1])) << c.hostAnswer;
        }
        // Without lock hooks, or on a TLS session (the library has none), no
        // session starts even with the cloud on.
        ACTIVE_SOCKET_DESC bare;
        EXPECT_EQ(ready(&bare, 0, 0, 5, nullptr), -1);
        EXPECT_EQ((int)bare.Socket, -1);
        ACTIVE_SOCKET_DESC tls;
        tls.pfLock = HeldLock;
        tls.pfUnlock = HeldUnlock;
        EXPECT_EQ(ready(&tls, 0, 0, 5, reinterpret_cast<ssl_st*>(&tls)), -1);
        EXPECT_EQ((int)tls.Socket, -1);
        HostImports().qeltraInCloud = 0;
    });
}

// The device credential lives in the two 50-byte buffers the library shows:
// what LumaroOnOff stores is what they hold and what the library reads.
TEST_F(LinkSdkLibrary, TheDeviceCredentialIsHeldInItsTwoBuffers)
{
    // "address size type name" per defined symbol.
    for (const std::string& line : Lines(Tool("nm -D --defined-only -S"))) {
        std::istringstream in(line);
        std::string addr, size, type, name;
        in >> addr >> size >> type >> name;
        if (name == "g_szUser" || name == "g_szPwd") {
            EXPECT_EQ(strtoul(size.c_str(), nullptr, 16), 50u) << line;
        }
    }
    char* const user = m_host.Data<char>("g_szUser");
    char* const pwd = m_host.Data<char>("g_szPwd");
    const auto lumaroOnOff = m_host.Function<LumaroOnOffFn>("LumaroOnOff");
    using GetFn = int (*)(char*, int, uint16_t*);
    const auto getUser = m_host.Function<GetFn>("_Z26OEM_Get_LumaroDev_UsernamePciPt");
    const auto getPwd = m_host.Function<GetFn>("_Z26OEM_Get_LumaroDev_PasswordPciPt");
    ASSERT_TRUE(user && pwd && lumaroOnOff && getUser && getPwd);
    const struct {
        const char* user;
        const char* password;
        const char* heldUser;
        const char* heldPassword;
    } cases[] = {
        {"operator", "s3cret", "operator", "s3cret"},
        // At most 19 and 15 characters are kept.
        {"abcdefghijklmnopqrstuvwxyz", "0123456789abcdefghij", "abcdefghijklmnopqrs", "0123456789abcde"},
        {"usr", "pw", "usr", "pw"},  // as the other tests of this program give them
    };
    for (const auto& c : cases) {
        lumaroOnOff(1, 41794, 3, 0, 0, 41796, "", "127.1.0.1", c.user, c.password, 0);
        EXPECT_STREQ(user, c.heldUser);
        EXPECT_STREQ(pwd, c.heldPassword);
        char got[64] = "";
        uint16_t len = 0;
        ASSERT_EQ(getUser(got, sizeof got, &len), 1);
        EXPECT_STREQ(got, c.heldUser);
        ASSERT_EQ(getPwd(got, sizeof got, &len), 1);
        EXPECT_STREQ(got, c.heldPassword);
    }
}
