// The OEM hooks, the port layer's host table and locks, device types.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "AppIdentityStub.h"
#include "LinkTestUtil.h"
#include "tests/support/FreshProcess.h"
#include "tests/support/WaitUntil.h"
#include "link/DeviceTypes.h"
#include "link/LnpAppLock.h"
#include "link/LnpRecv.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"

// With no host name the answer is built from the model and serial, as in K410-X1, and an empty
// serial is replaced by _NULL. A host name that is set wins over both, so the last row returns
// lobby although model and serial are still filled in.
TEST(LnpHooks, HostNameAndVersionFromTheApplication)
{
    const struct {
        const char *host, *model, *serial, *expected;
    } rows[] = {
        {"", "K410", "", "K410_NULL"},
        {"", "K410", "X1", "K410-X1"},
        {"lobby", "K410", "X1", "lobby"},
    };
    for (const auto& r : rows) {
        g_appIdentity.hostname = r.host;
        g_appIdentity.model = r.model;
        g_appIdentity.serial = r.serial;
        EXPECT_STREQ(OEM_Hostname(), r.expected);
    }
    // An empty model falls back to a fixed version text, and a model that is set is itself the
    // version. The loop above leaves K410 in place, so it has to be cleared first.
    g_appIdentity.model = "";
    EXPECT_STREQ(OEM_DeviceVersion(), "LMX2 SDK0.00021 Version-Linux");
    g_appIdentity.model = "K410";
    EXPECT_STREQ(OEM_DeviceVersion(), "K410");
}

TEST(LnpHooks, MacBytesAndTextStayWithinTheirBuffers)
{
    // The short row comes after the full one, so bytes left from the earlier address would show
    // where zeros are expected. In the over-long row the first field gives only its leading pair,
    // AA, then 22 to 66 fill the other five places and 77 and 88 are dropped.
    const struct {
        const char* text;
        Bytes bytes;
    } rows[] = {
        {"00:1A:2b:03:04:05", {0x00, 0x1A, 0x2B, 0x03, 0x04, 0x05}},
        {"00:1A", {0x00, 0x1A, 0, 0, 0, 0}},
        // Over-long fields and too many fields never write past six bytes.
        {"AABBCCDDEEFF0011:22:33:44:55:66:77:88", {0xAA, 0x22, 0x33, 0x44, 0x55, 0x66}},
        {"", {0, 0, 0, 0, 0, 0}},
    };
    for (const auto& r : rows) {
        g_appIdentity.mac = r.text;
        const unsigned char* m = OEM_IPv4MACAddress();
        EXPECT_EQ(Bytes(m, m + 6), r.bytes) << r.text;
    }
    // The text form only swaps colons for dots; the letters keep their case.
    g_appIdentity.mac = "00:1A:2b:03:04:05";
    EXPECT_STREQ(OEM_MacAddressString(), "00.1A.2b.03.04.05");
    // The 0xEE byte is a guard behind a one-byte output. The call returns 10, the length of the
    // text, although it stores just 0x12, so the result must not be used as a count of bytes
    // written.
    unsigned char out[2] = {0, 0xEE};
    EXPECT_EQ(oem_hex_to_bytes("1234567890", out, 1), 10);
    EXPECT_EQ(out[0], 0x12);
    EXPECT_EQ(out[1], 0xEE);
}

TEST(LnpHooks, DeviceAddressIsTheRealBridgeAddress)
{
    g_appIdentity.brlan = "10.99.0.2";
    EXPECT_EQ(OEM_DeviceIPv4Address(), 0x0A630002u);
    g_appIdentity.brlan = "";
    EXPECT_EQ(OEM_DeviceIPv4Address(), 0u);
    // The same byte order read backwards: AC, 1E, 90 and 29 are 172, 30, 144 and 41.
    EXPECT_STREQ(OEM_CovertIPAddressToString(0xAC1E9029u), "172.30.144.41");
}

TEST(LnpHooks, ValidateUserLocal)
{
    OEM_Set_Server_Username("admin");
    OEM_Set_Server_Password("s3cret");
    // One leading colon is accepted before the user name. Text without a separator fails even when
    // the name is right, and so does a name with nothing after the colon.
    const struct {
        const char* text;
        int ok;
    } rows[] = {
        {"admin:s3cret", 1},
        {":admin:s3cret", 1},
        {"admin:wrong", 0},
        {"admin:", 0},
        {"admin", 0},
        {"other:s3cret", 0},
        {"", 0},
    };
    for (const auto& r : rows)
        EXPECT_EQ(OEM_ValidateUserLocal(r.text), r.ok) << r.text;
    EXPECT_EQ(OEM_ValidateUserLocal(nullptr), 0);
    OEM_Set_Server_Password("");
    EXPECT_EQ(OEM_ValidateUserLocal("admin:"), 0);  // an empty password never matches
}

