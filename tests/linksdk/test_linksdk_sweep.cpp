// liblinksdk.so against its own start and stop, seen from a host program:
// every exported function called over and over on one thread while another
// starts the library, stops it (UninitSdk) and starts it again, and host
// callbacks (debug text, frames toward the serial side) that call every
// export themselves. Every call returns with its documented result; a call
// that never returns ends the program with a line saying which.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "link/LnpDesc.h"
#include "tests/support/BoundedCall.h"
#include "tests/support/FakeControlSystem.h"
#include "tests/support/FakeHostConn.h"
#include "tests/support/FreshProcess.h"
#include "tests/support/LinkSdkHost.h"
#include "tests/support/NetNs.h"
#include "tests/support/TempRoot.h"

// The sweep stops the library's detached link threads. glibc frees such a
// thread's dynamic TLS (the thread-local texts of a library loaded with
// dlopen) from whichever thread later trims its cache of stacks, after the
// thread ended, through no synchronisation ThreadSanitizer sees: it would
// report the ended thread's last use of its own TLS as a race with that
// free. Only under ThreadSanitizer is this hook asked.
extern "C" const char* __tsan_default_suppressions() { return "race:_dl_deallocate_tls\n"; }

namespace {

// The library's exports as the host finds them, by their plain C names.
struct SweepLib {
    const char* (*setCallBack)(int, void*);
    int (*intializeSdk)(int);
    int (*uninitSdk)();
    int (*lumaroOnOff)(int, int, int, int, int, int, const char*, const char*, const char*, const char*, int);
    int (*qeltraOnOff)(int, int, int, int, int, int, const char*, const char*, int);
    int (*skyqOnOff)(int, int, const char*, int);
    int (*autoDiscoveryOnOff)(int);
    int (*orvaneOnOff)(int, int, int);
    int (*changeIpid)(int);
    int (*orvaneCount)();
    int (*lumaroSysCount)();
    int (*qeltraCount)();
    int (*sendOrvane)(const unsigned char*, int);
    int (*sendLumaroSys)(const unsigned char*, int);
    int (*sendQeltra)(const unsigned char*, int);
    int (*lumaroCallback)(ACTIVE_SOCKET_DESC*, const unsigned char*, int);
    int (*parseDeviceMessage)(ACTIVE_SOCKET_DESC*, uint32_t);
    int (*readSk)(int, void*, unsigned int);
    int (*writeSk)(int, const void*, unsigned int);
    int (*recvAndPreDeal0)(int, ACTIVE_SOCKET_DESC*);
    int (*socketCanRead)(int, int, int);
    int (*qeltraReady)(ACTIVE_SOCKET_DESC*, uint32_t, int, int, ssl_st*);
    int (*noPrint)(const char*, ...);
    int (*securePort)();
    void (*myPrint)(const char*, ...);
    bool (*isSpecCmd)(const ACTIVE_SOCKET_DESC*);
    int (*versionNum)();
    int (*sslOn)();

    bool Find(const LinkSdkHost& host)
    {
        bool all = true;
        auto get = [&](auto& fn, const char* name) {
            fn = host.Function<typename std::remove_reference<decltype(fn)>::type>(name);
            all = all && fn != nullptr;
        };
        get(setCallBack, "SetCallBack");
        get(intializeSdk, "IntializeSdk");
        get(uninitSdk, "UninitSdk");
        get(lumaroOnOff, "LumaroOnOff");
        get(qeltraOnOff, "QeltraOnOff");
        get(skyqOnOff, "SKYQOnOff");
        get(autoDiscoveryOnOff, "LumaroAutoDiscoveryOnOff");
        get(orvaneOnOff, "OrvaneOnOff");
        get(changeIpid, "ChangeIPID");
        get(orvaneCount, "GetOrvaneLinkCount");
        get(lumaroSysCount, "GetLumaroSysLinkCount");
        get(qeltraCount, "GetQeltraLinkCount");
        get(sendOrvane, "SendCommDataToNetOrvane");
        get(sendLumaroSys, "SendCommDataToNetLumaroSys");
        get(sendQeltra, "SendCommDataToNetQeltra");
        get(lumaroCallback, "LumaroCallback");
        get(parseDeviceMessage, "ParseDeviceMessage");
        get(readSk, "readSK");
        get(writeSk, "writeSK");
        get(recvAndPreDeal0, "RecvAndPreDeal0");
        get(socketCanRead, "SocketCanRead");
        get(qeltraReady, "Lumaro_GetQeltraLNP_Handler_Ready");
        get(noPrint, "LNP_NoPrint");
        get(securePort, "OEM_Secure_LNPPort");
        get(myPrint, "MyPrint");
        get(isSpecCmd, "IsSpecCmd");
        get(versionNum, "LumaroVersionNum");
        get(sslOn, "example_dev_SSLOn");
        return all;
    }
};

SweepLib g_sweepLib;

// A descriptor and a socket pair of the calling thread's own: the calls that
// take them work on what the host looks after.
struct SweepOwn {
    ACTIVE_SOCKET_DESC desc;
    int pair[2] = {-1, -1};
    int closedPair[2] = {-1, -1};  // the peer closed at once
    SweepOwn()
    {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
            pair[0] = pair[1] = -1;
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, closedPair) == 0) {
            close(closedPair[1]);
            closedPair[1] = -1;
        }
    }
    ~SweepOwn()
    {
        for (int fd : {pair[0], pair[1], closedPair[0]})
            if (fd >= 0)
                close(fd);
    }
    static SweepOwn& Get()
    {
        thread_local SweepOwn own;
        return own;
    }
};

