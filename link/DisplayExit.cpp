#include "link/DisplayExit.h"

#include <cstring>

#include "base/Log.h"
#include "link/LnpMessage.h"

LnpNetToComFn g_pfSendNetDataToCom = nullptr;
std::recursive_mutex g_lockNetToCom;

static void DumpHex(const char* title, const unsigned char* data, int length)
{
    if (!FlagFileExists(LNP_DEBUG_FLAG))
        return;
    LnpLog("%s", title);
    for (int i = 0; data && i < length; ++i)
        LnpLog("%02X ", data[i]);
    LnpLog("\n");
}

int LumaroCallback(ACTIVE_SOCKET_DESC* desc, const unsigned char* data, int length)
{
    DumpHex("LumaroCallback ", data, length);
    if (length > 0 && (!desc || desc->State != eSOCKET_LNP_CONNECTION_ESTABLISHED))
        return 0;
    if (length == 0)
        return 0;
    LnpLog("LMX2 go to g_pfSendNetDataToCom ");
    LnpShowFrameToHost(data, length);
    LnpNetToComFn fn = __atomic_load_n(&g_pfSendNetDataToCom, __ATOMIC_ACQUIRE);  // see SetCallBack
    if (fn)
        fn(data, length);
    return 0;
}

namespace {
LnpLongEDataFn g_longEDataHandOver = nullptr;
}

void LnpSetLongEDataHandOver(LnpLongEDataFn fn)
{
    __atomic_store_n(&g_longEDataHandOver, fn, __ATOMIC_RELEASE);
}

int LnpHandOverLongEData(ACTIVE_SOCKET_DESC* desc, const unsigned char* data, int length)
{
    const LnpLongEDataFn fn = __atomic_load_n(&g_longEDataHandOver, __ATOMIC_ACQUIRE);
    return fn ? fn(desc, data, length) : LumaroCallback(desc, data, length);
}

int PYRACallback(const unsigned char* data, int length)
{
    DumpHex("PYRACallback ", data, length);
    if (length < 1)
        return 0;
    LnpLog("PYRA go to g_pfSendNetDataToCom ");
    LnpNetToComFn fn = __atomic_load_n(&g_pfSendNetDataToCom, __ATOMIC_ACQUIRE);  // see SetCallBack
    if (fn)
        fn(data, length);
    return 0;
}

int DealDataMessage(ACTIVE_SOCKET_DESC* desc, const unsigned char* msg, size_t size)
{
    if (!desc || !msg || size != LNP_UPDATE_REQUEST_SIZE ||
        memcmp(msg, kLnpUpdateRequest, LNP_UPDATE_REQUEST_SIZE) != 0)
        return 0;
    std::lock_guard<std::recursive_mutex> lk(g_lockNetToCom);
    LumaroCallback(desc, msg, LNP_UPDATE_REQUEST_SIZE);
    return 1;
}
