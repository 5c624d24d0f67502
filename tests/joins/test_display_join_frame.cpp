// Display join frames as the pure builders write them.
#include <gtest/gtest.h>

#include <string>

#include "joins/DisplayJoinFrame.h"
#include "tests/support/JoinsTestUtil.h"

namespace {

// A call to the digital or the analog builder, which take the same arguments, and what it must
// return.
struct NumberCase {
    const char* what;
    bool analog;
    uint16_t handle;
    uint32_t join;
    uint32_t value;
    // A positive result is the whole frame's size, which is the length field plus the three bytes
    // before its end: 6 + 3 = 9 for digital, 8 + 3 = 11 for analog.
    int result;          // size or error
    const char* frame;   // expected bytes when result > 0
};

// Joins are sent less one, so zero has no encoding. Bit 15 of a digital join marks a release,
// which limits it to 32767: that join is sent as 0x7FFE and released becomes 0xFFFE, or FE FF with
// the low byte first. The analog builder keeps the same limit.
const NumberCase kNumberCases[] = {
    {"cloud power on", false, 0, 5, 1, 9, "05 00 06 00 00 03 00 04 00"},
    {"cloud power off", false, 0, 6, 1, 9, "05 00 06 00 00 03 00 05 00"},
    {"mute toggle release, handle 3", false, 3, 5119, 0, 9, "05 00 06 00 03 03 00 FE 93"},
    {"value 2 is a press", false, 3, 5119, 2, 9, "05 00 06 00 03 03 00 FE 13"},
    {"highest digital join released", false, 0, 32767, 0, 9, "05 00 06 00 00 03 00 FE FF"},
    {"digital join too large", false, 0, 32768, 1, kFrameJoinTooLarge, nullptr},
    {"digital join zero", false, 0, 0, 1, kFrameJoinZero, nullptr},
    {"cloud volume", true, 0, 5012, 32768, 11, "05 00 08 00 00 05 14 13 93 80 00"},
    {"analog value keeps its low 16 bits", true, 0, 5012, 65536, 11,
     "05 00 08 00 00 05 14 13 93 00 00"},
    {"analog join zero", true, 0, 0, 5, kFrameJoinZero, nullptr},
    {"analog join too large", true, 0, 32768, 5, kFrameJoinTooLarge, nullptr},
    {"handle in big-endian order", true, 0x1234, 22, 7, 11, "05 00 08 12 34 05 14 00 15 00 07"},
};

TEST(DisplayJoinFrame, DigitalAndAnalogTable)
{
    for (const NumberCase& c : kNumberCases) {
        SCOPED_TRACE(c.what);
        uint8_t out[kDisplayJoinFrameMax];
        const int rc = c.analog ? BuildAnalogJoinFrame(out, c.handle, c.join, c.value)
                                : BuildDigitalJoinFrame(out, c.handle, c.join, c.value);
        // Has to hold before rc is used as the length of the bytes to compare.
        ASSERT_EQ(c.result, rc);
        // Error rows have a null frame, from which a std::string must not be built.
        if (rc > 0) {
            EXPECT_EQ(std::string(c.frame), ToHex(Bytes(out, out + rc)));
        }
    }
}

struct SerialCase {
    const char* what;
    uint32_t join;
    // Passed to the builder separately from the text, which is longer than this in the rows that
    // pass one.
    uint32_t length;
    bool nullText;
    bool extended;
    int maxExtended;
    int result;
    // Only the start is listed; the text after it is checked by length.
    const char* head;  // expected first bytes when result > 0
};

// The short form counts type, join, flags and text in one byte: 251 + 4 = 255 fits, 252 + 4 = 256
// does not. The long form has type 34 and a two-byte count, so 256 bytes give 01 04 (260) and a
// frame of 11 + 256 = 267. Serial joins have no release bit and reach 65535, sent as FF FE.
const SerialCase kSerialCases[] = {
    {"short form", 5050, 2, false, false, 0, 12, "05 00 09 00 03 06 15 13 B9 03 41 41"},
    {"empty text without pointer", 1, 0, true, false, 0, 10, "05 00 07 00 03 04 15 00 00 03"},
    {"text without pointer", 1, 3, true, false, 0, kFrameNoDescriptorOrText, nullptr},
    {"251 bytes still short", 22, 251, false, false, 0, 261, "05 01 02 00 03 FF 15 00 15 03"},
    {"252 bytes need a long form", 22, 252, false, false, 0, kFrameTextTooLong, nullptr},
    {"long form too small for the link", 22, 252, false, true, 255, kFrameTextTooLong, nullptr},
    {"256 bytes long form", 22, 256, false, true, 1024, 267, "05 01 08 00 03 01 04 34 00 15 03"},
    {"257 bytes pass the part limit", 22, 257, false, true, 1024, kFramePartTooLarge, nullptr},
    {"serial join too large", 65536, 1, false, false, 0, kFrameJoinTooLarge, nullptr},
    {"highest serial join", 65535, 1, false, false, 0, 11, "05 00 08 00 03 05 15 FF FE 03 41"},
};

TEST(DisplayJoinFrame, SerialTable)
{
    // Longer than the largest length in the table, so a builder that ran to the terminator instead
    // of the given length would return the wrong size.
    const std::string text(300, 'A');
    for (const SerialCase& c : kSerialCases) {
        SCOPED_TRACE(c.what);
        uint8_t out[kDisplayJoinFrameMax];
        // The first 3 is the handle and the second the flags byte, as the expected heads show.
        const int rc = BuildSerialJoinFrame(out, 3, c.join, c.nullText ? nullptr : text.c_str(),
                                            c.length, 3, c.extended, c.maxExtended);
        ASSERT_EQ(c.result, rc);
        // Error rows have no head to parse and no frame to compare.
        if (rc <= 0)
            continue;
        const Bytes head = Hex(c.head);
        ASSERT_LE(head.size(), static_cast<size_t>(rc));
        EXPECT_EQ(ToHex(head), ToHex(Bytes(out, out + head.size())));
        // The text follows the flags byte unchanged, nothing after it.
        const size_t textStart = static_cast<size_t>(rc) - c.length;
        EXPECT_EQ(std::string(c.length, 'A'),
                  std::string(reinterpret_cast<char*>(out) + textStart, c.length));
    }
}

}  // namespace
