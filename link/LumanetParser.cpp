// Lumanet packet parser: walks one received packet, decodes each leaf into the
// receive side of the link descriptor and dispatches it before the next.
//
// Every read is bounded: the outermost packet by the bytes received, every
// packet by the end of the container it lies in. A packet whose Length runs
// past either end ends the walk (-1); leaves before it stay dispatched.
#include <cstring>

#include "base/Log.h"
#include "link/LnpDesc.h"
#include "link/Lumanet.h"

namespace {

// The walk over one message. Its position lives here rather than only in the
// descriptor, so that a handler touching the descriptor cannot derail it.
struct Walk {
    ACTIVE_SOCKET_DESC* desc;
    const uint8_t* pkt;    // RxPacket
    uint32_t width;        // Length field width: 1, or 2 with RxLongLength
    uint32_t parseLength;  // size of the outermost packet
    uint32_t offset;       // just behind the leaf parsed last
};

const uint8_t* RxBytes(const ACTIVE_SOCKET_DESC* desc) { return reinterpret_cast<const uint8_t*>(desc->RxPacket); }

uint32_t ReadLength(const uint8_t* p, uint32_t width) { return width == 2 ? (uint32_t{p[0]} << 8) | p[1] : p[0]; }

uint32_t ReadId(const uint8_t* p, uint32_t idSize) {
    return idSize == 4 ? (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3] : p[0];
}

bool IsContainerType(uint8_t type) {
    switch (type) {
    case PKT_TYPE_LUMANET_CONTAINER:
    case PKT_TYPE_LUMANET_CONTAINER_LONG:
    case PKT_TYPE_LUMANET_COMPLEX_JOIN:
    case PKT_TYPE_LUMANET_COMPLEX_JOIN_LONG:
    case PKT_TYPE_LUMANET_OTHER_CONTAINER_41:
    case PKT_TYPE_LUMANET_OTHER_CONTAINER_42:
        return true;
    default:
        return false;
    }
}

LumanetPktType ContainerMethod(uint8_t type) {
    switch (type) {
    case PKT_TYPE_LUMANET_CONTAINER:
        return e_PktContainer;
    case PKT_TYPE_LUMANET_CONTAINER_LONG:
        return e_PktContainerLong;
    case PKT_TYPE_LUMANET_COMPLEX_JOIN:
        return e_PktComplexJoin;
    case PKT_TYPE_LUMANET_COMPLEX_JOIN_LONG:
        return e_PktComplexJoinLong;
    default:
        return e_PktUnknownType;
    }
}

void StorePair(ACTIVE_SOCKET_DESC* desc, uint32_t i, uint32_t join, uint32_t value) {
    const JoinPair pair{join, value};
    memcpy(desc->RxJoinArea + i * sizeof(JoinPair), &pair, sizeof pair);
}

// Copies a leaf's data bytes into the join area; -2 when they do not fit.
int StoreData(ACTIVE_SOCKET_DESC* desc, const uint8_t* data, uint32_t length) {
    if (length > LUMANET_RX_JOIN_AREA_SIZE) {
        desc->RxJoinCount = 0;
        return -2;
    }
    memcpy(desc->RxJoinArea, data, length);
    desc->RxJoinCount = length;
    return 0;
}

// Copies a serial text with a terminating zero; a refused text makes the leaf
// one that is not dispatched.
int StoreText(ACTIVE_SOCKET_DESC* desc, const uint8_t* text, uint32_t length) {
    if (length > LUMANET_RX_JOIN_AREA_SIZE - 1) {
        desc->RxJoinCount = 0;
        desc->RxPktType = e_PktSerialIgnored;
        return -2;
    }
    memcpy(desc->RxJoinArea, text, length);
    desc->RxJoinArea[length] = 0;
    desc->RxJoinCount = length;
    return 0;
}

// Digital pairs: join low byte, then join bits 8-14 with bit 7 set on release.
int DecodeDigitalPairs(ACTIVE_SOCKET_DESC* desc, const uint8_t* data, uint32_t length) {
    if (length % 2 != 0) {
        desc->RxJoinCount = 0;
        return -1;
    }
    const uint32_t pairs = length / 2;
    if (JoinPairAllocation(desc, pairs) != 0)
        return -2;
    for (uint32_t i = 0; i < pairs; ++i) {
        const uint8_t lo = data[2 * i];
        const uint8_t hi = data[2 * i + 1];
        StorePair(desc, i, lo + (uint32_t{hi & 0x7Fu} << 8), (hi & 0x80) ? 0 : 1);
    }
    return 0;
}

int DecodeAnalog(ACTIVE_SOCKET_DESC* desc, uint8_t type, const uint8_t* data, uint32_t length) {
    if (length == 2 || length == 3) {  // one join byte (1-based), an 8- or 16-bit value
        if (JoinPairAllocation(desc, 1) != 0)
            return -2;
        const uint32_t join = (uint32_t{data[0]} - 1) & 0xFFFF;
        const uint32_t value = length == 2 ? data[1] : (uint32_t{data[1]} << 8) | data[2];
        StorePair(desc, 0, join, value);
        return 0;
    }
    if (length < 4 || length % 4 != 0) {  // includes a lone join byte without value
        desc->RxJoinCount = 0;
        return -1;
    }
    const uint32_t groups = length / 4;
    if (JoinPairAllocation(desc, groups) != 0)
        return -2;
    for (uint32_t i = 0; i < groups; ++i) {
        const uint8_t* g = data + 4 * i;
        uint32_t join = (uint32_t{g[0]} << 8) | g[1];
        if (type == PKT_TYPE_LUMANET_ANALOG_OLD)
            join -= 1;
        StorePair(desc, i, join, (uint32_t{g[2]} << 8) | g[3]);
    }
    return 0;
}

int DecodeControl(ACTIVE_SOCKET_DESC* desc, uint8_t subtype) {
    desc->RxControlSubtype = subtype;
    switch (subtype) {
    case LUMANET_CONTROL_ALL_CLEAR:
        desc->RxPktType = desc->ClientRole ? e_PktClearAll : e_PktUpdateRequest;
        return 0;
    case LUMANET_CONTROL_UPDATE_REQUEST:
        desc->RxPktType = e_PktUpdateRequest;
        return 0;
    case LUMANET_CONTROL_END_OF_UPDATE:
        desc->RxPktType = e_PktEndOfUpdate;
        return 0;
    case LUMANET_CONTROL_END_OF_QUERY_RESPONSE:
        desc->RxPktType = e_PktEndOfQueryResponse;
        return 0;
    case LUMANET_CONTROL_UPDATE_REQUEST_WITH_END:
        desc->RxPktType = e_PktUpdateRequestWithEnd;
        return 0;
    default:
        desc->RxPktType = e_PktUnknownControl;
        LnpLogError("Unknown subtype for PKT_TYPE_LUMANET_CONTROL (0x%02X)\r\n", subtype);
        return ERR_LUMANET_UNKNOWN_CONTROL;
    }
}

// Enters the container at *pos: records {ID, method} on the receive path and
// moves *pos to its first item. The caller has checked that its ID, Length and
// type byte lie within the received bytes.
int HandleEncapsulatedItem(ACTIVE_SOCKET_DESC* desc, const uint8_t* pkt, uint8_t type, uint32_t* pos) {
    const uint32_t count = static_cast<uint32_t>(desc->RxHierarchyCount);
    if (count >= LUMANET_MAX_LEVELS)
        return ERR_LUMANET_TOO_DEEP;
    const uint32_t idSize = GetRxIdSize(desc);
    if (idSize != 1 && idSize != 4)
        return ERR_LUMANET_ID_SIZE;
    const uint32_t width = desc->RxLongLength ? 2 : 1;
    desc->RxHierarchy[count].ID = ReadId(pkt + *pos, idSize);
    desc->RxHierarchy[count].EncapsulationMethod = ContainerMethod(type);
    desc->RxHierarchyCount = count + 1;
    *pos += idSize + width + 1;
    return 0;
}

// Finds the first leaf behind walk.offset, rebuilding the container path from
// the outermost packet, and decodes it. 1 when a leaf was decoded, 0 when
// none is left, or a negative error of the walk.
int ParseDeviceMessageAndHandleNesting(Walk& walk) {
    ACTIVE_SOCKET_DESC* desc = walk.desc;
    desc->RxHierarchyCount = 0;
    if (walk.offset >= walk.parseLength)
        return 0;
    uint32_t p = 0;
    uint32_t end = walk.parseLength;  // end of the container being looked into
    uint32_t idSize = 1;
    for (;;) {
        // Items tile their container and containers are entered only while
        // they reach behind the offset, so an item always starts before `end`.
        if (end - p < idSize + walk.width) {
            LnpLogError("Lumanet packet truncated at %u (container ends at %u)\r\n", p, end);
            return -1;
        }
        const uint32_t length = ReadLength(walk.pkt + p + idSize, walk.width);
        const uint32_t itemEnd = p + idSize + walk.width + length;
        if (itemEnd > end) {
            LnpLogError("Lumanet packet at %u: Length %u runs past its container (%u)\r\n", p, length, end);
            return -1;
        }
        if (itemEnd <= walk.offset) {  // parsed before
            p = itemEnd;
            continue;
        }
        // A Length of 1 carries a digital join byte and no type byte; a
        // Length of 0 carries nothing at all.
        const uint8_t type = length >= 2 ? walk.pkt[p + idSize + walk.width] : 0;
        if (length >= 2 && IsContainerType(type)) {
            int rc = HandleEncapsulatedItem(desc, walk.pkt, type, &p);
            if (rc != 0)
                return rc;
            end = itemEnd;
            idSize = GetRxIdSize(desc);
            continue;
        }
        if (p < walk.offset) {  // a leaf cannot straddle the end of another
            LnpLogError("Lumanet packet at %u overlaps the packet before\r\n", p);
            return -1;
        }
        // The decode's own result does not end the walk: the leaf is
        // dispatched by the kind the decode set.
        CoreParseLumanetPacket(desc, p, idSize, itemEnd);
        walk.offset = itemEnd;
        desc->RxParseOffset = itemEnd;
        return 1;
    }
}

uint32_t FromBcd(uint8_t b) {
    const uint32_t hi = b >> 4, lo = b & 0x0F;
    if (hi > 9)
        return 0;
    if (lo > 9)
        return hi;
    return hi * 10 + lo;
}

// The joins of a digital, analog or repeat-digital leaf, in order. A repeat
// digital goes on as a digital only when the repeat filter answers 0.
void DispatchPairs(ACTIVE_SOCKET_DESC* desc, const LumanetHandlers& h, uint32_t count) {
    const int kind = desc->RxPktType;
    if (kind == e_PktDigital)
        LnpLog("Rx:e_PktDigital\r");
    else if (kind == e_PktAnalog)
        LnpLog("Rx:e_PktAnalog\r");
    if (count > LUMANET_RX_JOIN_CAPACITY)
        count = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const JoinPair pair = LumanetRxJoinPair(desc, i);
        const uint32_t join = pair.join + 1;
        if (kind == e_PktAnalog) {
            if (h.analog)
                h.analog(join, pair.value, desc);
            continue;
        }
        if (kind == e_PktRepeatDigital && h.repeatDigital && h.repeatDigital(desc, join, pair.value) != 0)
            continue;
        if (h.digital)
            h.digital(join, pair.value, desc);
    }
}

}  // namespace

