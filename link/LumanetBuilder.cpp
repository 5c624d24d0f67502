// Lumanet packet builder: one packet at a time in the link's transmit buffer,
// wrapped in the container levels of the link's transmit path.
#include "link/Lumanet.h"

#include <cstdarg>
#include <cstring>

#include "base/Log.h"
#include "link/LnpDesc.h"

namespace {

// A failed build leaves nothing to send.
int Fail(ACTIVE_SOCKET_DESC* desc, int code) {
    desc->NumBytesUsedInTxBuffer = 0;
    return code;
}

// Type byte of a container level; `wide` when its Length field has 2 bytes.
// A level copied from a received 0x41/0x42 container (e_PktUnknownType) holds
// 1-byte IDs like a plain container and is written as one.
uint8_t ContainerTypeByte(int32_t method, bool wide) {
    switch (method) {
    case e_PktContainerLong:
        return PKT_TYPE_LUMANET_CONTAINER_LONG;
    case e_PktComplexJoin:
        return wide ? PKT_TYPE_LUMANET_COMPLEX_JOIN_LONG : PKT_TYPE_LUMANET_COMPLEX_JOIN;
    case e_PktComplexJoinLong:
        return PKT_TYPE_LUMANET_COMPLEX_JOIN_LONG;
    default:
        return wide ? PKT_TYPE_LUMANET_CONTAINER_LONG : PKT_TYPE_LUMANET_CONTAINER;
    }
}

// Writes a digital or analog packet: the ID, then `body` (Length, type, data).
int BuildJoinPacket(ACTIVE_SOCKET_DESC* desc, uint32_t join, uint32_t joinLimit, uint32_t idSize,
                    const uint8_t* body, uint32_t bodySize) {
    if (!desc)
        return -2;
    desc->TxLongLength = 0;
    if (join >= joinLimit)
        return Fail(desc, -1);
    if (uint64_t{idSize} + bodySize > LUMANET_TX_BUFFER_SIZE)
        return Fail(desc, ERR_LUMANET_TOO_BIG);
    const uint32_t n = InsertID(idSize, static_cast<uint32_t>(desc->TxDestinationID), desc->TxBuffer);
    if (n == 0)
        return Fail(desc, ERR_LUMANET_ID_SIZE);
    memcpy(desc->TxBuffer + n, body, bodySize);
    desc->NumBytesUsedInTxBuffer = n + bodySize;
    return 0;
}

// Writes the 4-byte control packet of `subtype` and wraps it.
int BuildControl(ACTIVE_SOCKET_DESC* desc, uint8_t subtype) {
    if (!desc)
        return -2;
    desc->TxLongLength = 0;
    desc->NumBytesUsedInTxBuffer = 4;
    desc->TxBuffer[0] = static_cast<uint8_t>(desc->TxDestinationID);
    desc->TxBuffer[1] = 2;
    desc->TxBuffer[2] = PKT_TYPE_LUMANET_CONTROL;
    desc->TxBuffer[3] = subtype;
    if (desc->TxHierarchyCount != 0) {
        int rc = BuildLumanetContainerFromList(desc);
        if (rc != 0)
            return Fail(desc, rc);
    }
    return 0;
}

uint8_t ToBcd(uint32_t v) { return static_cast<uint8_t>((v / 10) * 16 + (v % 10)); }

// Steps shared by the three formulate operations; only the digital one logs
// (name set).
template <typename Build>
int Formulate(const char* name, uint32_t join, ACTIVE_SOCKET_DESC* desc, Build build) {
    if (!desc)
        return -2;
    if (join == 0) {
        if (name)
            LnpLogError("%s: Exit FAILURE (ERR_INVALID_JOIN_NUMBER)\r", name);
        return Fail(desc, ERR_INVALID_JOIN_NUMBER);
    }
    int rc = build(join - 1, GetTxIdSize(desc));
    if (rc != 0) {
        if (name)
            LnpLogError("%s-1: Exit FAILURE (%d)\r\n", name, rc);
        return Fail(desc, rc);
    }
    if (desc->TxHierarchyCount != 0) {
        rc = BuildLumanetContainerFromList(desc);
        if (rc != 0) {
            if (name)
                LnpLogError("%s-2: Exit FAILURE (%d)\r\n", name, rc);
            return Fail(desc, rc);
        }
    }
    return 0;
}

}  // namespace

