// The least of the cloud link that the link stack relies on: the TLS object
// store, the cloud link's lock hooks, its heartbeat timer, its message builder
// and its receive parser. The cloud client proper (registration, connect,
// message thread) builds on these.
#include "cloud/SkyqLink.h"

#include <cstring>
#include <mutex>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <string>

#include "base/Log.h"
#include "cloud/SkyqClient.h"
#include "link/LnpAppLock.h"
#include "link/LnpMessage.h"
#include "link/LnpRecv.h"
#include "link/Lumanet.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"
#include "link/SkyqHooks.h"

namespace {
struct SslHandles {
    SSL* ssl = nullptr;
    SSL_CTX* ctx = nullptr;
    X509_VERIFY_PARAM* param = nullptr;
};
std::mutex g_sslStoreLock;
SslHandles g_sslStore[LNP_HOST_TYPE_COUNT];
LnpAppLock& g_lockQeltra = *new LnpAppLock;  // never destroyed: the cloud thread is detached
const int kSkyqHeartbeatSlot = 3;
const uint32_t kSkyqHeartbeatTicks = 120;
const int kSkyqMissLimit = 4;

void FreeHandles(SslHandles& h)
{
    if (h.ssl) {
        SSL_shutdown(h.ssl);
        SSL_free(h.ssl);
    }
    if (h.ctx)
        SSL_CTX_free(h.ctx);
    if (h.param)
        X509_VERIFY_PARAM_free(h.param);
    h = SslHandles();
}
}  // namespace

void example_SetSSLHandles(int hostType, ssl_st* ssl, ssl_ctx_st* ctx, void* verifyParam)
{
    const int i = lnp_host_index(hostType);
    if (i < 0)
        return;
    std::lock_guard<std::mutex> lk(g_sslStoreLock);
    SslHandles& h = g_sslStore[i];
    if (h.ssl != ssl || h.ctx != ctx)
        FreeHandles(h);
    h.ssl = ssl;
    h.ctx = ctx;
    h.param = static_cast<X509_VERIFY_PARAM*>(verifyParam);
}

void example_FreeSSLHandles(int hostType)
{
    const int i = lnp_host_index(hostType);
    if (i < 0)
        return;
    std::lock_guard<std::mutex> lk(g_sslStoreLock);
    FreeHandles(g_sslStore[i]);
}

int example_mutex_lock_qeltra_app(int timeoutMs) { return g_lockQeltra.Lock(timeoutMs); }
int example_mutex_unlock_qeltra_app() { return g_lockQeltra.Unlock(); }

void lnp_process_skyq_lnpmsg_timers(ACTIVE_SOCKET_DESC* desc)
{
    if (!desc)
        return;
    LnpRepeatTimer& t = desc->RepeatTimers[kSkyqHeartbeatSlot];
    if (t.Ticks > 0)
        --t.Ticks;
    if (t.Ticks > 0)
        return;
    if (++desc->MissedHeartbeats >= kSkyqMissLimit) {
        desc->State = eSOCKET_LNP_CONNECTION_BROKEN;
        OEM_Free_ConnectedHost_DataStruct(eHOST_QELTRA, desc);
        return;
    }
    lnp_send_skyq_resp(desc, eHEARTBEAT, 0, 0, -1);
    t.Ticks = kSkyqHeartbeatTicks;
}

int lnp_send_skyq_resp(ACTIVE_SOCKET_DESC* desc, int type, int handle, int value, int flags)
{
    if (!desc)
        return -1;
    unsigned char m[LNP_HEADER_SIZE + 4 + 6 + 248] = {0};
    int size = 0;
    if (type == eCLOUD_SOCKET_IDENTIFIER) {
        if (desc->DevType != 3)
            return -1;
        m[4] = 0x02;
        memcpy(m + 7, OEM_IPv4MACAddress(), 6);
        const char* host = OEM_Hostname();
        const size_t hl = host ? strnlen(host, 248) : 0;
        if (hl)
            memcpy(m + 13, host, hl);
        size = (int)(13 + hl);
        m[0] = (unsigned char)type;
        LnpPutU16(m + 1, (unsigned)(size - LNP_HEADER_SIZE));
    } else {
        size = LnpFormatShortMessage(m, type, handle, value, flags);
        if (size == 0)
            return -1;
    }
    return OEM_SendToHost(eHOST_QELTRA, desc, m, size);
}

static int HandleCloudMessage(ACTIVE_SOCKET_DESC* desc, unsigned char* msg, size_t size, void*)
{
    switch (msg[0]) {
    case eHEARTBEAT_RESPONSE:
        lnp_note_heartbeat_response(desc);
        return 0;
    case eHEARTBEAT:
        msg[0] = eHEARTBEAT_RESPONSE;
        OEM_SendToHost(eHOST_QELTRA, desc, msg, (int)size);
        return 0;
    case eSKYQ_REDIRECT:
        desc->State = eSOCKET_LNP_CONNECTION_BROKEN;
        OEM_Free_ConnectedHost_DataStruct(eHOST_QELTRA, desc);
        desc->NumBytesInRxBuffer = 0;
        return 1;
    case eDATA: {
        if (!desc->pfLock || !desc->pfUnlock) {
            LnpLogError("(%d)Rx:eDATA:  Packet Parse FAILED (No mutex protection)\r\n\r\n", eHOST_QELTRA);
            return 0;
        }
        int r = 0;
        if (desc->pfLock(10) == 0) {
            if (!DealDataMessage(desc, msg, size))
                r = ParseLumanetEData(desc, msg, (uint32_t)size);
        } else {
            r = -1;
        }
        desc->pfUnlock();
        if (r != 0)
            LnpLogError("(%d)Rx:eDATA:  Packet Parse FAILED (error=%d)\r\n\r\n", eHOST_QELTRA, r);
        return 0;
    }
    default:
        return 0;
    }
}

void Lumaro_ProcLNP_QeltraMsg(ACTIVE_SOCKET_DESC* desc)
{
    LnpSplitRxBuffer(desc, HandleCloudMessage, nullptr);
}

void* example_QeltraLNPMsg_handler(void*)
{
    LnpLinkCounters c;
    while (!g_bExit && QeltraSocketDesc.Socket >= 0) {
        const int r = RecvAndPreDeal(QeltraSocketDesc.Socket, &QeltraSocketDesc, c, eHOST_QELTRA, 0, 1);
        if (r < 0)
            break;
        if (r > 0)
            Lumaro_ProcLNP_QeltraMsg(&QeltraSocketDesc);
        else
            oem_sleep_ms(100);
    }
    return nullptr;
}

ACTIVE_SOCKET_DESC* example_SKYQTcpConnect(uint32_t, int, int)
{
    // The cloud client is not part of this build: the cloud link is refused.
    return nullptr;
}


void RegisterSkyqLinkHooks()
{
    static const SkyqLinkHooks kHooks = {
        example_SetSSLHandles, example_FreeSSLHandles, example_SKYQTcpConnect,
        lnp_process_skyq_lnpmsg_timers, SKYQHttpExampleThread, SetSKYQProxyUrl,
    };
    SkyqLink_SetHooks(&kHooks);
}
