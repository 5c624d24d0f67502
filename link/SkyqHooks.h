// What the link stack needs of the SKYQ cloud client (cloud/SkyqLink.h), as a
// hooks table the cloud library registers (RegisterSkyqLinkHooks, called by
// the application at start-up). The link stack calls the LnpSkyq* functions
// below; each goes through the table, or does its documented default while
// nothing (or a null entry) is registered.
#pragma once
#include <cstdint>

struct ACTIVE_SOCKET_DESC;
struct ssl_st;
struct ssl_ctx_st;

struct SkyqLinkHooks {
    // The store of the TLS objects a connect created, one set per host type
    // (0 and 2): remember (a set still remembered is freed first) and free.
    // Default: nothing is remembered or freed.
    void (*setSSLHandles)(int hostType, ssl_st* ssl, ssl_ctx_st* ctx, void* verifyParam);
    void (*freeSSLHandles)(int hostType);
    // Connects the cloud link. Default: no link (null).
    ACTIVE_SOCKET_DESC* (*tcpConnect)(uint32_t ipv4, int port, int secure);
    // Thread entry of the cloud client. Default: returns at once.
    void* (*clientThread)(void* arg);
    // Replaces the cloud client's HTTP target; 0. Default: nothing, 0.
    int (*setProxyUrl)(const char* url);
};

// Installs the table (null: back to the defaults). The table must outlive its
// use; register it before the link stack starts.
void SkyqLink_SetHooks(const SkyqLinkHooks* hooks);

// The calls through the table.
void LnpSkyqSetSSLHandles(int hostType, ssl_st* ssl, ssl_ctx_st* ctx, void* verifyParam);
void LnpSkyqFreeSSLHandles(int hostType);
ACTIVE_SOCKET_DESC* LnpSkyqTcpConnect(uint32_t ipv4, int port, int secure);
void* LnpSkyqClientThread(void* arg);
int LnpSkyqSetProxyUrl(const char* url);