TEST(LnpHooks, ApplicationLocksAreReentrantTimedAndOwned)
{
    // Two takes by one thread need two releases before another thread can get the lock.
    EXPECT_EQ(oem_mutex_lock_controlsys_app(10), 0);
    EXPECT_EQ(oem_mutex_lock_controlsys_app(10), 0);
    // The failed take must use up its 10 ms rather than return at once; 9 ms is accepted to allow
    // for rounding. A release by a thread that is not the owner also returns 0, so that result
    // does not tell whether anything was released.
    std::thread other([] {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_NE(oem_mutex_lock_controlsys_app(10), 0);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(9));
        // A release by a thread that does not hold it changes nothing.
        EXPECT_EQ(oem_mutex_unlock_controlsys_app(), 0);
    });
    // The join must come before the release, or the other thread could find the lock free.
    other.join();
    oem_mutex_unlock_controlsys_app();
    // Still held once: another thread still cannot take it.
    std::thread again([] { EXPECT_NE(oem_mutex_lock_controlsys_app(10), 0); });
    again.join();
    oem_mutex_unlock_controlsys_app();
    // This thread gives the lock back itself, since a thread that ended while owning it would
    // block later users.
    std::thread free([] {
        EXPECT_EQ(oem_mutex_lock_controlsys_app(10), 0);
        oem_mutex_unlock_controlsys_app();
    });
    free.join();
}

TEST(LnpHostTable, ClaimLookUpAndFree)
{
    // Host type 3 has no slot in the table, so claiming gives null and freeing gives -1, as does
    // freeing a null descriptor.
    EXPECT_EQ(example_Create_HostDataStruct(3, 5), nullptr);
    EXPECT_EQ(example_ConnectedHost_DataStruct(eHOST_ORVANE), nullptr);
    EXPECT_EQ(example_Free_ConnectedHost_DataStruct(3, &ServerSocketDesc), -1);
    EXPECT_EQ(example_Free_ConnectedHost_DataStruct(eHOST_ORVANE, nullptr), -1);
    SockPair sp;
    // A leftover value is planted so that the clearing done by the claim can be seen. The clearing
    // has to spare SendLock, because overwriting a mutex would make it unusable.
    ServerSocketDesc.Handle = 77;
    ACTIVE_SOCKET_DESC* d = example_Create_HostDataStruct(eHOST_ORVANE, sp.dev);
    ASSERT_EQ(d, &ServerSocketDesc);
    EXPECT_EQ(d->Handle, 0);  // cleared
    EXPECT_EQ(d->Socket, sp.dev);
    EXPECT_TRUE(d->SendLock.try_lock());  // still usable
    d->SendLock.unlock();
    EXPECT_EQ(example_ConnectedHost_DataStruct(eHOST_ORVANE), d);
    // One peer at a time: a second claim while held is refused.
    EXPECT_EQ(example_Claim_HostDataStruct(eHOST_ORVANE, sp.dev), nullptr);
    // Freeing marks the socket as -1 and lookup finds nothing from then on, though the
    // descriptor's storage stays and can still be read.
    EXPECT_EQ(example_Free_ConnectedHost_DataStruct(eHOST_ORVANE, d), 0);
    EXPECT_EQ(d->Socket, -1);
    EXPECT_EQ(example_ConnectedHost_DataStruct(eHOST_ORVANE), nullptr);
}

namespace {
// The parse of the last connection's thread, held until released, and the
// next connection's claim on another thread: whether the claim was made or
// waits for the link's lock, and whether the parse saw its own bytes to the
// end.
struct ClaimDuringParse {
    // Guards the flags and the claimer id below; cv is notified after a change that a waiter may
    // be looking for.
    std::mutex mu;
    std::condition_variable cv;
    bool inParse = false, open = false, claimed = false, claimWaits = false, unchanged = false;
    std::thread::id claimer;

    // The parse callback and the wait hook are plain functions with no context argument, so they
    // reach the shared state through here. The object is never destroyed, so it outlives any
    // thread that still uses it.
    static ClaimDuringParse& Get()
    {
        static ClaimDuringParse* s = new ClaimDuringParse;
        return *s;
    }
    // Returns the condition's value when the wait ends, so false means the time ran out. The
    // condition runs with mu held and must not lock it again.
    template <class F>
    bool WaitFor(F cond)
    {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::milliseconds(5000LL * WaitScale()), cond);
    }
    void Set(bool& flag)
    {
        std::lock_guard<std::mutex> lk(mu);
        flag = true;
        cv.notify_all();
    }
};

