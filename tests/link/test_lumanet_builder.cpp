// Lumanet packet builder: golden vectors for every packet kind and container
// shape, the limits and the state a failed build leaves behind.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "LumanetRecorder.h"

namespace {

struct Level {
    uint32_t id;
    int method;
};

struct BuilderCase {
    const char* name;
    std::vector<Level> levels;  // transmit path, outermost first
    uint32_t destination;
    bool extended;  // ExtendedLength agreed, MaxExtendedSerialSize 1024
    std::function<int(ACTIVE_SOCKET_DESC*)> build;
    int result;
    Bytes expected;  // empty: nothing to send (NumBytesUsedInTxBuffer 0)
};

const std::string k245(245, 'a'), k248(248, 'b'), k251(251, 'c'), k252(252, 'd');

std::function<int(ACTIVE_SOCKET_DESC*)> Digital(uint32_t join, uint32_t value) {
    return [=](ACTIVE_SOCKET_DESC* d) { return FormulateDigitalMessage(join, value, d); };
}
std::function<int(ACTIVE_SOCKET_DESC*)> Analog(uint32_t join, uint32_t value) {
    return [=](ACTIVE_SOCKET_DESC* d) { return FormulateAnalogMessage(join, value, d); };
}
std::function<int(ACTIVE_SOCKET_DESC*)> Serial(uint32_t join, uint32_t flags, const std::string& text) {
    return [=](ACTIVE_SOCKET_DESC* d) {
        return FormulateSerialMessage(join, flags, text.data(), static_cast<uint32_t>(text.size()), d);
    };
}

const std::vector<BuilderCase>& BuilderCases() {
    static const std::vector<BuilderCase> cases = {
        {"digital 1 release", {}, 3, false, Digital(1, 0), 0, Hex("03 03 00 00 80")},
        {"digital 32768 press", {}, 3, false, Digital(32768, 1), 0, Hex("03 03 00 FF 7F")},
        {"digital 32768 release", {}, 3, false, Digital(32768, 0), 0, Hex("03 03 00 FF FF")},
        {"digital any non-zero is a press", {}, 3, false, Digital(0x102, 7), 0, Hex("03 03 00 01 01")},
        {"digital 32769 out of range", {}, 3, false, Digital(32769, 1), -1, {}},
        {"digital join 0", {}, 3, false, Digital(0, 1), ERR_INVALID_JOIN_NUMBER, {}},
        {"analog join 0", {}, 3, false, Analog(0, 1), ERR_INVALID_JOIN_NUMBER, {}},
        {"serial join 0", {}, 3, false, Serial(0, 0, "x"), ERR_INVALID_JOIN_NUMBER, {}},
        {"analog 65536", {}, 9, false, Analog(65536, 0xFFFF), 0, Hex("09 05 14 FF FF FF FF")},
        {"analog 65537 out of range", {}, 9, false, Analog(65537, 1), -1, {}},
        {"serial 65537 out of range", {}, 9, false, Serial(65537, 0, "x"), -1, {}},
        {"one container level", {{3, e_PktContainer}}, 1, false, Digital(5, 1), 0, Hex("03 06 20 01 03 00 04 00")},
        {"two container levels",
         {{3, e_PktContainer}, {1, e_PktContainer}},
         1,
         false,
         Analog(2, 0x1234),
         0,
         Hex("03 0B 20 01 08 20 01 05 14 00 01 12 34")},
        {"complex join: 4-byte inner ID",
         {{3, e_PktComplexJoin}},
         0x01020304,
         false,
         Digital(5, 1),
         0,
         Hex("03 09 38 01 02 03 04 03 00 04 00")},
        {"complex join then container: 4-byte container ID",
         {{3, e_PktComplexJoin}, {0x0A0B0C0D, e_PktContainer}},
         7,
         false,
         Digital(5, 1),
         0,
         Hex("03 0C 38 0A 0B 0C 0D 06 20 07 03 00 04 00")},
        {"long container method writes 0x35",
         {{3, e_PktContainerLong}},
         1,
         false,
         Digital(5, 1),
         0,
         Hex("03 06 35 01 03 00 04 00")},
        {"received 0x41 container level is written as a container",
         {{3, e_PktUnknownType}},
         1,
         false,
         Digital(5, 1),
         0,
         Hex("03 06 20 01 03 00 04 00")},
        {"serial short form", {}, 2, false, Serial(3, 0x81, "hi"), 0, Hex("02 06 15 00 02 81") + Text("hi")},
        {"serial empty text", {}, 2, false, Serial(1, 0, ""), 0, Hex("02 04 15 00 00 00")},
        {"serial 251 bytes: 257-byte packet, Length 255",
         {},
         3,
         false,
         Serial(1, 0, k251),
         0,
         Hex("03 FF 15 00 00 00") + Text(k251)},
        {"serial 252 bytes without extended lengths", {}, 3, false, Serial(1, 0, k252), ERR_LUMANET_SERIAL_TOO_LONG, {}},
        {"serial 252 bytes with extended lengths: long form",
         {},
         3,
         true,
         Serial(1, 0, k252),
         0,
         Hex("03 01 00 34 00 00 00") + Text(k252)},
        {"serial 248 bytes in one level: outermost Length 255",
         {{5, e_PktContainer}},
         3,
         false,
         Serial(1, 0, k248),
         0,
         Hex("05 FF 20 03 FC 15 00 00 00") + Text(k248)},
        {"serial 251 bytes in one level: Length would pass 255",
         {{5, e_PktContainer}},
         3,
         false,
         Serial(1, 0, k251),
         ERR_LUMANET_TOO_BIG,
         {}},
        {"long serial in one level: wrap past 262", {{5, e_PktContainer}}, 3, true, Serial(1, 0, k252), ERR_LUMANET_TOO_BIG, {}},
        {"clock BCD", {}, 1, false,
         [](ACTIVE_SOCKET_DESC* d) { return BuildLumanetUpdateClock_08h(12, 34, 56, 1, 2, 99, d); }, 0,
         Hex("01 08 08 0E 12 34 56 01 02 99")},
        {"clock in one level", {{5, e_PktContainer}}, 1, false,
         [](ACTIVE_SOCKET_DESC* d) { return BuildLumanetUpdateClock_08h(0, 9, 10, 59, 23, 7, d); }, 0,
         Hex("05 0B 20 01 08 08 0E 00 09 10 59 23 07")},
        {"all clear", {}, 3, false, BuildLumanetAllClear_03h, 0, Hex("03 02 03 00")},
        {"all clear with end", {}, 3, false, BuildLumanetAllClearWithEnd_03h, 0, Hex("03 02 03 1F")},
        {"end of update", {}, 3, false, BuildLumanetEndOfUpdate_03h, 0, Hex("03 02 03 16")},
        {"end of query", {}, 3, false, BuildLumanetEndOfQuery_03h, 0, Hex("03 02 03 1C")},
        {"all clear in one level", {{5, e_PktContainer}}, 1, false, BuildLumanetAllClear_03h, 0,
         Hex("05 05 20 01 02 03 00")},
    };
    return cases;
}

TEST(LumanetBuilder, GoldenVectors) {
    for (const BuilderCase& c : BuilderCases()) {
        SCOPED_TRACE(c.name);
        auto desc = std::make_unique<ACTIVE_SOCKET_DESC>();
        desc->NumBytesUsedInTxBuffer = 99;  // a failed build must clear it
        desc->TxHierarchyCount = static_cast<int>(c.levels.size());
        for (size_t i = 0; i < c.levels.size(); ++i)
            desc->TxHierarchy[i] = {static_cast<int>(c.levels[i].id), c.levels[i].method};
        desc->TxDestinationID = static_cast<int>(c.destination);
        desc->ExtendedLength = c.extended;
        desc->MaxExtendedSerialSize = c.extended ? 1024 : 0;

        EXPECT_EQ(c.result, c.build(desc.get()));
        ASSERT_EQ(c.expected.size(), static_cast<size_t>(desc->NumBytesUsedInTxBuffer));
        EXPECT_EQ(ToHex(c.expected.data(), c.expected.size()), ToHex(desc->TxBuffer, c.expected.size()));
    }
}

TEST(LumanetBuilder, LongFormSetsTxLongLengthAndShortFormClearsIt) {
    auto desc = std::make_unique<ACTIVE_SOCKET_DESC>();
    desc->ExtendedLength = 1;
    desc->MaxExtendedSerialSize = 256;
    const std::string text(253, 'x');
    ASSERT_EQ(0, FormulateSerialMessage(1, 0, text.data(), 252, desc.get()));
    EXPECT_EQ(1, desc->TxLongLength);
    // The peer's limit counts: 253 bytes of text need 257 > 256.
    EXPECT_EQ(ERR_LUMANET_SERIAL_TOO_LONG, FormulateSerialMessage(1, 0, text.data(), 253, desc.get()));
    ASSERT_EQ(0, FormulateDigitalMessage(1, 1, desc.get()));
    EXPECT_EQ(0, desc->TxLongLength);
}

TEST(LumanetBuilder, TextLengthWithoutTextIsRefused) {
    auto desc = std::make_unique<ACTIVE_SOCKET_DESC>();
    desc->NumBytesUsedInTxBuffer = 5;
    EXPECT_EQ(-2, FormulateSerialMessage(1, 0, nullptr, 3, desc.get()));
    EXPECT_EQ(0, desc->NumBytesUsedInTxBuffer);
    EXPECT_EQ(-2, FormulateDigitalMessage(1, 1, nullptr));
    EXPECT_EQ(-2, BuildLumanetAllClear_03h(nullptr));
}

TEST(LumanetBuilder, SetupEncapsulationListLevelsAndLimit) {
    auto desc = std::make_unique<ACTIVE_SOCKET_DESC>();
    EXPECT_EQ(2, SetupEncapsulationList(desc.get(), 2, 1, 0x21u, 7u));
    EXPECT_EQ(2, desc->TxHierarchyCount);
    EXPECT_EQ(1, desc->TxDestinationID);
    EXPECT_EQ(0x21, desc->TxHierarchy[0].ID);
    EXPECT_EQ(7, desc->TxHierarchy[1].ID);
    EXPECT_EQ(e_PktContainer, desc->TxHierarchy[1].EncapsulationMethod);

    EXPECT_EQ(0, SetupEncapsulationList(desc.get(), 0, 3));
    // Eleven levels: refused, no containers, the destination stays.
    EXPECT_EQ(0, SetupEncapsulationList(desc.get(), 11, 9, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u));
    EXPECT_EQ(0, desc->TxHierarchyCount);
    ASSERT_EQ(0, FormulateDigitalMessage(1, 0, desc.get()));
    EXPECT_EQ("03 03 00 00 80", ToHex(desc->TxBuffer, desc->NumBytesUsedInTxBuffer));
    EXPECT_EQ(0, SetupEncapsulationList(nullptr, 1, 1, 2u));
}

// A refused wrap leaves the packet where it was, and a wrap moves a packet
// forward over itself (overlapping regions) without corrupting it.
TEST(LumanetBuilder, WrapChecksSizeBeforeMovingAndMovesOverlapping) {
    auto desc = std::make_unique<ACTIVE_SOCKET_DESC>();
    std::string text(251, 0);
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>(i);
    desc->TxDestinationID = 3;
    ASSERT_EQ(0, BuildLumanetSerial_15h_or_34h(0, 0, text.data(), 251, 1, desc.get()));
    ASSERT_EQ(257, desc->NumBytesUsedInTxBuffer);
    uint8_t before[LUMANET_TX_BUFFER_SIZE];
    memcpy(before, desc->TxBuffer, sizeof before);
    SetupEncapsulationList(desc.get(), 2, 3, 5u, 6u);
    EXPECT_EQ(ERR_LUMANET_TOO_BIG, BuildLumanetContainerFromList(desc.get()));
    EXPECT_EQ(257, desc->NumBytesUsedInTxBuffer);
    EXPECT_EQ(0, memcmp(before, desc->TxBuffer, sizeof before));

    // 200 bytes of text wrapped in ten levels: the packet moves 30 bytes on.
    desc->TxHierarchyCount = 0;
    ASSERT_EQ(0, BuildLumanetSerial_15h_or_34h(0, 0, text.data(), 200, 1, desc.get()));
    desc->TxHierarchyCount = 10;
    for (int i = 0; i < 10; ++i)
        desc->TxHierarchy[i] = {i + 1, e_PktContainer};
    ASSERT_EQ(0, BuildLumanetContainerFromList(desc.get()));
    ASSERT_EQ(206 + 30, desc->NumBytesUsedInTxBuffer);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(i + 1, desc->TxBuffer[3 * i]);
        EXPECT_EQ(236 - 3 * i - 2, desc->TxBuffer[3 * i + 1]);
        EXPECT_EQ(0x20, desc->TxBuffer[3 * i + 2]);
    }
    EXPECT_EQ("03 CC 15 00 00 00", ToHex(desc->TxBuffer + 30, 6));
    EXPECT_EQ(0, memcmp(text.data(), desc->TxBuffer + 36, 200));
}