uint32_t GetRxIdSize(ACTIVE_SOCKET_DESC* desc) {
    const uint32_t count = static_cast<uint32_t>(desc->RxHierarchyCount);
    if (count == 0 || count > LUMANET_MAX_LEVELS)
        return 1;
    return LumanetItemIdSize(desc->RxHierarchy[count - 1].EncapsulationMethod);
}

int JoinPairAllocation(ACTIVE_SOCKET_DESC* desc, uint32_t count) {
    if (count >= static_cast<uint32_t>(desc->RxJoinCapacity) || count >= LUMANET_RX_JOIN_CAPACITY) {
        desc->RxJoinCount = 0;
        return -2;
    }
    desc->RxJoinCount = count;
    return 0;
}

JoinPair LumanetRxJoinPair(const ACTIVE_SOCKET_DESC* desc, uint32_t i) {
    JoinPair pair{0, 0};
    if (i < LUMANET_RX_JOIN_CAPACITY)
        memcpy(&pair, desc->RxJoinArea + i * sizeof(JoinPair), sizeof pair);
    return pair;
}

int CoreParseLumanetPacket(ACTIVE_SOCKET_DESC* desc, uint32_t pos, uint32_t idSize, uint32_t limit) {
    if (!desc || !desc->RxPacket)
        return ERR_LUMANET_NO_PACKET;
    if (idSize != 1 && idSize != 4)
        return -1;
    const uint32_t width = desc->RxLongLength ? 2 : 1;
    desc->RxPktType = e_PktUnknownType;
    if (limit < pos || limit - pos < idSize + width)
        return -1;
    const uint8_t* pkt = RxBytes(desc) + pos;
    const uint32_t id = ReadId(pkt, idSize);
    const uint32_t length = ReadLength(pkt + idSize, width);
    if (length > limit - pos - idSize - width)
        return -1;
    desc->RxInnermostID = id;
    desc->OriginalType = 0;
    if (length == 0)
        return -1;
    desc->RxJoinCapacity = LUMANET_RX_JOIN_CAPACITY;
    const uint8_t* body = pkt + idSize + width;
    if (length == 1) {  // a single digital join, no type byte
        LnpLog("CoreParse RxInnermostID=%u  OriginalType=0x%02X  RxHierarchyCount=%u\r\n", id, 0u,
               static_cast<unsigned>(desc->RxHierarchyCount));
        desc->RxPktType = e_PktDigital;
        JoinPairAllocation(desc, 1);
        StorePair(desc, 0, body[0] & 0x7Fu, (body[0] & 0x80) ? 0 : 1);
        return 0;
    }
    const uint8_t type = body[0];
    const uint8_t* data = body + 1;
    const uint32_t dataLength = length - 1;
    desc->OriginalType = type;
    LnpLog("CoreParse RxInnermostID=%u  OriginalType=0x%02X  RxHierarchyCount=%u\r\n", id, type,
           static_cast<unsigned>(desc->RxHierarchyCount));

    switch (type) {
    case PKT_TYPE_LUMANET_DIGITAL:
    case PKT_TYPE_LUMANET_REPEAT_DIGITAL:
        desc->RxPktType = type == PKT_TYPE_LUMANET_DIGITAL ? e_PktDigital : e_PktRepeatDigital;
        return DecodeDigitalPairs(desc, data, dataLength);
    case PKT_TYPE_LUMANET_ANALOG_OLD:
    case PKT_TYPE_LUMANET_ANALOG:
        desc->RxPktType = e_PktAnalog;
        return DecodeAnalog(desc, type, data, dataLength);
    case PKT_TYPE_LUMANET_CONTROL:
        return DecodeControl(desc, data[0]);
    case PKT_TYPE_LUMANET_CLOCK:
        desc->RxPktType = e_pktCalendarScheduler;
        return StoreData(desc, data, dataLength);
    case PKT_TYPE_LUMANET_PYRA_CONTROL:
        desc->RxPktType = e_pktPYRAControl;
        return StoreData(desc, data, dataLength);
    case PKT_TYPE_LUMANET_SERIAL_OLD:
        desc->RxSerialJoin = data[0] & 0x7F;
        desc->RxPktType = (data[0] & 0x80) ? e_PktSerialIgnored : e_PktSerial;
        desc->RxSerialFlags = 3;
        return StoreText(desc, data + 1, dataLength - 1);
    case PKT_TYPE_LUMANET_SERIAL:
    case PKT_TYPE_LUMANET_SERIAL_LONG:
        if (dataLength < 3) {  // no room for join and flags: refused
            desc->RxJoinCount = 0;
            desc->RxPktType = e_PktSerialIgnored;
            return -2;
        }
        desc->RxSerialJoin = (uint32_t{data[0]} << 8) | data[1];
        desc->RxSerialFlags = data[2];
        desc->RxPktType = type == PKT_TYPE_LUMANET_SERIAL ? e_PktSerial : e_PktSerialLong;
        return StoreText(desc, data + 3, dataLength - 3);
    case PKT_TYPE_LUMANET_CONTAINER:
    case PKT_TYPE_LUMANET_CONTAINER_LONG:
    case PKT_TYPE_LUMANET_COMPLEX_JOIN:
    case PKT_TYPE_LUMANET_COMPLEX_JOIN_LONG:  // only when handed a container directly
        desc->RxPktType = ContainerMethod(type);
        return StoreData(desc, data, dataLength);
    default:
        return ERR_LUMANET_UNKNOWN_TYPE;
    }
}