// Stands in for the real parser. It copies the buffer before it reports inParse, because the test
// frees and reclaims the descriptor only after that signal. If the gate never opens, the wait
// times out and the parse still ends.
bool HeldParse(ACTIVE_SOCKET_DESC* d)
{
    ClaimDuringParse& s = ClaimDuringParse::Get();
    const int n = d->NumBytesInRxBuffer;
    const std::vector<unsigned char> before(d->RxBuffer, d->RxBuffer + n);
    s.Set(s.inParse);
    s.WaitFor([&] { return s.open; });
    const bool same = d->NumBytesInRxBuffer == n && memcmp(d->RxBuffer, before.data(), before.size()) == 0;
    std::lock_guard<std::mutex> lk(s.mu);
    s.unchanged = same;
    return false;
}

// Other threads may wait on a link lock too, so only the claimer's wait counts. A default thread
// id matches no running thread, which keeps the flag down until the claimer has registered.
void NoteClaimWaits()
{
    ClaimDuringParse& s = ClaimDuringParse::Get();
    std::lock_guard<std::mutex> lk(s.mu);
    if (std::this_thread::get_id() == s.claimer) {
        s.claimWaits = true;
        s.cv.notify_all();
    }
}
}  // namespace

// A link thread parses what it read under its link's lock; a teardown on a
// third thread releases the descriptor meanwhile, and the next connection
// claims it on its own thread. The claim (which clears the buffer with every
// other field) waits until the parse is over: the parse sees its own bytes
// to the end, and the claim is made after it.
TEST(LnpHostTable, TheNextConnectionsClaimWaitsForTheLastConnectionsParse)
{
    // A function pointer carries no default arguments, so the generation pointer is passed
    // explicitly in each call.
    typedef ACTIVE_SOCKET_DESC* (*Claim)(int, int, unsigned*);
    const struct {
        const char* what;
        int hostType;
        Claim claim;
        LnpLockHook lock;
        LnpUnlockHook unlock;
    } rows[] = {
        {"control system, created", eHOST_CONTROLSYS, example_Create_HostDataStruct, oem_mutex_lock_controlsys_app,
         oem_mutex_unlock_controlsys_app},
        {"host, claimed", eHOST_ORVANE, example_Claim_HostDataStruct, oem_mutex_lock_orvane_app,
         oem_mutex_unlock_orvane_app},
        {"host, created", eHOST_ORVANE, example_Create_HostDataStruct, oem_mutex_lock_orvane_app,
         oem_mutex_unlock_orvane_app},
    };
    // HeldParse only compares these bytes and does not interpret them.
    static const unsigned char kRead[] = {0x0D, 0x00, 0x02, 0x00, 0x00, 0x05, 0x00, 0x03, 0x00, 0x00, 0x02};
    LnpAppLock::SetWaitHook(NoteClaimWaits);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ClaimDuringParse& s = ClaimDuringParse::Get();
        {
            // The claimer id is reset with the flags, since a later thread may be given the id of
            // one that has ended.
            std::lock_guard<std::mutex> lk(s.mu);
            s.inParse = s.open = s.claimed = s.claimWaits = s.unchanged = false;
            s.claimer = std::thread::id();
        }
        SockPair last, next;
        unsigned gen = 0;
        ACTIVE_SOCKET_DESC* d = r.claim(r.hostType, last.dev, &gen);
        ASSERT_NE(d, nullptr);
        memcpy(d->RxBuffer, kRead, sizeof(kRead));
        d->NumBytesInRxBuffer = (int)sizeof(kRead);
        std::thread parser([&] { LnpParseHeld(d, gen, r.lock, r.unlock, -1, HeldParse); });
        const bool held = s.WaitFor([&] { return s.inParse; });
        EXPECT_TRUE(held);
        // Without a parse there is nothing to race against. The gate is opened and the thread
        // joined first, because destroying a joinable std::thread ends the program.
        if (!held) {
            s.Set(s.open);
            parser.join();
            continue;
        }
        // The gate is still closed, so the release has to succeed while the parse is running.
        EXPECT_EQ(example_Free_ConnectedHost_DataStruct(r.hostType, d), 0);
        unsigned nextGen = 0;
        ACTIVE_SOCKET_DESC* taken = nullptr;
        // The id is stored before the claim starts; otherwise the hook could run first and miss
        // the wait.
        std::thread claimer([&] {
            {
                std::lock_guard<std::mutex> lk(s.mu);
                s.claimer = std::this_thread::get_id();
            }
            taken = r.claim(r.hostType, next.dev, &nextGen);
            s.Set(s.claimed);
        });
        // Either outcome ends this wait, so a claim that wrongly went through is reported by the
        // next check instead of by a timeout.
        EXPECT_TRUE(s.WaitFor([&] { return s.claimed || s.claimWaits; }));
        EXPECT_FALSE(s.claimed);  // not while the parse runs
        // Only now can the parse finish and let the claim through. Both joins come before the
        // checks, which read taken and nextGen without a lock.
        s.Set(s.open);
        parser.join();
        claimer.join();
        EXPECT_TRUE(s.unchanged);
        EXPECT_EQ(taken, d);
        // One free and one claim together move the generation on by exactly one, which tells the
        // new connection from the old one on the same descriptor.
        EXPECT_EQ(nextGen, gen + 1);
        EXPECT_EQ(d->Socket, next.dev);
        EXPECT_EQ(d->NumBytesInRxBuffer, 0);
        // The last two rows use the same host type, and a slot still held would refuse the next
        // claim.
        EXPECT_EQ(example_Free_ConnectedHost_DataStruct(r.hostType, d), 0);
    }
    LnpAppLock::SetWaitHook(nullptr);
}

