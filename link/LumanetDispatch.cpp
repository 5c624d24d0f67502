// The named handlers of the Lumanet dispatch (the joins are the join layer's
// registered handlers) and the notices it raises for control-system packets. Kept apart from the parser so that a program may
// parse with handlers of its own without linking these.
#include "base/HooksTable.h"
#include "base/Log.h"
#include "link/LnpDesc.h"
#include "link/Lumanet.h"
#include "link/LumanetHandlers.h"
#include "link/OemHooks.h"
#include "link/UpdateRequest.h"

namespace {

HooksTable<LumanetJoinHandlers> g_joinHandlers;

}  // namespace

void Lumanet_SetJoinHandlers(const LumanetJoinHandlers* handlers) {
    g_joinHandlers.Set(handlers);
}

LumanetHandlers LumanetNamedHandlers() {
    const LumanetJoinHandlers& joins = g_joinHandlers.Get();
    return {
        joins.digital,
        joins.analog,
        joins.serial,
        ProcessIncomingDigital_2,
        ProcessUpdateRequestMessage,
        ProcessControlAllOff,
        ProcessEndOfQueryResponseMessage,
        ProcessUnknownMessageMessage,
        ProcessEndOfUpdateMessage,
        ProcessSetTimeAndDateMessage,
        ProcessPYRAEndpointMessage,
    };
}

int ParseDeviceMessage(ACTIVE_SOCKET_DESC* desc, uint32_t received) {
    return ParseDeviceMessageWith(desc, received, LumanetNamedHandlers());
}

int ParseLumanetEData(ACTIVE_SOCKET_DESC* desc, uint8_t* message, uint32_t size) {
    return ParseLumanetEDataWith(desc, message, size, LumanetNamedHandlers());
}

void ProcessEndOfUpdateMessage() {
    LnpLog("ProcessEndOfUpdateMessage calling OEM_HandleControlSys_EndOfUpdate()\r");
    OEM_HandleControlSys_EndOfUpdate();
}

void ProcessSetTimeAndDateMessage(ACTIVE_SOCKET_DESC* desc, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                                  uint32_t e, uint32_t f) {
    OEM_Set_DeviceTime(static_cast<uint8_t>(f), static_cast<uint8_t>(e), static_cast<uint8_t>(d),
                       static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c));
}
