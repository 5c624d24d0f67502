// What the join layer does differently in the link SDK library's build. Each
// function has one definition in joins/daemon/ (the daemon's build) and one
// in joins/sdk/ (the library's); CMake picks the folder per build.
#pragma once
#include <cstdint>

#include "joins/PropertyType.h"

struct ACTIVE_SOCKET_DESC;

// ---- control events ---------------------------------------------------------
// The sending rule: the host named by the event, when its link is
// established, gets the frame with its own descriptor. Returns whether it was
// handed on. The SDK library sends nothing.
bool ControlSendDigital(uint32_t host, uint32_t join, uint32_t value);
bool ControlSendAnalog(uint32_t host, uint32_t join, uint32_t value);
bool ControlSendSerial(uint32_t host, uint32_t join, const char* text, uint32_t flags);

// ---- feedback ---------------------------------------------------------------
// The join set of feedback to the control system on this link: the SDK
// library always speaks V1 to the control system.
JoinSet ControlSysFeedbackSet(const ACTIVE_SOCKET_DESC* d);

// ---- join dispatch ----------------------------------------------------------
// The key of a received V1 analog join in its map: the daemon's V1 analog map
// is keyed by the join plus one (a received analog join 41 is the volume).
uint32_t V1AnalogMapKey(uint32_t join);
// Whether V2 joins from the control system are dispatched here: the SDK
// library leaves them to its host program.
bool DispatchesV2Joins();
