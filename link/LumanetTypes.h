// Lumanet packet format: wire types, the kinds a received packet decodes into,
// the join record and the codec's limits and error codes. Nothing here needs
// the link descriptor, so the descriptor's own header can include it.
#pragma once
#include <cstdint>

// Wire type bytes.
enum : uint8_t {
    PKT_TYPE_LUMANET_DIGITAL = 0x00,
    PKT_TYPE_LUMANET_ANALOG_OLD = 0x01,       // 4-byte groups with 1-based joins
    PKT_TYPE_LUMANET_CONTROL = 0x03,
    PKT_TYPE_LUMANET_CLOCK = 0x08,
    PKT_TYPE_LUMANET_SERIAL_OLD = 0x12,       // one join byte, then text
    PKT_TYPE_LUMANET_ANALOG = 0x14,
    PKT_TYPE_LUMANET_SERIAL = 0x15,
    PKT_TYPE_LUMANET_PYRA_CONTROL = 0x1C,
    PKT_TYPE_LUMANET_CONTAINER = 0x20,
    PKT_TYPE_LUMANET_REPEAT_DIGITAL = 0x27,
    PKT_TYPE_LUMANET_SERIAL_LONG = 0x34,
    PKT_TYPE_LUMANET_CONTAINER_LONG = 0x35,
    PKT_TYPE_LUMANET_COMPLEX_JOIN = 0x38,
    PKT_TYPE_LUMANET_COMPLEX_JOIN_LONG = 0x39,
    PKT_TYPE_LUMANET_OTHER_CONTAINER_41 = 0x41,  // entered by the receive walk only
    PKT_TYPE_LUMANET_OTHER_CONTAINER_42 = 0x42,
};

// Subtypes of PKT_TYPE_LUMANET_CONTROL.
enum : uint8_t {
    LUMANET_CONTROL_ALL_CLEAR = 0x00,
    LUMANET_CONTROL_UPDATE_REQUEST = 0x04,
    LUMANET_CONTROL_END_OF_UPDATE = 0x16,
    LUMANET_CONTROL_END_OF_QUERY = 0x1C,
    LUMANET_CONTROL_END_OF_QUERY_RESPONSE = 0x1D,
    LUMANET_CONTROL_UPDATE_REQUEST_WITH_END = 0x1E,
    LUMANET_CONTROL_ALL_CLEAR_WITH_END = 0x1F,
};

// Subtype of the clock and device-cloud control packets.
enum : uint8_t { LUMANET_SUBTYPE_0E = 0x0E };

// What a received packet is; the container methods of a transmit or receive
// path are values of the same set.
enum LumanetPktType : int32_t {
    e_PktDigital = 0,
    e_PktAnalog = 1,
    e_PktSerial = 2,
    e_PktContainer = 3,
    e_PktUpdateRequest = 4,
    e_PktSerialIgnored = 5,
    e_PktUnknownControl = 6,
    e_PktEndOfQueryResponse = 7,
    e_PktRepeatDigital = 8,
    e_PktUpdateRequestWithEnd = 9,
    e_PktUnknownType = 10,
    e_PktContainerLong = 11,
    e_PktSerialLong = 12,
    e_PktComplexJoin = 13,
    e_PktComplexJoinLong = 14,
    e_PktClearAll = 15,
    e_PktEndOfUpdate = 16,
    e_pktCalendarScheduler = 17,
    e_pktPYRAControl = 18,
};

// One received digital or analog join as stored in the receive join area.
// join is 0-based; value is 1 press / 0 release, or the analog value.
struct JoinPair {
    uint32_t join;
    uint32_t value;
};

// Limits.
enum : uint32_t {
    LUMANET_TX_BUFFER_SIZE = 262,     // one packet with its containers
    LUMANET_MAX_LEVELS = 10,          // container levels of a path
    LUMANET_RX_JOIN_AREA_SIZE = 1024, // receive join area in bytes
    LUMANET_RX_JOIN_CAPACITY = 128,   // JoinPairs that fit the join area
    LUMANET_MAX_SERIAL_PAYLOAD = 251, // longest text of a short serial packet
    LUMANET_PYRA_TEXT_MAX = 36,       // characters handed to the end-point notice
};

// Error codes of the builder and the parser (besides -1 and -2, see Lumanet.h).
enum : int {
    ERR_LUMANET_UNKNOWN_TYPE = -16,
    ERR_LUMANET_UNKNOWN_CONTROL = -17,
    ERR_INVALID_JOIN_NUMBER = -25,
    ERR_LUMANET_TOO_BIG = -26,
    ERR_LUMANET_SERIAL_TOO_LONG = -27,
    ERR_LUMANET_NO_PACKET = -28,
    ERR_LUMANET_TOO_DEEP = -30,
    ERR_LUMANET_ID_SIZE = -31,
};
