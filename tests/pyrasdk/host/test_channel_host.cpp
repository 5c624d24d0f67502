// A C++ host of libPyraSdk.so with channel objects of its own, seeing only
// the public headers: its channel class derives from the library's, its
// factory and disposer are registered, and every operation fails plainly
// while the library has no hub transport.
#include "PyraChannel.h"
#include "PyraSdk.h"
#include "pyrasdk/host/HostConfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class HostChannel : public PyraChannel {
public:
    explicit HostChannel(const std::string& id) : PyraChannel(id) {}
    void handlePayload(const std::string& payload) override { received.push_back(payload); }
    std::vector<std::string> received;
};

PyraChannel* MakeChannel(const std::string& cid) { return new HostChannel(cid); }
int DropChannel(PyraChannel* channel)
{
    delete channel;
    return 0;
}

TEST(PyraSdkHostChannels, HostChannelWithoutTransport)
{
    PyraChannel_Set_AddCallback(&MakeChannel);
    PyraChannel_Set_RemoveCallback(&DropChannel);

    HostChannel channel("Room.projector");
    EXPECT_EQ(1, channel.getChannelState());
    EXPECT_FALSE(channel.isCloudOwned());
    EXPECT_EQ("Room.projector", channel.getChannelID());
    channel.setModel("P1");
    EXPECT_EQ("P1", channel.getModel());

    EXPECT_EQ(nullptr, getTransportHandle());
    EXPECT_EQ(3, channel.SendPayloadAsync("{\"Device\":{}}"));
    EXPECT_EQ(3, channel.OpenChannelAsync("{\"RegistrationId\":\"projector\"}"));
    EXPECT_EQ(3, channel.OpenChannelAsync("{not json"));
    EXPECT_FALSE(channel.sendGetFullPayloadRequest());
    EXPECT_FALSE(PyraChannel::ChannelExists("Room.projector"));

    // Initialised, but the first contact (an unreachable service) gives no
    // hub: still no transport, so nothing is asked for.
    HostConfig config(nullptr, "https://127.0.0.1:1/api");
    config.c.bQuillonEnabled = 0;
    ASSERT_EQ(0, PyraConnected_Init(&config.c));
    EXPECT_EQ(nullptr, getTransportHandle());
    EXPECT_EQ(3, channel.OpenChannelAsync("{\"RegistrationId\":\"projector\"}"));
    channel.CloseChannel();
    EXPECT_EQ(0, PyraConnected_DeInit());
    EXPECT_EQ(nullptr, getTransportHandle());

    PyraChannel_Set_AddCallback(nullptr);
    PyraChannel_Set_RemoveCallback(nullptr);
}

}  // namespace
