// Join dispatch of the join layer, which the Lumanet dispatch calls by name.
// Declared here until the join layer's header carries them (same signatures).
// The link-level handlers are in link/UpdateRequest.h, the notice hooks in
// link/OemHooks.h.
#pragma once
#include <cstdint>

struct ACTIVE_SOCKET_DESC;

// Joins are 1-based.
void ProcessDigitalMessage(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc);
void ProcessAnalogMessage(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc);
int ProcessSerialMessage(uint32_t join, const char* text, uint32_t length, uint32_t flags, ACTIVE_SOCKET_DESC* desc);