void DispatchLumanetPacket(ACTIVE_SOCKET_DESC* desc, const LumanetHandlers& h) {
    if (!desc)
        return;
    // The outermost ID gives way to the device's IPID on this link.
    if (desc->RxHierarchyCount > 0)
        desc->RxHierarchy[0].ID = desc->LocalIPID;
    else
        desc->RxInnermostID = desc->LocalIPID;
    CopyRxHierarchyToTxHierarchy(desc);

    uint32_t count = static_cast<uint32_t>(desc->RxJoinCount);
    const uint8_t* area = desc->RxJoinArea;
    switch (desc->RxPktType) {
    case e_PktDigital:
    case e_PktAnalog:
    case e_PktRepeatDigital:
        DispatchPairs(desc, h, count);
        break;
    case e_PktSerial:
    case e_PktSerialLong:
        LnpLog("Rx:e_PktSerial|e_PktSerialLong\r");
        if (count < LUMANET_RX_JOIN_AREA_SIZE && h.serial)
            h.serial(static_cast<uint32_t>(desc->RxSerialJoin) + 1, reinterpret_cast<const char*>(area), count,
                     static_cast<uint32_t>(desc->RxSerialFlags), desc);
        break;
    case e_PktUpdateRequest:
        if (h.updateRequest)
            h.updateRequest(desc, 0);
        break;
    case e_PktUpdateRequestWithEnd:
        LnpLog("Rx:e_PktUpdateRequestWithEnd\r");
        if (h.updateRequest)
            h.updateRequest(desc, 1);
        break;
    case e_PktEndOfQueryResponse:
        LnpLog("e_PktEndOfQueryResponse\r");
        if (h.endOfQueryResponse)
            h.endOfQueryResponse(desc);
        break;
    case e_PktClearAll:
        LnpLog("e_PktClearAll\r");
        if (desc->ClientRole && h.controlAllOff)
            h.controlAllOff(desc);
        break;
    case e_PktEndOfUpdate:
        LnpLog("e_PktEndOfUpdate\r");
        if (h.endOfUpdate)
            h.endOfUpdate();
        break;
    case e_pktCalendarScheduler:
        LnpLog("e_pktCalendarScheduler\r");
        if (count == 0 || area[0] != LUMANET_SUBTYPE_0E) {
            LnpLogError("Unknown Calendar Message Subtype (0x%02X)\r\n", count ? area[0] : 0u);
        } else if (count < 7) {  // subtype and six values; never filled from older bytes
            LnpLogError("Calendar Message too short (%u bytes)\r\n", count);
        } else if (h.setTimeAndDate) {
            h.setTimeAndDate(desc, FromBcd(area[1]), FromBcd(area[2]), FromBcd(area[3]), FromBcd(area[4]),
                             FromBcd(area[5]), FromBcd(area[6]));
        }
        break;
    case e_pktPYRAControl:
        LnpLog("e_pktPYRAControl\r");
        if (count == 0 || area[0] != LUMANET_SUBTYPE_0E) {
            LnpLogError("Unknown PYRA Control Message Subtype (0x%02X)\r\n", count ? area[0] : 0u);
        } else if (count < 3) {  // subtype and the 16-bit number
            LnpLogError("PYRA Control Message too short (%u bytes)\r\n", count);
        } else {
            const uint32_t number = area[1] + (uint32_t{area[2]} << 8);
            // The low bytes of the 16-bit characters, at most 36 of them.
            char text[LUMANET_PYRA_TEXT_MAX + 1];
            uint32_t chars = 0;
            for (uint32_t i = 3; i < count && chars < LUMANET_PYRA_TEXT_MAX; i += 2)
                text[chars++] = static_cast<char>(area[i]);
            text[chars] = 0;
            if (h.pyraEndpoint)
                h.pyraEndpoint(number, text, chars, desc);
        }
        break;
    case e_PktSerialIgnored:
        break;
    default:
        LnpLog("\r\nRx:e_PktUnknownType\r");
        if (h.unknownMessage)
            h.unknownMessage(desc);
        break;
    }
}