int SetupEncapsulationList(ACTIVE_SOCKET_DESC* desc, uint32_t levels, uint32_t destinationId, ...) {
    if (!desc) {
        LnpLogError("SetupEncapsulationList- Socket Not Active\r");
        return 0;
    }
    if (levels > LUMANET_MAX_LEVELS) {
        LnpLogError("SetupEncapsulationList- Levels (%u) exceeds Max allowed (%u)\r\n", levels,
                    static_cast<unsigned>(LUMANET_MAX_LEVELS));
        desc->TxHierarchyCount = 0;
        return 0;
    }
    desc->TxHierarchyCount = levels;
    desc->TxDestinationID = destinationId;
    va_list ap;
    va_start(ap, destinationId);
    for (uint32_t i = 0; i < levels; ++i) {
        desc->TxHierarchy[i].ID = va_arg(ap, unsigned int);
        desc->TxHierarchy[i].EncapsulationMethod = e_PktContainer;
    }
    va_end(ap);
    return static_cast<int>(levels);
}

uint32_t InsertID(uint32_t idSize, uint32_t id, uint8_t* dest) {
    if (idSize == 1) {
        dest[0] = static_cast<uint8_t>(id);
        return 1;
    }
    if (idSize == 4) {
        dest[0] = static_cast<uint8_t>(id >> 24);
        dest[1] = static_cast<uint8_t>(id >> 16);
        dest[2] = static_cast<uint8_t>(id >> 8);
        dest[3] = static_cast<uint8_t>(id);
        return 4;
    }
    return 0;
}

uint32_t GetTxIdSize(ACTIVE_SOCKET_DESC* desc) {
    uint32_t count = static_cast<uint32_t>(desc->TxHierarchyCount);
    if (count == 0 || count > LUMANET_MAX_LEVELS)
        return 1;
    return LumanetItemIdSize(desc->TxHierarchy[count - 1].EncapsulationMethod);
}

int BuildLumanetLongDigital_00h(uint32_t join, uint32_t value, uint32_t idSize, ACTIVE_SOCKET_DESC* desc) {
    const uint8_t body[4] = {3, PKT_TYPE_LUMANET_DIGITAL, static_cast<uint8_t>(join),
                             static_cast<uint8_t>(((join >> 8) & 0x7F) | (value == 0 ? 0x80 : 0))};
    return BuildJoinPacket(desc, join, 32768, idSize, body, sizeof body);
}

int BuildLumanetLongAnalog_14h(uint32_t join, uint32_t value, uint32_t idSize, ACTIVE_SOCKET_DESC* desc) {
    const uint8_t body[6] = {5,
                             PKT_TYPE_LUMANET_ANALOG,
                             static_cast<uint8_t>(join >> 8),
                             static_cast<uint8_t>(join),
                             static_cast<uint8_t>(value >> 8),
                             static_cast<uint8_t>(value)};
    return BuildJoinPacket(desc, join, 65536, idSize, body, sizeof body);
}