const unsigned char kSweepJoin[] = {0x05, 0x00, 0x06, 0x00, 0x00, 0x03, 0x00, 0x04, 0x80};

int SweepDebugSink(const char*, int);
int SweepNetToCom(const unsigned char*, int);

// One export and the range its documented result lies in.
struct SweepLinkCall {
    const char* name;
    int (*call)();
    int low, high;
};

const SweepLinkCall kSweepLinkCalls[] = {
    {"SetCallBack(debug)", [] { return strcmp(g_sweepLib.setCallBack(2, (void*)SweepDebugSink), "OK!"); }, 0, 0},
    {"SetCallBack(net to com)", [] { return strcmp(g_sweepLib.setCallBack(1, (void*)SweepNetToCom), "OK!"); }, 0,
     0},
    {"IntializeSdk", [] { return g_sweepLib.intializeSdk(0); }, 0, 0},
    {"LumaroOnOff",
     [] { return g_sweepLib.lumaroOnOff(1, 41794, 3, 0, 0, 41796, "", "127.1.0.1", "usr", "pw", 0); }, 0, 0},
    {"QeltraOnOff", [] { return g_sweepLib.qeltraOnOff(1, 41794, 3, 41796, 0, 0, "usr", "pw", 0); }, 0, 0},
    {"SKYQOnOff", [] { return g_sweepLib.skyqOnOff(0, 443, "https://127.1.0.2/reg", 0); }, 0, 0},
    {"LumaroAutoDiscoveryOnOff", [] { return g_sweepLib.autoDiscoveryOnOff(1); }, 0, 0},
    {"OrvaneOnOff", [] { return g_sweepLib.orvaneOnOff(1, 41794, 4); }, 0, 0},
    {"ChangeIPID", [] { return g_sweepLib.changeIpid(3); }, 0, 0},
    {"GetOrvaneLinkCount", [] { return g_sweepLib.orvaneCount(); }, 0, 1},
    {"GetLumaroSysLinkCount", [] { return g_sweepLib.lumaroSysCount(); }, 0, 1},
    {"GetQeltraLinkCount", [] { return g_sweepLib.qeltraCount(); }, 0, 1},
    {"SendCommDataToNetOrvane", [] { return g_sweepLib.sendOrvane(kSweepJoin, sizeof kSweepJoin); }, 0, 0},
    {"SendCommDataToNetLumaroSys", [] { return g_sweepLib.sendLumaroSys(kSweepJoin, sizeof kSweepJoin); }, 0, 0},
    {"SendCommDataToNetQeltra", [] { return g_sweepLib.sendQeltra(kSweepJoin, sizeof kSweepJoin); }, 0, 0},
    // A descriptor that is not established: nothing reaches the host.
    {"LumaroCallback",
     [] { return g_sweepLib.lumaroCallback(&SweepOwn::Get().desc, kSweepJoin, sizeof kSweepJoin); }, 0, 0},
    {"ParseDeviceMessage", [] { return g_sweepLib.parseDeviceMessage(&SweepOwn::Get().desc, 0); }, -1000, 0},
    {"writeSK and readSK",
     [] {
         SweepOwn& own = SweepOwn::Get();
         unsigned char b = 0x5A;
         if (g_sweepLib.writeSk(own.pair[0], &b, 1) != 1)
             return -2;
         return g_sweepLib.readSk(own.pair[1], &b, 1);
     },
     1, 1},
    {"SocketCanRead", [] { return g_sweepLib.socketCanRead(SweepOwn::Get().pair[0], 0, 0); }, 0, 0},
    {"RecvAndPreDeal0",
     [] { return g_sweepLib.recvAndPreDeal0(SweepOwn::Get().closedPair[0], &SweepOwn::Get().desc); }, -1000, 0},
    // Without lock hooks no session starts.
    {"Lumaro_GetQeltraLNP_Handler_Ready",
     [] { return g_sweepLib.qeltraReady(&SweepOwn::Get().desc, 0, 0, -1, nullptr); }, -1, -1},
    {"LNP_NoPrint", [] { return g_sweepLib.noPrint("%d", 1); }, 0, 0},
    {"OEM_Secure_LNPPort", [] { return g_sweepLib.securePort(); }, 41796, 41796},
    {"MyPrint", [] { g_sweepLib.myPrint("sweep %d", 1); return 0; }, 0, 0},
    {"IsSpecCmd", [] { return g_sweepLib.isSpecCmd(&SweepOwn::Get().desc) ? 1 : 0; }, 0, 0},
    {"LumaroVersionNum", [] { return g_sweepLib.versionNum(); }, 0, 0},
    {"example_dev_SSLOn", [] { return g_sweepLib.sslOn(); }, 0, 0},
};
constexpr size_t kSweepLinkCallCount = sizeof kSweepLinkCalls / sizeof kSweepLinkCalls[0];