int ParseDeviceMessageWith(ACTIVE_SOCKET_DESC* desc, uint32_t received, const LumanetHandlers& handlers) {
    if (!desc || !desc->RxPacket)
        return ERR_LUMANET_NO_PACKET;
    Walk walk{desc, RxBytes(desc), desc->RxLongLength ? 2u : 1u, 0, 0};
    desc->RxParseOffset = 0;
    desc->RxParseLength = 0;
    desc->RxHierarchyCount = 0;
    desc->RxJoinCount = 0;
    memset(desc->RxJoinArea, 0, sizeof desc->RxJoinArea);
    if (received < 1 + walk.width) {
        LnpLogError("Lumanet packet too short (%u bytes)\r\n", received);
        return -1;
    }
    walk.parseLength = ReadLength(walk.pkt + 1, walk.width) + 1 + walk.width;
    if (walk.parseLength > received) {
        LnpLogError("Lumanet packet Length (%u) runs past the received bytes (%u)\r\n", walk.parseLength,
                    received);
        return -1;
    }
    desc->RxParseLength = walk.parseLength;

    for (bool first = true;; first = false) {
        // As the sender frames it: a lone byte behind the last leaf is not a packet.
        if (!first && walk.offset + 1 >= walk.parseLength)
            break;
        const int rc = ParseDeviceMessageAndHandleNesting(walk);
        if (rc < 0)
            return rc;
        if (rc == 0)  // no leaf left: nothing to dispatch
            break;
        DispatchLumanetPacket(desc, handlers);
    }
    return 0;
}

int ParseLumanetEDataWith(ACTIVE_SOCKET_DESC* desc, uint8_t* message, uint32_t size,
                          const LumanetHandlers& handlers) {
    if (!desc)
        return ERR_LUMANET_NO_PACKET;
    if (!message || size < 5)
        return -1;
    desc->RxLongLength = 0;
    desc->RxPacket = message + 4;
    return ParseDeviceMessageWith(desc, size - 4, handlers);
}