int BuildLumanetSerial_15h_or_34h(uint32_t join, uint32_t flags, const char* text, uint32_t textLength,
                                  uint32_t idSize, ACTIVE_SOCKET_DESC* desc) {
    if (!desc)
        return -2;
    if (textLength > 0 && !text)
        return Fail(desc, -2);
    if (join >= 65536)
        return Fail(desc, -1);
    const uint64_t body = uint64_t{textLength} + 4;  // type, join, flags, text
    bool longForm;
    uint64_t size;
    if (body < 256) {
        longForm = false;
        size = uint64_t{textLength} + idSize + 5;
    } else if (desc->ExtendedLength && desc->MaxExtendedSerialSize >= 0 &&
               static_cast<uint64_t>(desc->MaxExtendedSerialSize) >= body) {
        longForm = true;
        size = uint64_t{textLength} + idSize + 6;
    } else {
        return Fail(desc, ERR_LUMANET_SERIAL_TOO_LONG);
    }
    if (size >= LUMANET_TX_BUFFER_SIZE + 1)
        return Fail(desc, ERR_LUMANET_TOO_BIG);
    uint32_t n = InsertID(idSize, static_cast<uint32_t>(desc->TxDestinationID), desc->TxBuffer);
    if (n == 0)
        return Fail(desc, ERR_LUMANET_ID_SIZE);
    uint8_t* p = desc->TxBuffer + n;
    if (longForm) {
        *p++ = static_cast<uint8_t>(body >> 8);
        *p++ = static_cast<uint8_t>(body);
        *p++ = PKT_TYPE_LUMANET_SERIAL_LONG;
    } else {
        *p++ = static_cast<uint8_t>(body);
        *p++ = PKT_TYPE_LUMANET_SERIAL;
    }
    *p++ = static_cast<uint8_t>(join >> 8);
    *p++ = static_cast<uint8_t>(join);
    *p++ = static_cast<uint8_t>(flags);
    if (textLength > 0)
        memcpy(p, text, textLength);
    desc->TxLongLength = longForm ? 1 : 0;
    desc->NumBytesUsedInTxBuffer = static_cast<uint32_t>(size);
    return 0;
}

int FormulateDigitalMessage(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc) {
    return Formulate("FormulateDigitalMessage", join, desc, [&](uint32_t j, uint32_t idSize) {
        return BuildLumanetLongDigital_00h(j, value, idSize, desc);
    });
}

int FormulateAnalogMessage(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc) {
    return Formulate(nullptr, join, desc, [&](uint32_t j, uint32_t idSize) {
        return BuildLumanetLongAnalog_14h(j, value, idSize, desc);
    });
}

int FormulateSerialMessage(uint32_t join, uint32_t flags, const char* text, uint32_t textLength,
                           ACTIVE_SOCKET_DESC* desc) {
    return Formulate(nullptr, join, desc, [&](uint32_t j, uint32_t idSize) {
        return BuildLumanetSerial_15h_or_34h(j, flags, text, textLength, idSize, desc);
    });
}

int BuildLumanetAllClear_03h(ACTIVE_SOCKET_DESC* desc) { return BuildControl(desc, LUMANET_CONTROL_ALL_CLEAR); }

int BuildLumanetAllClearWithEnd_03h(ACTIVE_SOCKET_DESC* desc) {
    return BuildControl(desc, LUMANET_CONTROL_ALL_CLEAR_WITH_END);
}

int BuildLumanetEndOfUpdate_03h(ACTIVE_SOCKET_DESC* desc) {
    return BuildControl(desc, LUMANET_CONTROL_END_OF_UPDATE);
}

int BuildLumanetEndOfQuery_03h(ACTIVE_SOCKET_DESC* desc) { return BuildControl(desc, LUMANET_CONTROL_END_OF_QUERY); }

int BuildLumanetUpdateClock_08h(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                                ACTIVE_SOCKET_DESC* desc) {
    if (!desc)
        return -2;
    desc->TxLongLength = 0;
    desc->NumBytesUsedInTxBuffer = 10;
    const uint8_t bytes[10] = {static_cast<uint8_t>(desc->TxDestinationID),
                               8,
                               PKT_TYPE_LUMANET_CLOCK,
                               LUMANET_SUBTYPE_0E,
                               ToBcd(a),
                               ToBcd(b),
                               ToBcd(c),
                               ToBcd(d),
                               ToBcd(e),
                               ToBcd(f)};
    memcpy(desc->TxBuffer, bytes, sizeof bytes);
    if (desc->TxHierarchyCount != 0) {
        int rc = BuildLumanetContainerFromList(desc);
        if (rc != 0)
            return Fail(desc, rc);
    }
    return 0;
}

