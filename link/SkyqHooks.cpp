#include "link/SkyqHooks.h"

#include "base/HooksTable.h"

namespace {

void NoSetSSLHandles(int, ssl_st*, ssl_ctx_st*, void*) {}
void NoFreeSSLHandles(int) {}
ACTIVE_SOCKET_DESC* NoTcpConnect(uint32_t, int, int) { return nullptr; }
void* NoClientThread(void*) { return nullptr; }
int NoProxyUrl(const char*) { return 0; }

constexpr SkyqLinkHooks kDefaults = {NoSetSSLHandles, NoFreeSSLHandles, NoTcpConnect, NoClientThread,
                                     NoProxyUrl};

HooksTable<SkyqLinkHooks> g_hooks(kDefaults);

}  // namespace

void SkyqLink_SetHooks(const SkyqLinkHooks* hooks) { g_hooks.Set(hooks); }

void LnpSkyqSetSSLHandles(int hostType, ssl_st* ssl, ssl_ctx_st* ctx, void* verifyParam)
{
    g_hooks.Entry(&SkyqLinkHooks::setSSLHandles)(hostType, ssl, ctx, verifyParam);
}
void LnpSkyqFreeSSLHandles(int hostType) { g_hooks.Entry(&SkyqLinkHooks::freeSSLHandles)(hostType); }
ACTIVE_SOCKET_DESC* LnpSkyqTcpConnect(uint32_t ipv4, int port, int secure)
{
    return g_hooks.Entry(&SkyqLinkHooks::tcpConnect)(ipv4, port, secure);
}
void* LnpSkyqClientThread(void* arg) { return g_hooks.Entry(&SkyqLinkHooks::clientThread)(arg); }
int LnpSkyqSetProxyUrl(const char* url) { return g_hooks.Entry(&SkyqLinkHooks::setProxyUrl)(url); }