// What went against the table, from any thread.
struct SweepFaults {
    std::mutex lock;
    std::vector<std::string> seen;
    std::atomic<int> fromCallbacks{0};
    static SweepFaults& Get()
    {
        static SweepFaults& f = *new SweepFaults;  // link threads may call until the end
        return f;
    }
};

void SweepCheck(const SweepLinkCall& row)
{
    const int r = row.call();
    if (r >= row.low && r <= row.high)
        return;
    SweepFaults& f = SweepFaults::Get();
    std::lock_guard<std::mutex> hold(f.lock);
    if (f.seen.size() < 10)
        f.seen.push_back(std::string(row.name) + " returned " + std::to_string(r));
}

// From a host callback: the next call of the table, never from within one
// of its own (MyPrint comes back to the debug callback).
void SweepFromCallback()
{
    static thread_local bool inside = false;
    static std::atomic<size_t> next{0};
    if (inside)
        return;
    inside = true;
    SweepCheck(kSweepLinkCalls[next++ % kSweepLinkCallCount]);
    ++SweepFaults::Get().fromCallbacks;
    inside = false;
}

int SweepDebugSink(const char*, int)
{
    SweepFromCallback();
    return 0;
}

int SweepNetToCom(const unsigned char*, int)
{
    SweepFromCallback();
    return 0;
}

// The library starts once per process and keeps running: the test has a
// process (and a network) of its own.
TEST(LinkSdkLifecycleSweep, EveryExportWhileTheLibraryStartsAndStops)
{
    ExpectInFreshProcess([] {
        REQUIRE_PRIVATE_NETNS();
        // What the library runs and writes on the host (its settings script,
        // the br-lan listing) stays under a root of the test's own.
        TempRoot root("linksdk-sweep");
        LinkSdkHost host;
        std::string why;
        ASSERT_TRUE(host.Load(LinkSdkHost::DefaultPath(), &why)) << why;
        ASSERT_TRUE(g_sweepLib.Find(host));
        // A control system on the client link sends joins, which the link's
        // thread hands to the host's frame callback through the relay.
        FakeControlSystem cs;
        ASSERT_TRUE(cs.listening());
        using RelayFn = int (*)(ACTIVE_SOCKET_DESC*);
        const auto relay = host.Function<RelayFn>("_Z8DealDataP18ACTIVE_SOCKET_DESC");
        ASSERT_NE(relay, nullptr);
        SetHostDealData(relay);
        std::atomic<int> passes{0};
        BoundedCall("the link library's exports against its start and stop", 120, [&passes, &cs] {
            std::atomic<bool> done{false};
            std::thread lifecycle([&] {
                g_sweepLib.intializeSdk(0);
                // Stopped once the control system's link came up (or a
                // while passed without it).
                cs.waitForConnections(1, 10000);
                const int from = passes;
                while (passes < from + 20)
                    std::this_thread::yield();
                g_sweepLib.uninitSdk();  // asks the loops to end and waits 2 s
                g_sweepLib.intializeSdk(0);  // once per process: nothing more
                done = true;
            });
            while (!done || passes < 40) {
                for (const SweepLinkCall& row : kSweepLinkCalls)
                    SweepCheck(row);
                if (cs.connected())
                    cs.send(LnpDigitalJoin(5, passes % 2 == 0));
                ++passes;
            }
            lifecycle.join();
            return 0;
        });
        // No callback may run any more once the test's part of the process
        // is over: the host's callbacks are taken back.
        g_sweepLib.setCallBack(1, nullptr);
        g_sweepLib.setCallBack(2, nullptr);
        SetHostDealData(nullptr);
        std::lock_guard<std::mutex> hold(SweepFaults::Get().lock);
        for (const std::string& fault : SweepFaults::Get().seen)
            ADD_FAILURE() << fault;
        EXPECT_GT(SweepFaults::Get().fromCallbacks.load(), 0);
    });
}

}  // namespace
