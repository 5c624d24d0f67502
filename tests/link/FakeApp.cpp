// The application core as the link tests play it: the identity texts from
// g_appIdentity, the protocol's message types, the debug sink on stdout.
// Registered as the device (link/LnpAppBridge.h) for the whole program, with a
// fake of the cloud library in the link's SKYQ hooks.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <mutex>

#include "AppIdentityStub.h"
#include "link/LnpDesc.h"
#include "link/SkyqHooks.h"
#include "support/FakeDevice.h"

AppIdentityForTests g_appIdentity;

namespace {

std::string FakeIdentityText(DeviceText which)
{
    switch (which) {
    case DeviceText::HostName: return g_appIdentity.hostname;
    case DeviceText::DisplayModel: return g_appIdentity.model;
    case DeviceText::DisplaySerialNo: return g_appIdentity.serial;
    case DeviceText::MacText: return g_appIdentity.mac;
    case DeviceText::BrLanAddress: return g_appIdentity.brlan;
    default: return std::string();
    }
}

const DeviceHooks kFakeApp = {FakeIdentityText, nullptr, nullptr, nullptr, fake_device::SdkVersion,
                              nullptr, nullptr, nullptr, fake_device::LinkMessageType, fake_device::PrintDebug};

}  // namespace

void RegisterFakeApp() { Device_SetHooks(&kFakeApp); }

namespace {

// The cloud library as the link tests play it (link/SkyqHooks.h): the store
// of the TLS objects a client connect hands over, one set per host type (a
// set still kept is freed first; a teardown frees it), so no session
// outlives its link. There is no cloud link: no connect, tick or thread.
struct SslEnd {
    void operator()(SSL* ssl) const
    {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
};
struct CtxEnd {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct ParamEnd {
    void operator()(X509_VERIFY_PARAM* param) const { X509_VERIFY_PARAM_free(param); }
};
struct TlsSet {
    std::unique_ptr<SSL, SslEnd> ssl;
    std::unique_ptr<SSL_CTX, CtxEnd> ctx;
    std::unique_ptr<X509_VERIFY_PARAM, ParamEnd> param;
};
std::mutex g_tlsLock;
TlsSet* const g_tls = new TlsSet[LNP_HOST_TYPE_COUNT];  // never destroyed: link threads may outlive main

void KeepTls(int hostType, ssl_st* ssl, ssl_ctx_st* ctx, void* verifyParam)
{
    const int i = lnp_host_index(hostType);
    if (i < 0)
        return;
    std::lock_guard<std::mutex> lk(g_tlsLock);
    TlsSet& set = g_tls[i];
    if (set.ssl.get() == ssl && set.ctx.get() == ctx) {
        // The set kept already: handed over again, not freed.
        set.ssl.release();
        set.ctx.release();
        set.param.release();
    }
    set.ssl.reset(ssl);
    set.ctx.reset(ctx);
    set.param.reset(static_cast<X509_VERIFY_PARAM*>(verifyParam));
}

void FreeTls(int hostType)
{
    const int i = lnp_host_index(hostType);
    if (i < 0)
        return;
    std::lock_guard<std::mutex> lk(g_tlsLock);
    g_tls[i] = TlsSet();
}

const SkyqLinkHooks kFakeCloud = {KeepTls, FreeTls, nullptr, nullptr, nullptr};

class FakeAppEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        RegisterFakeApp();
        SkyqLink_SetHooks(&kFakeCloud);
    }
};

const auto* const kFakeAppEnvironment = ::testing::AddGlobalTestEnvironment(new FakeAppEnvironment);

}  // namespace
