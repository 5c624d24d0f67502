// The display's stream through the serial port's receive path and the
// router, cut into reads anywhere: every frame reaches its destination (the
// settings protocol, the join layer, the PJLink sessions or notifications,
// the AMX client) once, whole and in order, as if each had come by itself.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/AppHooks.h"
#include "app/DisplaySettings.h"
#include "app/Router.h"
#include "base/CommHooks.h"
#include "base/CommT418.h"
#include "base/SerialMessage.h"
#include "tests/support/DisplaySimulator.h"

namespace {
using Bytes = DisplaySimulator::Bytes;
using Delivery = std::pair<std::string, Bytes>;

std::vector<Delivery> g_delivered;

// The router's destinations, in the order of ComRoutes; each records what
// it is handed under its name.
const char* const kDestinations[] = {"links",  "digital join", "analog join", "serial join",
                                     "PJLink notification", "PJLink sessions", "AMX client", "raw sessions"};
template <int I>
void RecordAt(const unsigned char* d, int n)
{
    g_delivered.emplace_back(kDestinations[I], Bytes(d, d + n));
}
const ComRoutes kStreamRoutes = {RecordAt<0>, RecordAt<1>, RecordAt<2>, RecordAt<3>,
                                 RecordAt<4>, RecordAt<5>, RecordAt<6>, RecordAt<7>};

// What the port queued for the router goes there, in order.
void RouteQueued(CCommT418& port)
{
    while (SerialMessage* m = port.TakeRx()) {
        RouteComData(m->data, m->length, kStreamRoutes);
        delete m;
    }
}

// The settings protocol takes what it recognises; the frames queued before
// it are routed first, so the record keeps the stream's order.
int TakeSettingsFrame(CCommT418* port, unsigned char* frame, int len)
{
    if (!IsDisplaySettingsFrame(frame, len))
        return 0;
    RouteQueued(*port);
    g_delivered.emplace_back("settings", Bytes(frame, frame + len));
    return 1;
}
const CommHooks kStreamHooks = {TakeSettingsFrame, nullptr, nullptr};

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Every kind of frame the display sends.
std::vector<Bytes> MixedFrames()
{
    return {
        {0x05, 0x00, 0x06, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00},                          // power on
        {0x05, 0x00, 0x08, 0x00, 0x00, 0x05, 0x14, 0x13, 0x93, 0x4C, 0xCD},              // volume
        Text("%1POWR=1\r"),                                                              // PJLink answer
        {0x05, 0x00, 0x0A, 0x00, 0x00, 0x07, 0x15, 0x13, 0xCD, 0x03, 'T', 'V', '1'},    // input name
        DisplaySimulator::BangFrame('0', 'A', "N"),                                      // settings query
        Text("PJLINK 0\r"),                                                              // greeting
        {0x05, 0x00, 0x06, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00},                          // pass-through
        Text("AMXB<-SDKClass=Monitor><-Make=KDM><-Model=Q>\r"),                          // AMX
        DisplaySimulator::BangFrame('0', 'B', "0V"),                                     // acknowledgement
        Text("%2POWR=0\r"),                                                              // notification
        DisplaySimulator::BangFrame('0', 'B', "L7"),                                     // settings set
        Text("%3INPT=31\r"),                                                             // notification
        {0x05, 0x00, 0x06, 0x00, 0x00, 0x03, 0x00, 0x04, 0x80},                          // power off
    };
}

Bytes Joined(const std::vector<Bytes>& frames, int times)
{
    Bytes all;
    for (int i = 0; i < times; ++i)
        for (const Bytes& f : frames)
            all.insert(all.end(), f.begin(), f.end());
    return all;
}

class SerialStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_delivered.clear();
        Comm_SetHooks(&kStreamHooks);
    }
    void TearDown() override
    {
        RegisterAppHooks();
        g_delivered.clear();
    }

    // Where each frame goes when it comes in a read of its own.
    std::vector<Delivery> EachByItself(const std::vector<Bytes>& frames, int times)
    {
        CCommT418 port;
        g_delivered.clear();
        for (int i = 0; i < times; ++i)
            for (const Bytes& f : frames) {
                port.TakeRead(f.data(), static_cast<int>(f.size()), false);
                RouteQueued(port);
            }
        return std::move(g_delivered);
    }

    // Where the frames go when the stream comes in reads of the sizes given
    // (the rest in a last read); every read but the last ends with the line
    // going on, and none brings more than the port has room for.
    std::vector<Delivery> InReads(const Bytes& stream, const std::vector<int>& sizes)
    {
        CCommT418 port;
        g_delivered.clear();
        const int len = static_cast<int>(stream.size());
        int at = 0;
        for (size_t i = 0; at < len; ++i) {
            int n = i < sizes.size() ? sizes[i] : len - at;
            n = std::min({n, len - at, port.ReadRoom()});
            port.TakeRead(stream.data() + at, n, at + n < len);
            at += n;
        }
        RouteQueued(port);
        EXPECT_EQ(0, port.KeptBytes());
        return std::move(g_delivered);
    }
};
}  // namespace

TEST_F(SerialStream, EveryFrameReachesItsDestinationOnceWhereverTwoReadsMeet)
{
    const std::vector<Bytes> frames = MixedFrames();
    const Bytes stream = Joined(frames, 2);
    ASSERT_LT(stream.size(), static_cast<size_t>(SERIAL_MESSAGE_SIZE));
    const std::vector<Delivery> want = EachByItself(frames, 2);
    ASSERT_EQ(want.size(), 2 * frames.size());
    for (int cut = 1; cut < static_cast<int>(stream.size()); ++cut) {
        ASSERT_EQ(want, InReads(stream, {cut})) << "reads meet at byte " << cut;
    }
}

TEST_F(SerialStream, EveryFrameReachesItsDestinationOnceInReadsOfAnySize)
{
    const std::vector<Bytes> frames = MixedFrames();
    const Bytes stream = Joined(frames, 2);
    const std::vector<Delivery> want = EachByItself(frames, 2);
    for (int size = 1; size <= static_cast<int>(stream.size()); ++size) {
        ASSERT_EQ(want, InReads(stream, std::vector<int>(stream.size(), size))) << "reads of " << size << " bytes";
    }
}

// Several kilobytes without a pause, read as the receive loop reads them:
// as much as a message holds behind the kept part, every time.
TEST_F(SerialStream, ALongStreamReadAMessageAtATimeLosesNoFrame)
{
    const std::vector<Bytes> frames = MixedFrames();
    const Bytes stream = Joined(frames, 30);
    ASSERT_GT(stream.size(), 4000u);
    EXPECT_EQ(EachByItself(frames, 30), InReads(stream, std::vector<int>(stream.size(), SERIAL_MESSAGE_SIZE)));
}
