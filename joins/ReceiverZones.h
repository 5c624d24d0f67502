// Receiver zone profile, inbound: when the device presents itself as the
// multi-zone receiver ("LMX2 AVR"), every join a host sends is looked up in
// the maps of this file instead of the display's. The maps address up to
// five zones and reach the receiver families' event handlers with the zone.
//
// Zones by join set:
// - V1: one container; innermost ID 1-5 are zones 1-5 of the zone group,
//   6-10 of the tuner and keypad group, 11-15 of the media group;
// - V2: three or four containers, the third container's ID is the zone; the
//   innermost ID picks the function group and the fourth container's ID a
//   sub-group;
// - OV: the thousands of the join number, its remainder picks the function.
// The inbound maps pass any zone on unchecked.
#pragma once
#include <cstdint>

#include "joins/JoinDispatch.h"

struct ACTIVE_SOCKET_DESC;

// The device-type name that selects these maps.
constexpr const char* kReceiverDeviceName = "LMX2 AVR";

// Where a received join sits: the packet's container count, innermost ID and
// the IDs of its third and fourth containers (0 when it has fewer).
struct ZoneAddress {
    uint32_t hierarchyCount = 0;
    uint32_t innermostId = 0;
    uint32_t thirdId = 0;
    uint32_t fourthId = 0;
};

// The address of the packet being dispatched on a link.
ZoneAddress ZoneAddressOf(const ACTIVE_SOCKET_DESC* desc);

// The receiver map alone: the row for the join and what it hands its
// handler (result 0), or -1 with the map's own lines. host is the link's
// HostType (used on the OV join set only).
JoinRoute LookupZoneJoin(JoinSet set, uint32_t joinType, const ZoneAddress& addr, uint32_t join,
                         uint32_t value, const char* text, uint32_t host);

// What the join dispatch does with a join on the receiver profile: the
// dispatch's information line (V1 and V2), the map's lines and, when the map
// refuses the join, "Error: AVR <set> <entry> for Join(<join>)".
JoinRoute RouteZoneJoin(JoinSet set, uint32_t joinType, const ZoneAddress& addr, uint32_t join,
                        uint32_t value, const char* text, uint32_t host);

// The maps as entry points: 0 when a row matched (or an on/off release),
// else -1. They write the map's lines and call the handler.
int AVR_proc_controlsys_digital(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc);
int AVR_proc_controlsys_digital2(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc);
int AVR_proc_orvane_digital(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc);
int AVR_proc_controlsys_analog(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc);
int AVR_proc_controlsys_analog2(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc);
int AVR_proc_orvane_analog(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc);
int AVR_proc_controlsys_serial(uint32_t join, const char* text, ACTIVE_SOCKET_DESC* desc);
int AVR_proc_controlsys_serial2(uint32_t join, const char* text, ACTIVE_SOCKET_DESC* desc);
int AVR_proc_orvane_serial(uint32_t join, const char* text, ACTIVE_SOCKET_DESC* desc);
