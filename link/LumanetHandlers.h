// Handlers that the Lumanet dispatch calls by name and that other parts of the
// system define: the join dispatch of the join layer, the link's update-request
// handling and the OEM notice hooks. Declared here until their owners' headers
// carry them.
#pragma once
#include <cstdint>

struct ACTIVE_SOCKET_DESC;

// Join dispatch (join layer). Joins are 1-based.
void ProcessDigitalMessage(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc);
void ProcessAnalogMessage(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc);
int ProcessSerialMessage(uint32_t join, const char* text, uint32_t length, uint32_t flags, ACTIVE_SOCKET_DESC* desc);

// Update requests and repeat digitals (link).
int ProcessIncomingDigital_2(ACTIVE_SOCKET_DESC* desc, uint32_t join, uint32_t value);
void ProcessUpdateRequestMessage(ACTIVE_SOCKET_DESC* desc, int withEnd);
void ProcessControlAllOff(ACTIVE_SOCKET_DESC* desc);
void ProcessEndOfQueryResponseMessage(ACTIVE_SOCKET_DESC* desc);
void ProcessUnknownMessageMessage(ACTIVE_SOCKET_DESC* desc);

// OEM notice hooks (link).
void OEM_HandleControlSys_EndOfUpdate();
void OEM_Set_DeviceTime(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f);
void OEM_PYRAEndpoint_Notice();