int BuildLumanetContainerFromList(ACTIVE_SOCKET_DESC* desc) {
    if (!desc)
        return -2;
    const uint32_t levels = static_cast<uint32_t>(desc->TxHierarchyCount);
    const uint32_t used = static_cast<uint32_t>(desc->NumBytesUsedInTxBuffer);
    if (levels > LUMANET_MAX_LEVELS || used > LUMANET_TX_BUFFER_SIZE)
        return ERR_LUMANET_TOO_BIG;
    const uint32_t width = desc->TxLongLength ? 2 : 1;

    // Header size of each level: its ID (1 byte for the outermost, else the
    // size its parent gives its items), its Length field and its type byte.
    uint32_t idSize[LUMANET_MAX_LEVELS];
    uint32_t headers = 0;
    for (uint32_t i = 0; i < levels; ++i) {
        idSize[i] = i == 0 ? 1 : LumanetItemIdSize(desc->TxHierarchy[i - 1].EncapsulationMethod);
        headers += idSize[i] + width + 1;
    }
    // Checked before anything moves: a refused wrap leaves the packet as it was.
    // Besides the buffer, the outermost level's Length (everything but its ID
    // and Length field) must fit its field: 1-byte Lengths allow 257 bytes.
    const uint32_t total = used + headers;
    const uint32_t maxLength = width == 2 ? 0xFFFF : 0xFF;
    if (total > LUMANET_TX_BUFFER_SIZE || (levels > 0 && total - 1 - width > maxLength))
        return ERR_LUMANET_TOO_BIG;

    memmove(desc->TxBuffer + headers, desc->TxBuffer, used);  // regions overlap
    uint32_t pos = 0;
    for (uint32_t i = 0; i < levels; ++i) {
        pos += InsertID(idSize[i], desc->TxHierarchy[i].ID, desc->TxBuffer + pos);
        const uint32_t length = total - pos - width;  // type byte and everything inside
        if (width == 2)
            desc->TxBuffer[pos++] = static_cast<uint8_t>(length >> 8);
        desc->TxBuffer[pos++] = static_cast<uint8_t>(length);
        desc->TxBuffer[pos++] = ContainerTypeByte(desc->TxHierarchy[i].EncapsulationMethod, width == 2);
    }
    desc->NumBytesUsedInTxBuffer = total;
    return 0;
}

void CopyRxHierarchyToTxHierarchy(ACTIVE_SOCKET_DESC* desc) {
    if (!desc)
        return;
    uint32_t count = static_cast<uint32_t>(desc->RxHierarchyCount);
    if (count > LUMANET_MAX_LEVELS)
        count = LUMANET_MAX_LEVELS;
    desc->TxHierarchyCount = count;
    for (uint32_t i = 0; i < count; ++i) {
        desc->TxHierarchy[i].ID = desc->RxHierarchy[i].ID;
        desc->TxHierarchy[i].EncapsulationMethod = desc->RxHierarchy[i].EncapsulationMethod;
    }
    desc->TxDestinationID = desc->RxInnermostID;
}

int FormatLumanetEData(uint16_t handle, const uint8_t* packet, uint32_t packetSize, uint8_t* out,
                       uint32_t outSize) {
    if (!packet || !out || packetSize < 2 || packetSize > 0xFFFE || packetSize + 4 > outSize)
        return -1;
    const uint32_t length = packetSize + 1;  // handle (2) + packet without its ID
    out[0] = 0x05;
    out[1] = static_cast<uint8_t>(length >> 8);
    out[2] = static_cast<uint8_t>(length);
    out[3] = static_cast<uint8_t>(handle >> 8);
    out[4] = static_cast<uint8_t>(handle);
    memcpy(out + 5, packet + 1, packetSize - 1);
    return static_cast<int>(packetSize + 4);
}
