#include "base/CommHooks.h"

#include <arpa/inet.h>

#include "base/HooksTable.h"
#include "base/MyString.h"

namespace {

HooksTable<CommHooks> g_hooks;

const CommHooks& H() { return g_hooks.Get(); }

}  // namespace

void Comm_SetHooks(const CommHooks* hooks)
{
    g_hooks.Set(hooks);
}

int CommProcessDisplaySettingsFrame(CCommT418* port, unsigned char* frame, int len)
{
    const auto fn = H().processDisplaySettingsFrame;
    return fn ? fn(port, frame, len) : 0;
}

void CommProjectOnComData(const unsigned char* data, int len)
{
    if (const auto fn = H().projectOnComData)
        fn(data, len);
}

int CommResolveHostToIp(const char* host, CMyString& ip)
{
    if (const auto fn = H().resolveHostToIp)
        return fn(host, ip);
    if (host == nullptr)
        return -1;
    ip = host;
    in_addr addr{};
    return inet_pton(AF_INET, host, &addr) == 1 ? 0 : -1;
}