TEST(LumanetBuilder, InsertIdAndIdSizes) {
    uint8_t b[4] = {};
    EXPECT_EQ(1u, InsertID(1, 0x12345678, b));
    EXPECT_EQ(0x78, b[0]);
    EXPECT_EQ(4u, InsertID(4, 0x12345678, b));
    EXPECT_EQ("12 34 56 78", ToHex(b, 4));
    EXPECT_EQ(0u, InsertID(2, 1, b));

    auto desc = std::make_unique<ACTIVE_SOCKET_DESC>();
    desc->NumBytesUsedInTxBuffer = 9;
    EXPECT_EQ(ERR_LUMANET_ID_SIZE, BuildLumanetLongDigital_00h(0, 1, 2, desc.get()));
    EXPECT_EQ(0, desc->NumBytesUsedInTxBuffer);
    EXPECT_EQ(1u, GetTxIdSize(desc.get()));
    desc->TxHierarchyCount = 2;
    desc->TxHierarchy[0] = {1, e_PktContainer};
    desc->TxHierarchy[1] = {1, e_PktComplexJoinLong};
    EXPECT_EQ(4u, GetTxIdSize(desc.get()));
}

TEST(LumanetBuilder, CopyRxHierarchyToTxHierarchy) {
    auto desc = std::make_unique<ACTIVE_SOCKET_DESC>();
    desc->RxHierarchyCount = 2;
    desc->RxHierarchy[0] = {0x21, e_PktContainer};
    desc->RxHierarchy[1] = {0x01020304, e_PktComplexJoin};
    desc->RxInnermostID = 0x0A0B0C0D;
    CopyRxHierarchyToTxHierarchy(desc.get());
    ASSERT_EQ(0, FormulateDigitalMessage(5, 1, desc.get()));
    EXPECT_EQ("21 0C 20 04 09 38 0A 0B 0C 0D 03 00 04 00",
              ToHex(desc->TxBuffer, desc->NumBytesUsedInTxBuffer));
}

TEST(LumanetBuilder, FormatLumanetEDataPutsTheHandleInPlaceOfTheId) {
    const Bytes packet = Hex("03 06 20 01 03 00 04 00");
    uint8_t out[16];
    ASSERT_EQ(12, FormatLumanetEData(0x1234, packet.data(), 8, out, sizeof out));
    EXPECT_EQ("05 00 09 12 34 06 20 01 03 00 04 00", ToHex(out, 12));
    EXPECT_EQ(-1, FormatLumanetEData(1, packet.data(), 8, out, 11));
    EXPECT_EQ(-1, FormatLumanetEData(1, packet.data(), 1, out, sizeof out));
}

}  // namespace
