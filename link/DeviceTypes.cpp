#include "link/DeviceTypes.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/Log.h"
#include "link/LnpMessage.h"

const char* LumaLMX2DevsTable[LNP_DEVICE_TYPE_TABLE_SIZE] = {"LMX2 Projector", "LMX2 Display", "LMX2 AVR"};

namespace {
char g_szConnectedDevName[256];
}

const char* Lumaro_ConnectedDev_Name() { return g_szConnectedDevName; }

void lnp_print_app_info()
{
    LnpLog("\r\nApplication Information(%s %s):\r\n", __DATE__, __TIME__);
    LnpLog("Endianness defined is %s\r\n", "Big");
    const uint32_t probe = 0x0A0B0C0D;
    unsigned char first;
    memcpy(&first, &probe, 1);
    if (first != 0x0A)
        LnpLog("Endian Set to Big, but processor appears to be Little\r\n");
    LnpLog("\r\n");
    LnpLog("Heartbeat and Repeat Digitals are %s supported\r\n", "");
    LnpLog("Unicode is %s supported\r\n", "NOT");
    LnpLog("Extended Length Lumanet Packets are NOT supported\r\n\r\n");
    LnpLog("Gateway Max Msg Len         = %u\r\n", (unsigned)GATEWAY_MAX_MSG_LEN);
    LnpLog("Max Lumanet Serial Payload  = %u\r\n", (unsigned)MAX_LUMANET_SERIAL_PAYLOAD);
    LnpLog("Size of  LUMAR_ALL_PACKETS  = %u\r\n", (unsigned)SIZE_OF_LUMAR_ALL_PACKETS);
    LnpLog("SOCK_RX_BUFFER_SIZE         = %u\r\n", (unsigned)SOCK_RX_BUFFER_SIZE);
}

int Lumaro_SDK_Init(const char* name)
{
    lnp_print_app_info();
    if (name) {
        const size_t len = strnlen(name, sizeof(g_szConnectedDevName));
        for (const char* entry : LumaLMX2DevsTable) {
            if (!entry || !*entry || len >= sizeof(g_szConnectedDevName))
                continue;
            if (strlen(entry) == len && memcmp(entry, name, len) == 0) {
                memset(g_szConnectedDevName, 0, sizeof(g_szConnectedDevName));
                memcpy(g_szConnectedDevName, entry, len);
                LnpLog("Lumaro_SDK_Init as: %s\r\n", g_szConnectedDevName);
                return 0;
            }
        }
    }
    LnpLogError("Lumaro_SDK_Init failed: %s\r\n", name ? name : "");
    return -1;
}
