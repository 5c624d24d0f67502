// Byte vectors of the display's settings-protocol frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/DisplayFrame.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Notice(const std::string& data, bool withStatus)
{
    unsigned char out[kDisplayFrameMaxLen];
    int n = BuildModuleNotice(out, reinterpret_cast<const unsigned char*>(data.data()),
                              static_cast<int>(data.size()), withStatus);
    return Bytes(out, out + n);
}

Bytes Query(const std::string& letters)
{
    unsigned char out[kDisplayFrameMaxLen];
    int n = BuildModuleQuery(out, letters.data(), static_cast<int>(letters.size()));
    return Bytes(out, out + n);
}

struct Vector {
    const char* name;
    Bytes built;
    Bytes expected;
};

TEST(DisplayFrame, ModuleFramesMatchTheKnownBytes)
{
    const Vector vectors[] = {
        {"start Q", Notice("Q", true),
         {0x21, 0x31, 0x42, 0x30, 0x34, 0x02, 0x30, 0x51, 0x03, 0x17, 0x0D}},
        {"address change b", Notice("b", false),
         {0x21, 0x31, 0x42, 0x30, 0x33, 0x02, 0x62, 0x03, 0x13, 0x0D}},
        {"shutdown M", Notice("M", true),
         {0x21, 0x31, 0x42, 0x30, 0x34, 0x02, 0x30, 0x4D, 0x03, 0x0B, 0x0D}},
        {"pjlink P", Notice("P", true),
         {0x21, 0x31, 0x42, 0x30, 0x34, 0x02, 0x30, 0x50, 0x03, 0x16, 0x0D}},
        {"link status V5", Notice("V5", true),
         {0x21, 0x31, 0x42, 0x30, 0x35, 0x02, 0x30, 0x56, 0x35, 0x03, 0x24, 0x0D}},
        {"query S", Query("S"), {0x21, 0x31, 0x41, 0x30, 0x33, 0x02, 0x53, 0x03, 0x21, 0x0D}},
        {"query T", Query("T"), {0x21, 0x31, 0x41, 0x30, 0x33, 0x02, 0x54, 0x03, 0x26, 0x0D}},
        {"host name", Notice("eABC-123", false),
         {0x21, 0x31, 0x42, 0x30, 0x41, 0x02, 0x65, 0x41, 0x42, 0x43, 0x2D, 0x31, 0x32, 0x33, 0x03,
          0x3B, 0x0D}},
    };
    for (const Vector& v : vectors) {
        EXPECT_EQ(v.built, v.expected) << v.name;
        DisplayFrameView view;
        EXPECT_EQ(ParseDisplayFrame(v.built.data(), static_cast<int>(v.built.size()), &view), 1)
            << v.name;
        EXPECT_EQ(view.frameLen, static_cast<int>(v.built.size())) << v.name;
    }
}

TEST(DisplayFrame, ReplyFrame)
{
    // Reply to the display's query 'A' with status done and a twelve-digit address.
    unsigned char out[kDisplayFrameMaxLen];
    const std::string payload = "192168000010";
    int n = BuildModuleReply(out, kKindQuery, kStatusDone, 'A',
                             reinterpret_cast<const unsigned char*>(payload.data()), 12);
    ASSERT_EQ(n, 12 + 11);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), std::string("!1A10\x02"));
    EXPECT_EQ(out[6], '0');
    EXPECT_EQ(out[7], 'A');
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 8, 12), payload);
    EXPECT_EQ(out[20], kFrameEtx);
    EXPECT_EQ(out[21], CalcFrameCheck(out, 21));
    EXPECT_EQ(out[22], kFrameEnd);
}

TEST(DisplayFrame, AnswerToQueryS)
{
    const Bytes answer = {0x21, 0x30, 0x41, 0x30, 0x39, 0x02, 0x30, 0x53,
                          0x31, 0x32, 0x33, 0x34, 0x35, 0x03, 0x2B, 0x0D};
    int offset = 0;
    int n = MatchQueryAnswer(answer.data(), static_cast<int>(answer.size()), 'S', &offset);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer.data()) + offset, n), "12345");
    EXPECT_EQ(MatchQueryAnswer(answer.data(), static_cast<int>(answer.size()), 'T', &offset), -1);
}

