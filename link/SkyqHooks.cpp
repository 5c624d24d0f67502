#include "link/SkyqHooks.h"

#include "base/HooksTable.h"

namespace {

HooksTable<SkyqLinkHooks> g_hooks;

const SkyqLinkHooks& H() { return g_hooks.Get(); }

}  // namespace

void SkyqLink_SetHooks(const SkyqLinkHooks* hooks)
{
    g_hooks.Set(hooks);
}

void LnpSkyqSetSSLHandles(int hostType, ssl_st* ssl, ssl_ctx_st* ctx, void* verifyParam)
{
    if (const auto fn = H().setSSLHandles)
        fn(hostType, ssl, ctx, verifyParam);
}

void LnpSkyqFreeSSLHandles(int hostType)
{
    if (const auto fn = H().freeSSLHandles)
        fn(hostType);
}

ACTIVE_SOCKET_DESC* LnpSkyqTcpConnect(uint32_t ipv4, int port, int secure)
{
    const auto fn = H().tcpConnect;
    return fn ? fn(ipv4, port, secure) : nullptr;
}

void LnpSkyqTimers(ACTIVE_SOCKET_DESC* desc)
{
    if (const auto fn = H().timers)
        fn(desc);
}

void* LnpSkyqClientThread(void* arg)
{
    const auto fn = H().clientThread;
    return fn ? fn(arg) : nullptr;
}

int LnpSkyqSetProxyUrl(const char* url)
{
    const auto fn = H().setProxyUrl;
    return fn ? fn(url) : 0;
}
