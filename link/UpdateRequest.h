// Update requests, repeat digitals and the link-level packet handlers that
// the Lumanet dispatcher calls.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "link/LnpDesc.h"

extern std::atomic<uint16_t> g_nLastRepeatDigitalJoin;

// 0 dispatch the join, -2 same join still held, -1 no descriptor or hooks.
int ProcessIncomingDigital_2(ACTIVE_SOCKET_DESC* desc, uint32_t join, uint32_t value);
int set_lnp_digital_repeat_timer(ACTIVE_SOCKET_DESC* desc, int ticks, int join);
int lnp_process_server_timers(ACTIVE_SOCKET_DESC* desc);
int lnp_process_server_other_timers(ACTIVE_SOCKET_DESC* desc);
int lnp_process_repeat_digital_timers(ACTIVE_SOCKET_DESC* desc);
void ProcessUpdateRequestMessage(ACTIVE_SOCKET_DESC* desc, int withEnd);
int EncapsulateLumanetPacket(ACTIVE_SOCKET_DESC* desc, unsigned char* buf, int size);
void ProcessControlAllOff(ACTIVE_SOCKET_DESC* desc);
void ProcessEndOfQueryResponseMessage(ACTIVE_SOCKET_DESC* desc);
void ProcessUnknownMessageMessage(ACTIVE_SOCKET_DESC* desc);
void PrintRxHierarchy(ACTIVE_SOCKET_DESC* desc);
void LNP_PrintRawBuff(const unsigned char* bytes, int count);
std::string LnpRawBuffText(const unsigned char* bytes, int count);
