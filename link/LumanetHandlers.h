// The join dispatch the Lumanet dispatch hands every decoded join to, as a
// hooks table the join layer registers at start-up (Lumanet_SetJoinHandlers;
// the join layer's ProcessDigitalMessage, ProcessAnalogMessage and
// ProcessSerialMessage). Its entries are the join rows of the named handlers
// (LumanetNamedHandlers, link/Lumanet.h). The link-level handlers are in
// link/UpdateRequest.h, the notice hooks in link/OemHooks.h.
#pragma once
#include <cstdint>

struct ACTIVE_SOCKET_DESC;

// Joins are 1-based; every entry is called on the parsing (or timer) thread.
struct LumanetJoinHandlers {
    void (*digital)(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc);
    void (*analog)(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc);
    // 0 handled, else the dispatch's error code.
    int (*serial)(uint32_t join, const char* text, uint32_t length, uint32_t flags, ACTIVE_SOCKET_DESC* desc);
};

// Installs the table (null: back to the default). The table must outlive its
// use; register it before any link starts. Default, also for a null entry:
// the join is dropped.
void Lumanet_SetJoinHandlers(const LumanetJoinHandlers* handlers);
