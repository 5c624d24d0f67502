// Lumanet packet builder and parser.
//
// Builder: writes one packet at a time into the transmit side of a link
// descriptor (TxBuffer, NumBytesUsedInTxBuffer, TxLongLength, the transmit
// path TxHierarchyCount/TxDestinationID/TxHierarchy) and wraps it in the
// container levels of the transmit path. The caller holds the link's transmit
// lock from setting the path to sending the packet. Join numbers given to the
// Formulate* functions are 1-based; the Build* functions take 0-based joins.
// After a failed build NumBytesUsedInTxBuffer is 0 and nothing must be sent.
//
// Parser: walks one received packet, bounded by the bytes actually received,
// decodes every innermost packet (leaf) into the receive side of the
// descriptor and dispatches it at once to its handler (LumanetHandlers).
//
// Results: 0 on success, or a negative code. Besides the codes of
// LumanetTypes.h: -1 join out of range / malformed packet (Length 0, data not
// whole pairs, a Length that runs past the received bytes or past its
// container), -2 no descriptor / text without buffer / join area overflow.
#pragma once
#include <cstdint>
#include "link/LumanetTypes.h"

struct ACTIVE_SOCKET_DESC;

// ---- transmit path and builder ------------------------------------------

// Sets the transmit path: `levels` container levels (0 to 10), outermost first,
// each given as one container ID (unsigned int) after `destinationId`, the ID
// of the innermost packet. Every level gets the method e_PktContainer.
// Returns the number of levels, or 0 on error (more than 10 levels clears the
// path; the destination ID then stays as it was).
//   SetupEncapsulationList(desc, 0, ipid);          // no containers
//   SetupEncapsulationList(desc, 1, 1, ipid);       // one level, ID ipid
int SetupEncapsulationList(ACTIVE_SOCKET_DESC* desc, uint32_t levels, uint32_t destinationId, ...);

// Build one join packet along the transmit path (join 1-based). 0 or an error.
int FormulateDigitalMessage(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc);
int FormulateAnalogMessage(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc);
int FormulateSerialMessage(uint32_t join, uint32_t flags, const char* text, uint32_t textLength,
                           ACTIVE_SOCKET_DESC* desc);

// Single packets without wrapping (join 0-based, ID of TxDestinationID in idSize).
int BuildLumanetLongDigital_00h(uint32_t join, uint32_t value, uint32_t idSize, ACTIVE_SOCKET_DESC* desc);
int BuildLumanetLongAnalog_14h(uint32_t join, uint32_t value, uint32_t idSize, ACTIVE_SOCKET_DESC* desc);
int BuildLumanetSerial_15h_or_34h(uint32_t join, uint32_t flags, const char* text, uint32_t textLength,
                                  uint32_t idSize, ACTIVE_SOCKET_DESC* desc);

// Control and clock packets, wrapped along the transmit path.
int BuildLumanetAllClear_03h(ACTIVE_SOCKET_DESC* desc);
int BuildLumanetAllClearWithEnd_03h(ACTIVE_SOCKET_DESC* desc);
int BuildLumanetEndOfUpdate_03h(ACTIVE_SOCKET_DESC* desc);
int BuildLumanetEndOfQuery_03h(ACTIVE_SOCKET_DESC* desc);
// Six values 0 to 99, written as two-digit BCD in argument order.
int BuildLumanetUpdateClock_08h(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                                ACTIVE_SOCKET_DESC* desc);

// Writes `id` in idSize bytes (1: low byte; 4: most significant first).
// Returns the bytes written, 0 for another size.
uint32_t InsertID(uint32_t idSize, uint32_t id, uint8_t* dest);

// Wraps the packet in TxBuffer in the container levels of the transmit path.
// 0, or -26 (would pass 262 bytes; the buffer is left untouched).
int BuildLumanetContainerFromList(ACTIVE_SOCKET_DESC* desc);

// Transmit path := receive path of the leaf being handled (answer along it).
void CopyRxHierarchyToTxHierarchy(ACTIVE_SOCKET_DESC* desc);

// ID size (1 or 4) of the next packet built along the transmit path.
uint32_t GetTxIdSize(ACTIVE_SOCKET_DESC* desc);

// Frames a built packet as an eDATA link message: 05, length (u16), the handle
// (u16, its low byte taking the place of the packet's outermost ID), then the
// packet from its second byte. Returns the message size (packetSize + 4), or
// -1 when packetSize is below 2 or the message does not fit outSize.
int FormatLumanetEData(uint16_t handle, const uint8_t* packet, uint32_t packetSize, uint8_t* out,
                       uint32_t outSize);

// ---- parser and dispatch -------------------------------------------------