// A reply whose check byte happens to be CR: the frame must be delimited by
// its length, not by the first CR.
TEST(DisplayFrame, CheckByteEqualToCarriageReturn)
{
    // Find a one-letter payload whose reply check byte is 0x0D.
    unsigned char out[kDisplayFrameMaxLen];
    int n = 0;
    bool found = false;
    for (char letter = 'A'; letter <= 'Z' && !found; ++letter) {
        for (int c = 0; c < 100 && !found; ++c) {
            const unsigned char p[2] = {static_cast<unsigned char>('0' + c / 10),
                                        static_cast<unsigned char>('0' + c % 10)};
            n = BuildModuleReply(out, kKindQuery, kStatusDone, letter, p, 2);
            found = out[n - 2] == 0x0D;
        }
    }
    ASSERT_TRUE(found);
    ASSERT_EQ(n, 13);
    EXPECT_EQ(out[11], 0x0D);
    EXPECT_EQ(out[12], 0x0D);
    DisplayFrameView view;
    ASSERT_EQ(ParseDisplayFrame(out, n, &view), 1);
    EXPECT_EQ(view.frameLen, 13);
    int offset = 0;
    EXPECT_EQ(MatchQueryAnswer(out, n, out[7], &offset), 2);
    // Cut at the first CR, the frame is incomplete.
    EXPECT_EQ(ParseDisplayFrame(out, 12, &view), 0);
    EXPECT_EQ(MatchQueryAnswer(out, 12, out[7], &offset), -1);
}

TEST(DisplayFrame, ParserRefusesDamagedFrames)
{
    const Bytes good = {0x21, 0x31, 0x42, 0x30, 0x34, 0x02, 0x30, 0x51, 0x03, 0x17, 0x0D};
    struct Damage {
        const char* name;
        int offset;
        unsigned char value;
    } damages[] = {
        {"start", 0, '?'},      {"origin", 1, '2'},   {"length digit", 3, 'G'},
        {"length too long", 4, '5'}, {"stx", 5, 0x01}, {"etx", 8, 0x04},
        {"check", 9, 0x18},     {"end", 10, 0x0A},
    };
    for (const Damage& d : damages) {
        Bytes b = good;
        b[d.offset] = d.value;
        EXPECT_EQ(ParseDisplayFrame(b.data(), static_cast<int>(b.size()), nullptr), 0) << d.name;
    }
    // Lower-case length digits are read too.
    Bytes host = Notice("eABC-123", false);
    host[4] = 'a';
    host[host.size() - 2] = CalcFrameCheck(host.data(), static_cast<int>(host.size()) - 2);
    EXPECT_EQ(ParseDisplayFrame(host.data(), static_cast<int>(host.size()), nullptr), 1);
    // Every prefix is refused without reading beyond it.
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_EQ(ParseDisplayFrame(good.data(), static_cast<int>(n), nullptr), 0) << n;
}

TEST(DisplayFrame, AnswerWithoutStatusIsNotTheAnswer)
{
    // Letter at offset 6, no status character: byte 7 is the first payload byte.
    unsigned char out[kDisplayFrameMaxLen];
    const std::string body = "S12345";
    int n = BuildDisplayFrame(out, kOriginDisplay, kKindQuery, "",
                              reinterpret_cast<const unsigned char*>(body.data()), 6);
    EXPECT_EQ(MatchQueryAnswer(out, n, 'S', nullptr), -1);
}

TEST(DisplayFrame, LongDataIsCutToTheLargestFrame)
{
    std::string data(400, 'x');
    unsigned char out[kDisplayFrameMaxLen + 16];
    memset(out, 0xEE, sizeof out);
    int n = BuildModuleNotice(out, reinterpret_cast<const unsigned char*>(data.data()),
                              static_cast<int>(data.size()), true);
    EXPECT_EQ(n, kDisplayFrameMaxLen);
    EXPECT_EQ(out[kDisplayFrameMaxLen], 0xEE);  // nothing written behind the frame
    EXPECT_EQ(out[3], 'F');
    EXPECT_EQ(out[4], 'F');
    DisplayFrameView view;
    ASSERT_EQ(ParseDisplayFrame(out, n, &view), 1);
    EXPECT_EQ(view.bodyLen, kDisplayFrameMaxBody);
    // Just fits: no cut.
    n = BuildModuleNotice(out, reinterpret_cast<const unsigned char*>(data.data()),
                          kDisplayFrameMaxBody - 1, true);
    EXPECT_EQ(n, kDisplayFrameMaxLen);
}

}  // namespace
