#include "link/LinkSettings.h"

#include <cstring>

#include "link/SdkSettings.h"

namespace {
enum LnpSettingKind { eKIND_NUMBER, eKIND_FLAG };

struct NumberRow {
    LnpSettingKey key;
    LnpSettingKind kind;
    int64_t byDefault;
};

constexpr NumberRow kNumberRows[eLNP_NUMBER_COUNT] = {
    {eLNP_LUMARO_ENABLE, eKIND_NUMBER, 0},
    {eLNP_ORVANE_ENABLE, eKIND_NUMBER, 0},
    {eLNP_AUTHENTICATION_ON, eKIND_FLAG, 0},
    {eLNP_SSL_ENABLED, eKIND_FLAG, 0},
    {eLNP_SERVER_AUTHENTICATION_ON, eKIND_FLAG, 0},
    {eLNP_CURRENT_IPID, eKIND_NUMBER, 3},
    {eLNP_CONTROLSYS_IP_NET_LONG, eKIND_NUMBER, 0},
    {eLNP_ORVANE_PORT, eKIND_NUMBER, 41794},
    {eLNP_ORVANE_LINK_IPID, eKIND_NUMBER, 3},
    {eLNP_CURRENT_LNP_PORT, eKIND_NUMBER, 41794},
    {eLNP_ORVANE_IPID, eKIND_NUMBER, 2},
    {eLNP_SERVER_LNP_PORT, eKIND_NUMBER, 41794},
    {eLNP_CONTROLSYS_SECURE_PORT, eKIND_NUMBER, 41796},
    {eLNP_SERVER_SECURE_PORT, eKIND_NUMBER, 41796},
    {eLNP_SKYQ_URL_PORT, eKIND_NUMBER, 80},
    {eLNP_SKYQ_ENABLED, eKIND_NUMBER, 0},
    {eLNP_SERVER_ENABLED, eKIND_NUMBER, 0},
    {eLNP_CONTROLSYS_SSL_ON, eKIND_NUMBER, 0},
    {eLNP_CONTROLSYS_VERIFY, eKIND_NUMBER, 0},
    {eLNP_CONTROLSYS_CHANGED, eKIND_NUMBER, 0},
    {eLNP_SKYQ_VERIFY, eKIND_NUMBER, 0},
    {eLNP_SERVER_VERIFY, eKIND_NUMBER, 0},
    {eLNP_SERVER_CHANGED, eKIND_NUMBER, 0},
    {eLNP_SERVER_SESSION_CHANGED, eKIND_NUMBER, 0},
    {eLNP_SERVER_SSL_ON, eKIND_NUMBER, 0},
};

struct TextRow {
    LnpTextKey key;
    size_t limit;  // characters kept of a stored text
    const char* byDefault;
};

#define LNP_DEFAULT_CLOUD_URL "http://" LNP_DEFAULT_CLOUD_HOST "/qeltra/devicemanager/api/devicemanager"

// The device credentials start as the built-in word, whole.
constexpr TextRow kTextRows[eLNP_TEXT_COUNT] = {
    {eLNP_CONTROLSYS_ADDRESS, LNP_CS_ADDR_MAX, ""},
    {eLNP_DEFAULT_CREDENTIAL, LNP_DEV_USER_MAX, LNP_DEFAULT_DEV_CREDENTIAL},
    {eLNP_DEV_USER, LNP_DEV_USER_MAX, LNP_DEFAULT_DEV_CREDENTIAL},
    {eLNP_DEV_PASSWORD, LNP_DEV_PWD_MAX, LNP_DEFAULT_DEV_CREDENTIAL},
    {eLNP_SERVER_USER, LNP_SERVER_CRED_MAX, ""},
    {eLNP_SERVER_PASSWORD, LNP_SERVER_CRED_MAX, ""},
    {eLNP_ROOM_ID, LNP_ROOM_ID_MAX, ""},
    {eLNP_CLOUD_URL, LNP_URL_MAX, LNP_DEFAULT_CLOUD_URL},
};

// Rows are looked up by key: each sits at its key's place.
template <typename Row, size_t N>
constexpr bool InKeyOrder(const Row (&rows)[N])
{
    for (size_t i = 0; i < N; ++i)
        if ((size_t)rows[i].key != i)
            return false;
    return true;
}
static_assert(InKeyOrder(kNumberRows), "number rows out of key order");
static_assert(InKeyOrder(kTextRows), "text rows out of key order");

LnpSettings Defaults()
{
    LnpSettings s;
    for (const NumberRow& r : kNumberRows)
        s.number[r.key] = r.byDefault;
    for (const TextRow& r : kTextRows)
        s.text[r.key] = r.byDefault;
    return s;
}

// Built on first use, so settings read during static start-up see defaults.
struct Store {
    std::recursive_mutex lock;
    LnpSettings values = Defaults();
};
Store& TheStore()
{
    static Store store;
    return store;
}
}  // namespace

std::unique_lock<std::recursive_mutex> LnpSettingsLock()
{
    return std::unique_lock<std::recursive_mutex>(TheStore().lock);
}

LnpSettings LnpSettingsSnapshot()
{
    auto lk = LnpSettingsLock();
    LnpSettings copy = TheStore().values;
    for (int key = 0; key < eLNP_TEXT_COUNT; ++key)
        copy.text[key] = LnpSettingText((LnpTextKey)key);
    return copy;
}

int64_t LnpSettingGet(LnpSettingKey key)
{
    auto lk = LnpSettingsLock();
    return TheStore().values.number[key];
}

void LnpSettingSet(LnpSettingKey key, int64_t v)
{
    if (kNumberRows[key].kind == eKIND_FLAG)
        v = (v == 1) ? 1 : 0;
    auto lk = LnpSettingsLock();
    TheStore().values.number[key] = v;
}

std::string LnpSettingText(LnpTextKey key)
{
    auto lk = LnpSettingsLock();
    size_t size = 0;
    if (const char* own = LnpSettingBuffer(key, &size))
        return std::string(own, strnlen(own, size));
    return TheStore().values.text[key];
}

void LnpSettingSetText(LnpTextKey key, const char* text)
{
    std::string v = text ? std::string(text).substr(0, kTextRows[key].limit) : std::string();
    auto lk = LnpSettingsLock();
    size_t size = 0;
    if (char* own = LnpSettingBuffer(key, &size)) {
        const size_t n = v.size() < size ? v.size() : size - 1;
        memcpy(own, v.data(), n);
        memset(own + n, 0, size - n);
        return;
    }
    TheStore().values.text[key].swap(v);
}