// The handlers a leaf is dispatched to, in the order of the leaves; all are
// called synchronously on the parsing thread. Joins are 1-based.
struct LumanetHandlers {
    void (*digital)(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc);
    void (*analog)(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc);
    int (*serial)(uint32_t join, const char* text, uint32_t length, uint32_t flags, ACTIVE_SOCKET_DESC* desc);
    // Repeat-digital filter: the join is dispatched as a digital only on 0.
    int (*repeatDigital)(ACTIVE_SOCKET_DESC* desc, uint32_t join, uint32_t value);
    void (*updateRequest)(ACTIVE_SOCKET_DESC* desc, int withEnd);
    void (*controlAllOff)(ACTIVE_SOCKET_DESC* desc);
    void (*endOfQueryResponse)(ACTIVE_SOCKET_DESC* desc);
    void (*unknownMessage)(ACTIVE_SOCKET_DESC* desc);
    void (*endOfUpdate)();
    void (*setTimeAndDate)(ACTIVE_SOCKET_DESC* desc, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                           uint32_t e, uint32_t f);
    void (*pyraEndpoint)(uint32_t number, const char* text, uint32_t length, ACTIVE_SOCKET_DESC* desc);
};

// The named handlers: for joins, the entries of the join layer's hooks table
// as registered now (link/LumanetHandlers.h; none: the join is dropped), then
// ProcessIncomingDigital_2, ProcessUpdateRequestMessage,
// ProcessControlAllOff, ProcessEndOfQueryResponseMessage,
// ProcessUnknownMessageMessage, ProcessEndOfUpdateMessage,
// ProcessSetTimeAndDateMessage, ProcessPYRAEndpointMessage.
LumanetHandlers LumanetNamedHandlers();

// Parses one eDATA message held in `message` (`size` bytes, the whole link
// message from its type byte): clears RxLongLength, points RxPacket at the
// handle's low byte (message + 4, the outermost ID) and parses the packet
// with the named handlers. 0, or a negative code (leaves before an error stay
// dispatched). This is the call for the link and cloud receive parsers.
int ParseLumanetEData(ACTIVE_SOCKET_DESC* desc, uint8_t* message, uint32_t size);
// The same with another set of handlers.
int ParseLumanetEDataWith(ACTIVE_SOCKET_DESC* desc, uint8_t* message, uint32_t size,
                          const LumanetHandlers& handlers);

// Parses the packet at RxPacket, of which `received` bytes are there to read
// (for an eDATA message: its size - 4). Every read stays within them.
int ParseDeviceMessage(ACTIVE_SOCKET_DESC* desc, uint32_t received);
// The same with another set of handlers.
int ParseDeviceMessageWith(ACTIVE_SOCKET_DESC* desc, uint32_t received, const LumanetHandlers& handlers);

// Dispatches the leaf last decoded into the receive side of `desc`.
void DispatchLumanetPacket(ACTIVE_SOCKET_DESC* desc, const LumanetHandlers& handlers);

// Decodes the packet at `pos` (ID of idSize bytes) into the receive side;
// `limit` is the offset, from RxPacket, where the bytes it may read end.
int CoreParseLumanetPacket(ACTIVE_SOCKET_DESC* desc, uint32_t pos, uint32_t idSize, uint32_t limit);

// Sets RxJoinCount = count; -2 (and count 0) unless count < RxJoinCapacity.
int JoinPairAllocation(ACTIVE_SOCKET_DESC* desc, uint32_t count);

// ID size (1 or 4) of the packets inside the innermost received container.
uint32_t GetRxIdSize(ACTIVE_SOCKET_DESC* desc);

// The i-th JoinPair of the receive join area (i below RxJoinCount).
JoinPair LumanetRxJoinPair(const ACTIVE_SOCKET_DESC* desc, uint32_t i);

// ---- notices for control-system packets (default handlers) ---------------

// Calls OEM_HandleControlSys_EndOfUpdate.
void ProcessEndOfUpdateMessage();
// Values a..f in packet order; calls OEM_Set_DeviceTime(f, e, d, a, b, c).
void ProcessSetTimeAndDateMessage(ACTIVE_SOCKET_DESC* desc, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                                  uint32_t e, uint32_t f);
// ProcessPYRAEndpointMessage (calls OEM_PYRAEndpoint_Notice) is with the host
// program's symbols (in the SDK library the host supplies it).
#include "link/SdkHostImports.h"

// ---- helpers shared by both directions -------------------------------------

// ID size (1 or 4) of the packets inside a container of this method.
inline uint32_t LumanetItemIdSize(int32_t method) {
    return (method == e_PktComplexJoin || method == e_PktComplexJoinLong) ? 4u : 1u;
}
