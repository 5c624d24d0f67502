// Round trip: random container paths (depth 0-10, plain and complex-join
// levels), kinds, joins and values are built, framed as eDATA, parsed and
// compared with the handler call that comes out.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "LumanetRecorder.h"

namespace {

uint32_t Mask(uint32_t id, uint32_t idSize) { return idSize == 4 ? id : (id & 0xFF); }

TEST(LumanetRoundTrip, RandomPathsKindsAndJoins) {
    std::mt19937 rng(20261214);
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    int parsed = 0, refused = 0;
    for (int iteration = 0; iteration < 3000; ++iteration) {
        auto desc = std::make_unique<ACTIVE_SOCKET_DESC>();
        desc->LocalIPID = static_cast<uint16_t>(pick(0, 0xFFFF));
        desc->ClientRole = static_cast<int>(pick(0, 1));

        // The path, and the size its headers take.
        const uint32_t depth = pick(0, 10);
        std::vector<uint32_t> ids(depth);
        std::vector<int> methods(depth);
        uint32_t headers = 0, idSize = 1;
        for (uint32_t i = 0; i < depth; ++i) {
            ids[i] = pick(0, 0xFFFFFFFF);
            methods[i] = pick(0, 1) ? e_PktComplexJoin : e_PktContainer;
            desc->TxHierarchy[i] = {static_cast<int>(ids[i]), methods[i]};
            headers += idSize + 2;
            idSize = LumanetItemIdSize(methods[i]);
        }
        desc->TxHierarchyCount = static_cast<int>(depth);
        const uint32_t destination = pick(0, 0xFFFFFFFF);
        desc->TxDestinationID = static_cast<int>(destination);

        // The join.
        LumanetCall expected;
        uint32_t packetSize;
        int rc;
        switch (pick(0, 2)) {
        case 0: {
            const uint32_t join = pick(1, 32768), value = pick(0, 1);
            expected = {"digital", join, value, "", ""};
            packetSize = idSize + 4;
            rc = FormulateDigitalMessage(join, value, desc.get());
            break;
        }
        case 1: {
            const uint32_t join = pick(1, 65536), value = pick(0, 0xFFFF);
            expected = {"analog", join, value, "", ""};
            packetSize = idSize + 6;
            rc = FormulateAnalogMessage(join, value, desc.get());
            break;
        }
        default: {
            const uint32_t join = pick(1, 65536), flags = pick(0, 255);
            std::string text(pick(0, 251), '\0');
            for (char& ch : text)
                ch = static_cast<char>(pick(1, 255));  // the handler reads up to the terminator
            expected = {"serial", join, flags, text, ""};
            packetSize = idSize + 5 + static_cast<uint32_t>(text.size());
            rc = FormulateSerialMessage(join, flags, text.data(), static_cast<uint32_t>(text.size()), desc.get());
            break;
        }
        }
        // With 1-byte Lengths a wrapped packet holds at most 257 bytes.
        const uint32_t total = packetSize + headers;
        if (total > (depth ? 257u : 262u)) {
            ASSERT_EQ(ERR_LUMANET_TOO_BIG, rc) << "iteration " << iteration;
            ASSERT_EQ(0, desc->NumBytesUsedInTxBuffer);
            ++refused;
            continue;
        }
        ASSERT_EQ(0, rc) << "iteration " << iteration;
        ASSERT_EQ(total, static_cast<uint32_t>(desc->NumBytesUsedInTxBuffer));

        // The path the receiver reports: the device's IPID outermost, each
        // further ID in the size its container gives it.
        expected.path = std::to_string(desc->LocalIPID);
        for (uint32_t i = 1; i < depth; ++i)
            expected.path += "," + std::to_string(Mask(ids[i], LumanetItemIdSize(methods[i - 1])));
        if (depth)
            expected.path += "," + std::to_string(Mask(destination, idSize));

        uint8_t msg[300];
        const uint16_t handle = static_cast<uint16_t>(pick(0, 0xFFFF));
        const int size = FormatLumanetEData(handle, desc->TxBuffer, total, msg, sizeof msg);
        ASSERT_EQ(static_cast<int>(total + 4), size);
        std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
        std::copy(msg, msg + size, copy.get());

        auto rx = std::make_unique<ACTIVE_SOCKET_DESC>();
        rx->LocalIPID = desc->LocalIPID;
        rx->ClientRole = desc->ClientRole;
        LumanetRecorder::calls.clear();
        ASSERT_EQ(0, ParseLumanetEDataWith(rx.get(), copy.get(), static_cast<uint32_t>(size),
                                           LumanetRecorder::Handlers()))
            << "iteration " << iteration;
        ASSERT_EQ(std::vector<LumanetCall>{expected}, LumanetRecorder::calls) << "iteration " << iteration;

        // The answer path is the path the packet came by.
        ASSERT_EQ(static_cast<int>(depth), rx->TxHierarchyCount);
        for (uint32_t i = 0; i < depth; ++i) {
            ASSERT_EQ(methods[i], rx->TxHierarchy[i].EncapsulationMethod);
        }
        ++parsed;
    }
    // Both outcomes were exercised.
    EXPECT_GT(parsed, 1000);
    EXPECT_GT(refused, 50);
}

}  // namespace
