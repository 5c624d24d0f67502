// The named handlers of the Lumanet dispatch and the notices it raises for
// control-system packets. Kept apart from the parser so that a program may
// parse with handlers of its own without linking these.
#include "base/Log.h"
#include "link/LnpDesc.h"
#include "link/Lumanet.h"
#include "link/LumanetHandlers.h"
#include "link/OemHooks.h"
#include "link/UpdateRequest.h"

namespace {

int RepeatDigital(ACTIVE_SOCKET_DESC* desc, uint32_t join, uint32_t value) {
    return ProcessIncomingDigital_2(desc, static_cast<int>(join), static_cast<int>(value));
}

}  // namespace

const LumanetHandlers g_LumanetHandlers = {
    ProcessDigitalMessage,
    ProcessAnalogMessage,
    ProcessSerialMessage,
    RepeatDigital,
    ProcessUpdateRequestMessage,
    ProcessControlAllOff,
    ProcessEndOfQueryResponseMessage,
    ProcessUnknownMessageMessage,
    ProcessEndOfUpdateMessage,
    ProcessSetTimeAndDateMessage,
    ProcessPYRAEndpointMessage,
};

int ParseDeviceMessage(ACTIVE_SOCKET_DESC* desc, uint32_t received) {
    return ParseDeviceMessageWith(desc, received, g_LumanetHandlers);
}

int ParseLumanetEData(ACTIVE_SOCKET_DESC* desc, uint8_t* message, uint32_t size) {
    return ParseLumanetEDataWith(desc, message, size, g_LumanetHandlers);
}

void ProcessEndOfUpdateMessage() {
    LnpLog("ProcessEndOfUpdateMessage calling OEM_HandleControlSys_EndOfUpdate()\r");
    OEM_HandleControlSys_EndOfUpdate();
}

void ProcessSetTimeAndDateMessage(ACTIVE_SOCKET_DESC* desc, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                                  uint32_t e, uint32_t f) {
    const unsigned char bytes[6] = {static_cast<unsigned char>(f), static_cast<unsigned char>(e),
                                    static_cast<unsigned char>(d), static_cast<unsigned char>(a),
                                    static_cast<unsigned char>(b), static_cast<unsigned char>(c)};
    OEM_Set_DeviceTime(bytes);
}
