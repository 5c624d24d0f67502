#include "base/CommHooks.h"

#include <arpa/inet.h>

#include "base/HooksTable.h"
#include "base/MyString.h"

namespace {

int NoSettingsFrame(CCommT418*, unsigned char*, int) { return 0; }

void DropFrame(const unsigned char*, int) {}

int NumericOnly(const char* host, CMyString& ip)
{
    if (host == nullptr)
        return -1;
    ip = host;
    in_addr addr{};
    return inet_pton(AF_INET, host, &addr) == 1 ? 0 : -1;
}

const CommHooks kDefaults = {NoSettingsFrame, DropFrame, NumericOnly};
HooksTable<CommHooks> g_hooks(kDefaults);

}  // namespace

void Comm_SetHooks(const CommHooks* hooks) { g_hooks.Set(hooks); }

int CommProcessDisplaySettingsFrame(CCommT418* port, unsigned char* frame, int len)
{
    return g_hooks.Entry(&CommHooks::processDisplaySettingsFrame)(port, frame, len);
}

void CommProjectOnComData(const unsigned char* data, int len)
{
    g_hooks.Entry(&CommHooks::projectOnComData)(data, len);
}

int CommResolveHostToIp(const char* host, CMyString& ip)
{
    return g_hooks.Entry(&CommHooks::resolveHostToIp)(host, ip);
}
