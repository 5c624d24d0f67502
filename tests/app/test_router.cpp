// The router of frames read from the display: which destination each frame
// reaches, in which order, and what a frame too short for a test does.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/Router.h"

namespace {
using Bytes = std::vector<unsigned char>;
// Shared by the recorders below, which can carry no state of their own because ComRoutes receives
// them as plain functions. Route empties it before each frame, so one case never sees another's
// deliveries.
std::vector<std::pair<std::string, Bytes>> g_routed;

// The stringized name becomes the text that the tests compare with a destination. The bytes are
// copied because the pointer leads into Route's local buffer, which is gone once Route returns.
#define RECORDER(name)                                           \
    void name(const unsigned char* d, int n)                     \
    {                                                            \
        g_routed.emplace_back(#name, Bytes(d, d + n));           \
    }
// kRecord fills ComRoutes by position, so its list must keep the order of that struct's members;
// two swapped names would still compile and record frames under the wrong destination.
RECORDER(links)
RECORDER(digital)
RECORDER(analog)
RECORDER(serial)
RECORDER(notify)
RECORDER(pjlink)
RECORDER(amx)
RECORDER(native)
const ComRoutes kRecord = {links, digital, analog, serial, notify, pjlink, amx, native};

Bytes B(std::initializer_list<int> v)
{
    Bytes b;
    for (int x : v)
        b.push_back(static_cast<unsigned char>(x));
    return b;
}
// A literal passed here ends at its first zero byte, so frames containing zeros are built with B
// instead.
Bytes T(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The frame is taken by value: the router gets a writable buffer, and a rewrite such as "%3INPT"
// to "%2INPT" cannot alter the caller's expected bytes.
std::vector<std::pair<std::string, Bytes>> Route(Bytes frame)
{
    g_routed.clear();
    RouteComData(frame.data(), static_cast<int>(frame.size()), kRecord);
    return g_routed;
}

// Bytes 1 and 2 hold the count of bytes after the three-byte header, high byte first: 00 06 here,
// so 9 in all. Byte 5 counts the packet's rest: 03 covers the type byte 00 and the two bytes 04
// 00.
const Bytes kPowerOn = B({0x05, 0x00, 0x06, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00});
const Bytes kVolume = B({0x05, 0x00, 0x08, 0x00, 0x00, 0x05, 0x14, 0x00, 0x01, 0x80, 0x00});
const Bytes kName = B({0x05, 0x00, 0x0A, 0x00, 0x00, 0x07, 0x15, 0x00, 0x02, 0x03, 'T', 'V', '1'});
// Differs from kPowerOn only in byte 7, 00 instead of 04, which is enough to send it to links
// instead of digital.
const Bytes kPassThrough = B({0x05, 0x00, 0x06, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00});
}  // namespace

struct RouteCase {
    const char* what;
    Bytes in;
    const char* dest;  // nullptr: dropped
    Bytes out;         // empty: the frame unchanged
};

TEST(Router, EachKindReachesItsOneDestination)
{
    // The last row starts with '%' and ends with CR, yet its bytes 00 02 match the two bytes that
    // follow, so it counts as a join frame and is dropped instead of reaching pjlink.
    const RouteCase cases[] = {
        {"digital join", kPowerOn, "digital", {}},
        {"analog join", kVolume, "analog", {}},
        {"serial join", kName, "serial", {}},
        {"pass-through join frame", kPassThrough, "links", {}},
        {"pass-through bytes with analog type is decoded",
         B({0x05, 0x00, 0x06, 0x00, 0x00, 0x03, 0x14, 0x00, 0x00}), "analog", {}},
        {"unknown join type", B({0x05, 0x00, 0x06, 0x00, 0x00, 0x03, 0x01, 0x04, 0x00}), nullptr, {}},
        {"input notification rewritten", T("%3INPT=31\r"), "notify", T("%2INPT=31\r")},
        {"power notification", T("%2POWR=1\r"), "notify", {}},
        {"error notification", T("%2ERST=000000\r"), "notify", {}},
        {"lookup notification", T("%2LKUP=001122334455\r"), "notify", {}},
        {"class 1 reply", T("%1POWR=1\r"), "pjlink", {}},
        {"class 2 reply", T("%2INPT=31\r"), "pjlink", {}},
        {"greeting without CR", T("PJLINK 0"), "pjlink", {}},
        {"'%' without CR", T("%1POWR=1"), nullptr, {}},
        {"AMX with CR", T("AMXB<-SDKClass=Display>\r"), "amx", {}},
        {"AMX without CR", T("AMXB<-SDKClass=Display>"), nullptr, {}},
        {"native frame", B({0x01, '0', 'A', '0', 'A', 0x02, 0x03, 0x0D}), "native", {}},
        {"SOH with another byte", B({0x01, '1', 'A'}), nullptr, {}},
        {"join test comes first", B({0x25, 0x00, 0x02, 0x31, 0x0D}), nullptr, {}},
    };
    for (const RouteCase& c : cases) {
        auto got = Route(c.in);
        if (!c.dest) {
            // The message reads got[0] only when the expectation fails, and then got has at least
            // one entry.
            EXPECT_TRUE(got.empty()) << c.what << " went to " << got[0].first;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0].first, c.dest) << c.what;
        EXPECT_EQ(got[0].second, c.out.empty() ? c.in : c.out) << c.what;
    }
}

TEST(Router, FramesTooShortForATestNeverMatchIt)
{
    const Bytes cases[] = {
        {},
        B({0x05}),
        B({0x05, 0x00}),
        B({0x05, 0x00, 0x00}),                          // join frame without a Lumanet packet
        B({0x05, 0x00, 0x03, 0x00, 0x00, 0x01}),        // no type byte
        B({0x05, 0x00, 0x04, 0x00, 0x00, 0x05, 0x14}),  // packet claims 5 bytes, 1 there
        T("%"), T("P"), T("PJL"), T("AM"), T("\r"), B({0x01}),
    };
    for (const Bytes& c : cases) {
        auto got = Route(c);
        EXPECT_TRUE(got.empty()) << c.size() << " bytes went to " << got[0].first;
    }
    // A lone CR is a whole PJLink-looking frame only when it begins with '%'.
    auto got = Route(T("%\r"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, "pjlink");
}

TEST(Router, BackToBackJoinFramesOfOneReadAreEachRoutedInOrder)
{
    // The four frames are 9, 11, 9 and 13 bytes long, so they start at offsets 0, 9, 20 and 29;
    // only their length fields mark these borders.
    Bytes read = kPowerOn;
    read.insert(read.end(), kVolume.begin(), kVolume.end());
    read.insert(read.end(), kPassThrough.begin(), kPassThrough.end());
    read.insert(read.end(), kName.begin(), kName.end());
    auto got = Route(read);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], std::make_pair(std::string("digital"), kPowerOn));
    EXPECT_EQ(got[1], std::make_pair(std::string("analog"), kVolume));
    EXPECT_EQ(got[2], std::make_pair(std::string("links"), kPassThrough));
    EXPECT_EQ(got[3], std::make_pair(std::string("serial"), kName));
}

