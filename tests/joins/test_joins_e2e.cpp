// The road of a command: eDATA bytes as a control system or host sends them,
// through the Lumanet parser, the join dispatch and the control events, to
// the frame handed to the display.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/LinkFixture.h"
#include "link/LnpDesc.h"
#include "link/Lumanet.h"

namespace {

class JoinsEndToEnd : public LinkFixture {
protected:
    // Hands one received eDATA message to the Lumanet parser, as the link's
    // message processing does.
    void Receive(int host, const std::string& hex)
    {
        const Bytes b = Hex(hex);
        ACTIVE_SOCKET_DESC* d = m_desc[host];
        ASSERT_TRUE(d);
        ASSERT_LE(b.size(), sizeof d->RxBuffer);
        memcpy(d->RxBuffer, b.data(), b.size());
        d->NumBytesInRxBuffer = static_cast<int>(b.size());
        EXPECT_EQ(0, ParseLumanetEData(d, d->RxBuffer, static_cast<uint32_t>(b.size())));
    }
};

struct Step {
    int host;
    const char* in;
    const char* frame;  // frames separated by '|'; "" when nothing reaches the display
    const char* echo;   // what the sending host gets back, "" for nothing
};

struct Scenario {
    const char* what;
    bool v2;  // the control system announced a V2 symbol ("2,LMD")
    std::vector<Step> steps;
};

const Scenario kScenarios[] = {
    {"V1 power on", false, {{0, "05 00 06 00 03 03 00 04 00", "05 00 06 00 00 03 00 04 00", ""}}},
    {"V1 power release does nothing", false, {{0, "05 00 06 00 03 03 00 04 80", "", ""}}},
    {"V1 volume on received join 41",
     false,
     {{0, "05 00 08 00 03 05 14 00 28 01 00", "05 00 08 00 00 05 14 13 93 01 00", ""}}},
    {"V1 analog join 42 is not the volume", false, {{0, "05 00 08 00 03 05 14 00 29 01 00", "", ""}}},
    {"V1 two joins in one packet act in order",
     false,
     {{0, "05 00 08 00 03 05 00 04 00 7C 80",
       "05 00 06 00 00 03 00 04 00|05 00 06 00 00 03 00 FA 93", ""}}},
    {"V2 power and volume",
     true,
     {{0, "05 00 09 00 03 06 20 01 03 00 00 00", "05 00 06 00 00 03 00 04 00", ""},
      {0, "05 00 0B 00 03 08 20 03 05 14 00 00 80 00", "05 00 08 00 00 05 14 13 93 80 00", ""},
      // a V1 join number means nothing any more
      {0, "05 00 06 00 03 03 00 04 00", "", ""}}},
    {"V2 analog source select 36 is refused, 3 selects input 3",
     true,
     {{0, "05 00 0E 00 03 0B 20 02 08 20 01 05 14 00 01 00 24", "", ""},
      {0, "05 00 0E 00 03 0B 20 02 08 20 01 05 14 00 01 00 03", "05 00 06 00 00 03 00 CF 13", ""}}},
    {"OV source 2 from the server host",
     false,
     {{1, "05 00 06 00 05 03 00 CE 13", "05 00 06 00 11 03 00 CE 13", ""}}},
    {"OV name from the server host",
     false,
     {{1, "05 00 09 00 05 06 15 13 B9 03 54 56", "05 00 09 00 11 06 15 13 B9 03 54 56", ""}}},
    {"OV analog source select 48 is refused", false, {{1, "05 00 08 00 05 05 14 13 C4 00 30", "", ""}}},
    {"OV alert code from the cloud host, echoed",
     false,
     {{2, "05 00 08 00 02 05 14 00 15 00 05", "05 00 08 00 22 05 14 00 15 00 05",
       "05 00 08 00 22 05 14 00 15 00 05"}}},
    {"OV alert code from the server host, echoed",
     false,
     {{1, "05 00 08 00 05 05 14 00 15 00 05", "05 00 08 00 11 05 14 00 15 00 05",
       "05 00 08 00 11 05 14 00 15 00 05"}}},
};

TEST_F(JoinsEndToEnd, CommandsReachTheDisplay)
{
    for (const Scenario& s : kScenarios) {
        SCOPED_TRACE(s.what);
        ASSERT_TRUE(Up(0, 0x0000, s.v2));
        ASSERT_TRUE(Up(1, 0x0011));
        ASSERT_TRUE(Up(2, 0x0022));
        for (const Step& st : s.steps) {
            SCOPED_TRACE(st.in);
            Receive(st.host, st.in);
            std::string frames;
            for (const Bytes& f : TakeFrames())
                frames += (frames.empty() ? "" : "|") + ToHex(f);
            EXPECT_EQ(std::string(st.frame), frames);
            const std::vector<Bytes> back = ReadPeer(st.host, 20);
            if (st.echo[0]) {
                ASSERT_EQ(1u, back.size());
                EXPECT_EQ(std::string(st.echo), ToHex(back[0]));
            } else {
                EXPECT_TRUE(back.empty()) << ToHex(back[0]);
            }
        }
        for (int h = 0; h < 3; ++h)
            Down(h);
    }
}

}  // namespace