TEST(LnpHostTable, DescriptorHelpers)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The result is 0 for an open descriptor and 1 for a bad one, the reverse of what a truth test
    // would expect. A pipe end passes, so being a socket is not required.
    EXPECT_EQ(SocketValid(fds[0]), 0);
    EXPECT_EQ(SocketValid(-1), 1);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(lnp_host_index(3), -1);
    // Types 2, 1 and 3 map to owners 0, 1 and 2; the values on either side of that range, 0 and 4,
    // give -1.
    const struct {
        int devType, owner;
    } owners[] = {{2, 0}, {1, 1}, {3, 2}, {0, -1}, {4, -1}};
    for (const auto& o : owners) {
        QeltraSocketDesc.DevType = o.devType;
        EXPECT_EQ(Lumaro_SocketOwnerType(&QeltraSocketDesc), o.owner);
    }
    EXPECT_EQ(Lumaro_SocketOwnerType(nullptr), -1);
    const struct {
        const char* sym;
        int v2;
    } syms[] = {{"2,LMD", 1}, {"2,LMAVR", 1}, {"2,LMA", 0}, {"2,LMX", 0}, {"", 0}};
    for (const auto& s : syms) {
        // The whole symbol is wiped because memcpy brings no terminator. Without it, "2,LMA"
        // written over "2,LMAVR" would still read as the longer symbol and give 1.
        memset(g_szControlSysV2Symbol, 0, sizeof(g_szControlSysV2Symbol));
        memcpy(g_szControlSysV2Symbol, s.sym, strlen(s.sym));
        EXPECT_EQ(Lumaro_ControlSys_UseV2Sym(), s.v2) << s.sym;
    }
}

TEST(LnpHooks, AutoDiscoveryHostNameLimit)
{
    // The limit is 64 characters: 65 are refused and the earlier name stays, while exactly 64 are
    // stored whole.
    EXPECT_EQ(OEM_DoAutoDiscovery_HostnameSet("first"), 0);
    EXPECT_EQ(OEM_DoAutoDiscovery_HostnameSet(std::string(65, 'n').c_str()), -1);
    EXPECT_STREQ(example_OEM_Hostname(), "first");
    EXPECT_EQ(OEM_DoAutoDiscovery_HostnameSet(std::string(64, 'n').c_str()), 0);
    EXPECT_EQ(std::string(example_OEM_Hostname()), std::string(64, 'n'));
}

// The device type is set once a process: the test runs in a process of its own.
TEST(LnpDeviceTypes, NoneBeforeTheFirstInit)
{
    // Other tests here set a device type, so the empty name could not be relied on in a shared
    // process.
    ExpectInFreshProcess([] { EXPECT_STREQ(Lumaro_ConnectedDev_Name(), ""); });
}

// A refused name leaves the type that was set; an accepted one replaces it.
TEST(LnpDeviceTypes, AcceptsOnlyTableNames)
{
    ASSERT_EQ(Lumaro_SDK_Init("LMX2 Projector"), 0);
    // The rows build on each other: each refused name must leave the type set before it. The first
    // two miss a table name by one letter, too few and too many, so neither a prefix nor a longer
    // text matches.
    const struct {
        const char* name;
        int result;
        const char* kept;
    } rows[] = {{"LMX2 Displa", -1, "LMX2 Projector"},  {"LMX2 Displayy", -1, "LMX2 Projector"},
                {"", -1, "LMX2 Projector"},             {nullptr, -1, "LMX2 Projector"},
                {"LMX2 AVR", 0, "LMX2 AVR"},            {"LMX2 Display", 0, "LMX2 Display"}};
    for (const auto& r : rows) {
        // A null name cannot be streamed as text, so the failure message uses a substitute.
        const char* shown = r.name ? r.name : "(null)";
        EXPECT_EQ(Lumaro_SDK_Init(r.name), r.result) << shown;
        EXPECT_STREQ(Lumaro_ConnectedDev_Name(), r.kept) << shown;
    }
}