TEST(Router, WhatFollowsTheLastWholeJoinFrameIsRoutedOnItsOwn)
{
    Bytes read = kPowerOn;
    Bytes tail = T("%1POWR=1\r");
    read.insert(read.end(), tail.begin(), tail.end());
    auto got = Route(read);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::make_pair(std::string("digital"), kPowerOn));
    EXPECT_EQ(got[1], std::make_pair(std::string("pjlink"), tail));

    // A cut-off second join frame is not decoded.
    read = kPowerOn;
    // Six of kVolume's 11 bytes: its header announces 8 more bytes and only 3 are there.
    read.insert(read.end(), kVolume.begin(), kVolume.begin() + 6);
    got = Route(read);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_pair(std::string("digital"), kPowerOn));
}

TEST(Router, SupportedLinkMessageTypes)
{
    // Both edges of the accepted values are checked: 5 and 10 around the gap 6 to 9, and 39
    // against 40.
    for (int t : {0, 5, 10, 39})
        EXPECT_TRUE(IsSupportCmd(t)) << t;
    for (int t : {-1, 6, 7, 8, 9, 40, 255})
        EXPECT_FALSE(IsSupportCmd(t)) << t;
}

TEST(Router, StartsWithTextComparesOnlyTheBytesThere)
{
    // No terminating zero follows the CR, so the comparison has to stop at the length passed in.
    // With length 6 the seven-character text cannot match, although the first six bytes agree.
    const unsigned char d[] = {'%', '2', 'S', 'R', 'C', 'H', '\r'};
    EXPECT_TRUE(StartsWithText(d, 7, "%2SRCH\r"));
    EXPECT_FALSE(StartsWithText(d, 6, "%2SRCH\r"));
    EXPECT_FALSE(StartsWithText(d, 7, ""));
    EXPECT_FALSE(StartsWithText(d, 7, "%2SRCX"));
}

#undef RECORDER
