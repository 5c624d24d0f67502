// Lumanet parser and dispatch: packet bytes in an eDATA message -> the ordered
// handler calls, on the control-system link (client role) and a server-side
// link; every read bounded by the bytes received and by the enclosing packet.
#include <gtest/gtest.h>

#include <memory>

#include "JoinRecorder.h"
#include "link/LumanetHandlers.h"
#include "link/UpdateRequest.h"
#include "LumanetRecorder.h"

namespace {

constexpr uint16_t kLocalIpid = 33;

// `depth` containers (ID 1 each, type 0x20) around `inner`; the outermost has
// ID 3 like the examples.
Bytes Nest(int depth, const Bytes& inner) {
    Bytes packet = inner;
    for (int i = 0; i < depth; ++i) {
        Bytes wrapped{static_cast<uint8_t>(i == depth - 1 ? 3 : 1), static_cast<uint8_t>(packet.size() + 1), 0x20};
        packet = wrapped + packet;
    }
    return packet;
}

std::string Pyra40() {
    std::string t;
    for (int i = 0; i < 40; ++i)
        t += static_cast<char>('A' + i % 26), t += '\0';
    return t;
}

enum Role { kServerSide = 0, kControlSystem = 1, kBoth = 2 };

struct ParserCase {
    const char* name;
    Bytes packet;  // the Lumanet packet, outermost ID first
    Role role;
    int result;
    std::vector<LumanetCall> calls;
};

const std::vector<ParserCase>& ParserCases() {
    static const std::vector<ParserCase> cases = {
        // Examples of the format.
        {"container with two digitals", Hex("03 0B 20 01 03 00 04 00 01 03 00 05 80"), kBoth, 0,
         {{"digital", 5, 1, "", "33,1"}, {"digital", 6, 0, "", "33,1"}}},
        {"digital pairs, high join bits", Hex("01 05 00 FF 7F 01 81"), kBoth, 0,
         {{"digital", 32768, 1, "", "33"}, {"digital", 0x102, 0, "", "33"}}},
        {"Length 1: one digital byte", Hex("03 01 85"), kBoth, 0, {{"digital", 6, 0, "", "33"}}},
        {"Length 1 byte equal to a container type is a digital join", Hex("03 01 20"), kBoth, 0,
         {{"digital", 33, 1, "", "33"}}},
        {"analog short form, 8-bit value", Hex("01 03 14 05 7F"), kBoth, 0, {{"analog", 5, 127, "", "33"}}},
        {"analog short form, 16-bit value", Hex("01 04 14 05 12 34"), kBoth, 0, {{"analog", 5, 0x1234, "", "33"}}},
        {"analog short form join byte 0 wraps", Hex("01 03 14 00 07"), kBoth, 0, {{"analog", 65536, 7, "", "33"}}},
        {"older analog: 1-based joins", Hex("01 05 01 00 05 00 7F"), kBoth, 0, {{"analog", 5, 127, "", "33"}}},
        {"analog groups: 0-based joins", Hex("01 09 14 00 05 00 7F FF FF 12 34"), kBoth, 0,
         {{"analog", 6, 127, "", "33"}, {"analog", 65536, 0x1234, "", "33"}}},
        {"analog join byte without value", Hex("01 02 14 05"), kBoth, 0, {}},
        {"analog not whole groups", Hex("01 06 14 00 05 00 7F 01"), kBoth, 0, {}},
        {"digital with an odd number of data bytes", Hex("01 04 00 04 00 05"), kBoth, 0, {}},
        {"repeat digitals through the filter", Hex("01 07 27 0C 00 0C 80 0D 00"), kBoth, 0,
         {{"repeat", 13, 1, "", "33"},
          {"repeat", 13, 0, "", "33"},
          {"digital", 13, 0, "", "33"},
          {"repeat", 14, 1, "", "33"},
          {"digital", 14, 1, "", "33"}}},
        {"control 00 on the control-system link: all off", Hex("01 02 03 00"), kControlSystem, 0,
         {{"alloff", 0, 0, "", "33"}}},
        {"control 00 on a server-side link: update request", Hex("01 02 03 00"), kServerSide, 0,
         {{"update", 0, 0, "", "33"}}},
        {"control 04: update request", Hex("01 02 03 04"), kBoth, 0, {{"update", 0, 0, "", "33"}}},
        {"control 1E: update request with end", Hex("01 02 03 1E"), kBoth, 0, {{"update", 0, 1, "", "33"}}},
        {"control 1D: end of query response", Hex("01 02 03 1D"), kBoth, 0, {{"endofquery", 0, 0, "", "33"}}},
        {"control 16: end of update", Hex("01 02 03 16"), kBoth, 0, {{"endofupdate", 0, 0, "", ""}}},
        {"control 1C: unknown subtype", Hex("01 02 03 1C"), kBoth, 0, {{"unknown", 0, 0, "", "33"}}},
        {"unknown type 0x50", Hex("01 02 50 00"), kBoth, 0, {{"unknown", 0, 0, "", "33"}}},
        {"Length 0", Hex("03 00"), kBoth, 0, {{"unknown", 0, 0, "", "33"}}},
        {"clock", Hex("01 08 08 0E 12 30 45 01 06 24"), kBoth, 0, {{"time", 0, 0, "12 30 45 1 6 24", "33"}}},
        {"clock BCD with digits above 9", Hex("01 08 08 0E 5A A5 99 00 09 90"), kBoth, 0,
         {{"time", 0, 0, "5 0 99 0 9 90", "33"}}},
        {"clock with another subtype", Hex("01 08 08 0F 12 30 45 01 06 24"), kBoth, 0, {}},
        {"serial", Hex("01 07 15 00 04 81") + Text("abc"), kBoth, 0, {{"serial", 5, 0x81, "abc", "33"}}},
        {"serial empty text", Hex("01 04 15 00 04 00"), kBoth, 0, {{"serial", 5, 0, "", "33"}}},
        {"two serials in a container: second text terminated",
         Hex("01 15 20") + Hex("01 0A 15 00 00 00") + Text("abcdef") + Hex("01 06 15 00 01 00") + Text("gh"),
         kBoth, 0, {{"serial", 1, 0, "abcdef", "33,1"}, {"serial", 2, 0, "gh", "33,1"}}},
        {"older serial", Hex("01 04 12 05") + Text("hi"), kBoth, 0, {{"serial", 6, 3, "hi", "33"}}},
        {"older serial with bit 7: ignored", Hex("01 04 12 85") + Text("hi"), kBoth, 0, {}},
        {"device-cloud control", Hex("01 08 1C 0E 34 12 61 00 62 00"), kBoth, 0, {{"pyra", 0x1234, 2, "ab", "33"}}},
        {"device-cloud control with another subtype", Hex("01 04 1C 0F 34 12"), kBoth, 0, {}},
        {"complex join: 4-byte inner ID", Hex("03 09 38 00 00 01 02 03 00 04 00"), kBoth, 0,
         {{"digital", 5, 1, "", "33,258"}}},
        {"nested complex join and container",
         Hex("03 0C 38 0A 0B 0C 0D 06 20 07 03 00 04 00"), kBoth, 0,
         {{"digital", 5, 1, "", "33,168496141,7"}}},
        {"0x41 container is entered", Hex("03 06 41 01 03 00 04 00"), kBoth, 0, {{"digital", 5, 1, "", "33,1"}}},
        {"leaf after a nested container keeps the outer path",
         Hex("03 0E 20 01 06 20 02 03 00 04 00 05 03 00 05 80"), kBoth, 0,
         {{"digital", 5, 1, "", "33,1,2"}, {"digital", 6, 0, "", "33,5"}}},
        {"ten levels", Nest(10, Hex("09 03 00 04 00")), kBoth, 0, {{"digital", 5, 1, "", "33,1,1,1,1,1,1,1,1,1,9"}}},
        {"eleven levels", Nest(11, Hex("09 03 00 04 00")), kBoth, ERR_LUMANET_TOO_DEEP, {}},
        {"a leaf before an eleven-level path is dispatched first",
         [] {
             Bytes deep = Nest(10, Hex("09 03 00 04 00"));
             deep[0] = 1;
             Bytes content = Hex("01 03 00 06 00") + deep;
             return Hex("03") + Bytes{static_cast<uint8_t>(content.size() + 1), 0x20} + content;
         }(),
         kBoth, ERR_LUMANET_TOO_DEEP, {{"digital", 7, 1, "", "33,1"}}},
        {"bytes behind the outermost packet are not read", Hex("01 03 00 04 00 01 03 00 05 00"), kBoth, 0,
         {{"digital", 5, 1, "", "33"}}},

        // Faults of the walk and the decode, mended.
        {"outermost Length past the received bytes", Hex("01 09 00 04 00"), kBoth, -1, {}},
        {"inner Length past its container", Hex("03 06 20 01 07 00 04 00 00 00"), kBoth, -1, {}},
        {"a leaf before an overrunning one stays dispatched", Hex("03 0B 20 01 03 00 04 00 01 09 00 05 80"), kBoth,
         -1, {{"digital", 5, 1, "", "33,1"}}},
        {"a container with no whole packet: the leaf before is not dispatched again",
         Hex("03 0A 20 01 03 00 04 00 01 02 20 00"), kBoth, -1, {{"digital", 5, 1, "", "33,1"}}},
        {"short clock leaf is refused, not filled from the leaf before",
         Hex("03 10 20 01 08 08 0E 12 30 45 01 06 24 01 03 08 0E 11"), kBoth, 0,
         {{"time", 0, 0, "12 30 45 1 6 24", "33,1"}}},
        {"short device-cloud leaf is refused, not filled from the leaf before",
         Hex("03 10 20 01 08 1C 0E 34 12 61 00 62 00 01 03 1C 0E 01"), kBoth, 0,
         {{"pyra", 0x1234, 2, "ab", "33,1"}}},
        {"device-cloud text capped at 36 characters", Hex("01 54 1C 0E 01 00") + Text(Pyra40()), kBoth, 0,
         {{"pyra", 1, 36, "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJ", "33"}}},
        {"serial with Length 3 is refused", Hex("01 03 15 00 05"), kBoth, 0, {}},
        {"serial with Length 2 is refused", Hex("01 02 15 00"), kBoth, 0, {}},
        {"long serial with Length 3 is refused", Hex("01 03 34 00 05"), kBoth, 0, {}},
    };
    return cases;
}

void RunCase(const ParserCase& c, int clientRole) {
    SCOPED_TRACE(std::string(c.name) + (clientRole ? " (control-system link)" : " (server-side link)"));
    auto desc = std::make_unique<ACTIVE_SOCKET_DESC>();
    desc->LocalIPID = kLocalIpid;
    desc->ClientRole = clientRole;
    desc->RxLongLength = 1;  // the eDATA parse clears it
    // A heap copy of exactly the message, so that a read past it is caught.
    Bytes msg = EData(c.packet);
    std::unique_ptr<uint8_t[]> copy(new uint8_t[msg.size()]);
    std::copy(msg.begin(), msg.end(), copy.get());
    LumanetRecorder::calls.clear();
    EXPECT_EQ(c.result, ParseLumanetEDataWith(desc.get(), copy.get(), static_cast<uint32_t>(msg.size()),
                                              LumanetRecorder::Handlers()));
    EXPECT_EQ(c.calls, LumanetRecorder::calls);
}

TEST(LumanetParser, PacketsToHandlerCalls) {
    for (const ParserCase& c : ParserCases()) {
        if (c.role == kBoth || c.role == kServerSide)
            RunCase(c, 0);
        if (c.role == kBoth || c.role == kControlSystem)
            RunCase(c, 1);
    }
}

// The path a leaf came by becomes the transmit path, so that an answer built
// while handling it goes back the same way with the device's IPID outermost.
TEST(LumanetParser, DispatchLeavesTheReceivedPathForTheAnswer) {
    auto desc = std::make_unique<ACTIVE_SOCKET_DESC>();
    desc->LocalIPID = kLocalIpid;
    Bytes msg = EData(Hex("03 0C 38 0A 0B 0C 0D 06 20 07 03 00 04 00"));
    LumanetRecorder::calls.clear();
    ASSERT_EQ(0, ParseLumanetEDataWith(desc.get(), msg.data(), static_cast<uint32_t>(msg.size()),
                                       LumanetRecorder::Handlers()));
    ASSERT_EQ(2, desc->TxHierarchyCount);
    EXPECT_EQ(kLocalIpid, desc->TxHierarchy[0].ID);
    EXPECT_EQ(e_PktComplexJoin, desc->TxHierarchy[0].EncapsulationMethod);
    EXPECT_EQ(0x0A0B0C0D, desc->TxHierarchy[1].ID);
    EXPECT_EQ(e_PktContainer, desc->TxHierarchy[1].EncapsulationMethod);
    EXPECT_EQ(7, desc->TxDestinationID);
    ASSERT_EQ(0, FormulateDigitalMessage(6, 0, desc.get()));
    EXPECT_EQ("21 0C 38 0A 0B 0C 0D 06 20 07 03 00 05 80", ToHex(desc->TxBuffer, desc->NumBytesUsedInTxBuffer));
}

TEST(LumanetParser, MissingPacketOrTooShortMessage) {
    auto desc = std::make_unique<ACTIVE_SOCKET_DESC>();
    EXPECT_EQ(ERR_LUMANET_NO_PACKET, ParseDeviceMessageWith(desc.get(), 10, LumanetRecorder::Handlers()));
    EXPECT_EQ(ERR_LUMANET_NO_PACKET, ParseDeviceMessageWith(nullptr, 10, LumanetRecorder::Handlers()));
    Bytes msg = Hex("05 00 02 00 03");  // handle only: no Length byte
    LumanetRecorder::calls.clear();
    EXPECT_EQ(-1, ParseLumanetEDataWith(desc.get(), msg.data(), 5, LumanetRecorder::Handlers()));
    EXPECT_EQ(-1, ParseLumanetEDataWith(desc.get(), msg.data(), 4, LumanetRecorder::Handlers()));
    EXPECT_TRUE(LumanetRecorder::calls.empty());
}

// Two-byte Lengths (a link that agreed extended lengths): the long serial the
// builder writes is read back whole.
TEST(LumanetParser, TwoByteLengths) {
    auto tx = std::make_unique<ACTIVE_SOCKET_DESC>();
    tx->ExtendedLength = 1;
    tx->MaxExtendedSerialSize = 1024;
    tx->TxDestinationID = 4;
    const std::string text(252, 'q');
    ASSERT_EQ(0, FormulateSerialMessage(300, 2, text.data(), 252, tx.get()));
    auto rx = std::make_unique<ACTIVE_SOCKET_DESC>();
    rx->LocalIPID = kLocalIpid;
    rx->RxLongLength = 1;
    rx->RxPacket = tx->TxBuffer;
    LumanetRecorder::calls.clear();
    ASSERT_EQ(0, ParseDeviceMessageWith(rx.get(), tx->NumBytesUsedInTxBuffer, LumanetRecorder::Handlers()));
    const std::vector<LumanetCall> expected{{"serial", 300, 2, text, "33"}};
    EXPECT_EQ(expected, LumanetRecorder::calls);
    // One byte fewer received than the Length says: nothing is read.
    LumanetRecorder::calls.clear();
    EXPECT_EQ(-1, ParseDeviceMessageWith(rx.get(), tx->NumBytesUsedInTxBuffer - 1, LumanetRecorder::Handlers()));
    EXPECT_TRUE(LumanetRecorder::calls.empty());
}

// The named handlers are the link's own and, for joins, the entries of the
// join layer's hooks table as registered when they are taken.
void SomeDigital(uint32_t, uint32_t, ACTIVE_SOCKET_DESC*) {}
void SomeAnalog(uint32_t, uint32_t, ACTIVE_SOCKET_DESC*) {}
int SomeSerial(uint32_t, const char*, uint32_t, uint32_t, ACTIVE_SOCKET_DESC*) { return 0; }

TEST(LumanetParser, DefaultHandlersAreTheNamedOnes) {
    static const LumanetJoinHandlers kJoins = {SomeDigital, SomeAnalog, SomeSerial};
    Lumanet_SetJoinHandlers(&kJoins);
    const LumanetHandlers h = LumanetNamedHandlers();
    RegisterJoinRecorder();
    EXPECT_EQ(&SomeDigital, h.digital);
    EXPECT_EQ(&SomeAnalog, h.analog);
    EXPECT_EQ(&SomeSerial, h.serial);
    EXPECT_EQ(&ProcessIncomingDigital_2, h.repeatDigital);
    EXPECT_EQ(&ProcessUpdateRequestMessage, h.updateRequest);
    EXPECT_EQ(&ProcessControlAllOff, h.controlAllOff);
    EXPECT_EQ(&ProcessEndOfQueryResponseMessage, h.endOfQueryResponse);
    EXPECT_EQ(&ProcessUnknownMessageMessage, h.unknownMessage);
    EXPECT_EQ(&ProcessEndOfUpdateMessage, h.endOfUpdate);
    EXPECT_EQ(&ProcessSetTimeAndDateMessage, h.setTimeAndDate);
    EXPECT_EQ(&ProcessPYRAEndpointMessage, h.pyraEndpoint);
}

// Joins reach the registered join handlers; with none registered they are
// dropped.
TEST(LumanetParser, JoinsGoThroughTheRegisteredJoinHandlers) {
    ClearRecordedJoins();
    const LumanetHandlers h = LumanetNamedHandlers();
    h.digital(5, 1, nullptr);
    h.analog(7, 300, nullptr);
    EXPECT_EQ(0, h.serial(9, "on", 2, 0, nullptr));
    const std::vector<RecordedJoin> expected{{'d', 5, 1, nullptr}, {'a', 7, 300, nullptr}, {'s', 9, 2, nullptr}};
    EXPECT_EQ(expected, RecordedJoins());

    Lumanet_SetJoinHandlers(nullptr);
    ClearRecordedJoins();
    const LumanetHandlers none = LumanetNamedHandlers();
    EXPECT_EQ(nullptr, none.digital);
    EXPECT_EQ(nullptr, none.analog);
    EXPECT_EQ(nullptr, none.serial);
    // A digital, an analog and a serial join parsed meanwhile go nowhere.
    auto desc = std::make_unique<ACTIVE_SOCKET_DESC>();
    desc->LocalIPID = kLocalIpid;
    for (const Bytes& packet : {Hex("03 0B 20 01 03 00 04 00 01 03 00 05 80"), Hex("01 03 14 05 7F"),
                                Hex("01 07 15 00 04 81") + Text("abc")}) {
        Bytes msg = EData(packet);
        EXPECT_EQ(0, ParseLumanetEData(desc.get(), msg.data(), static_cast<uint32_t>(msg.size())));
    }
    RegisterJoinRecorder();
    EXPECT_TRUE(RecordedJoins().empty());
}

}  // namespace
