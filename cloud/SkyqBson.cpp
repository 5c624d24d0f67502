#include "cloud/SkyqBson.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/Log.h"
#include "cloud/SkyqClient.h"
#include "cloud/SkyqCmd.h"
#include "cloud/SkyqUtil.h"
#include "link/OemHooks.h"

namespace {
const int kSchemaVersion = 21;
const int kRequestRegistration = 2;
const int kRequestHeartbeat = 3;
const int kStatusOk = 8;

void PutText(bson_t* d, const char* key, const char* v) { bson_append_utf8(d, key, -1, v ? v : "", -1); }
void PutInt(bson_t* d, const char* key, int32_t v) { bson_append_int32(d, key, -1, v); }
void PutLong(bson_t* d, const char* key, int64_t v) { bson_append_int64(d, key, -1, v); }

void PutEmptyArray(bson_t* d, const char* key)
{
    bson_t a;
    bson_append_array_begin(d, key, -1, &a);
    bson_append_array_end(d, &a);
}

void PutStatus(bson_t* d, int res)
{
    bson_t s;
    bson_append_document_begin(d, "Status", -1, &s);
    PutInt(&s, "Sub", 0);
    bson_append_null(&s, "QoS", -1);
    PutLong(&s, "MsgId", 0);
    PutInt(&s, "ActType", 0);
    bson_append_null(&s, "Act", -1);
    PutInt(&s, "Res", res);
    PutText(&s, "StatusDescription", "");
    bson_append_document_end(d, &s);
}

void PutSlv(bson_t* d)
{
    bson_t s;
    bson_append_document_begin(d, "Slv", -1, &s);
    PutInt(&s, "Status", 2);
    PutInt(&s, "Num", 0);
    PutInt(&s, "IpId", 0);
    PutText(&s, "Host", "");
    bson_append_document_end(d, &s);
}

// The file-request fields AppRequest and AppRequest2 share.
void PutAppRequestFields(bson_t* s)
{
    PutInt(s, "Cmd", 0);
    PutText(s, "TagName", "");
    PutInt(s, "Flags", 0);
    PutText(s, "FileName", "");
    PutLong(s, "FileSize", 0);
    PutInt(s, "RequestId", 0);
    PutText(s, "FileIndex", "");
}

void PutAppRequest(bson_t* d)
{
    bson_t s;
    bson_append_document_begin(d, "AppRequest", -1, &s);
    PutAppRequestFields(&s);
    bson_append_document_end(d, &s);
}

void PutAppRequest2(bson_t* d)
{
    bson_t s;
    bson_append_document_begin(d, "AppRequest2", -1, &s);
    PutInt(&s, "Slot", 0);
    PutEmptyArray(&s, "UserDefinedMessage");
    PutAppRequestFields(&s);
    bson_append_document_end(d, &s);
}

// Elements 1 to 12 of both requests; the six identity texts in order Did,
// Ver, Build, Boot, BootReason, HostName.
void PutHeader(bson_t* d, int requestType, const char* key, int cls, int vid, const char* const texts[6])
{
    static const char* const kTextKeys[6] = {"Did", "Ver", "Build", "Boot", "BootReason", "HostName"};
    PutText(d, "ID", OEM_MacAddressString());
    PutInt(d, "SchemaVersion", kSchemaVersion);
    PutInt(d, "RequestType", requestType);
    PutText(d, "Key", key);
    PutInt(d, "Cls", cls);
    PutInt(d, "Vid", vid);
    for (int i = 0; i < 6; ++i)
        PutText(d, kTextKeys[i], texts[i]);
}

// ---- reading replies --------------------------------------------------------

// A peer's double as an integer: truncated toward zero, NaN as 0, and values
// beyond the 64-bit range held at its ends (converting those is undefined).
int64_t DoubleToInt64(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= 9223372036854775807.0)
        return INT64_MAX;
    if (v <= -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(v);
}

int64_t ReadInt(const bson_iter_t* it)
{
    switch (bson_iter_type(it)) {
    case BSON_TYPE_INT32: return bson_iter_int32(it);
    case BSON_TYPE_INT64: return bson_iter_int64(it);
    case BSON_TYPE_DOUBLE: return DoubleToInt64(bson_iter_double(it));
    default: return 0;
    }
}

// The element's text up to max bytes (and its first NUL); *whole false when
// it was longer.
std::string ReadText(const bson_iter_t* it, size_t max, bool* whole = nullptr)
{
    uint32_t len = 0;
    const char* s = nullptr;
    if (BSON_ITER_HOLDS_UTF8(it))
        s = bson_iter_utf8(it, &len);
    else if (BSON_ITER_HOLDS_SYMBOL(it))
        s = bson_iter_symbol(it, &len);
    if (!s)
        len = 0;
    const size_t n = s ? strnlen(s, len < max ? len : max) : 0;
    if (whole)
        *whole = len <= max;
    return std::string(s ? s : "", n);
}

bool Find(const bson_t* doc, const char* key, bson_iter_t* it) { return bson_iter_init_find(it, doc, key); }
bool FindSet(const bson_t* doc, const char* key, bson_iter_t* it)
{
    return Find(doc, key, it) && !BSON_ITER_HOLDS_NULL(it);
}
bool FindIn(const bson_iter_t* parent, const char* key, bson_iter_t* it)
{
    bson_iter_t child;
    if (!(BSON_ITER_HOLDS_DOCUMENT(parent) || BSON_ITER_HOLDS_ARRAY(parent)) || !bson_iter_recurse(parent, &child))
        return false;
    return bson_iter_find(&child, key) && (*it = child, true);
}

int64_t IntIn(const bson_iter_t* parent, const char* key)
{
    bson_iter_t it;
    return FindIn(parent, key, &it) ? ReadInt(&it) : 0;
}

int SecureFrom(int64_t v, const char* invalidText)
{
    if (v == 0 || v == 1 || v == 2)
        return (int)v;
    LnpLog("%s", invalidText);
    return 0;
}

// A server from a member of GroupServers or Con; false when its host text is
// longer than a host can be.
bool ReadServer(const bson_iter_t* member, const char* invalidSecure, ServerRef* out)
{
    bson_iter_t it;
    bool whole = true;
    std::string host;
    if (FindIn(member, "Host", &it))
        host = ReadText(&it, kSkyqHostTextMax, &whole);
    *out = std::make_shared<ServerInfo>();
    (*out)->host = host;
    (*out)->port = (int)IntIn(member, "Port");
    (*out)->secure = SecureFrom(IntIn(member, "Secure"), invalidSecure);
    return whole;
}

void HandToHandler(SkyqCommand* cmd)
{
    if (CmdHandler* h = g_pCmdHandler.load())
        h->ProcessCmd(cmd);
}

void LogMessage(const bson_t* reply)
{
    bson_iter_t it;
    if (FindSet(reply, "Message", &it))
        LnpLogError("ERROR, response returned: %s", ReadText(&it, 255).c_str());
}

void SetDefUrl(const std::string& url)
{
    SkyqSetPostUrl(url);
    OEM_Set_Cloud_RegistrationUrl(url.c_str());
}
}  // namespace

int BuildRegistrationBson(bson_t* doc, const char* key, int cls, int vid)
{
    const std::string host = OEM_Hostname() ? OEM_Hostname() : "";
    const char* const texts[6] = {skyq_get_device_name(), OEM_DeviceVersion(), OEM_BuildTime(),
                                  OEM_BootTime(),         OEM_BootReason(),    host.c_str()};
    PutHeader(doc, kRequestRegistration, key, cls, vid, texts);
    PutStatus(doc, 0);
    PutSlv(doc);
    PutAppRequest(doc);
    PutEmptyArray(doc, "App");
    return 1;
}

int BuildFirstRegistrationBson(bson_t* doc)
{
    return BuildRegistrationBson(doc, "", skyq_get_device_class(), skyq_get_vendor_id());
}

int BuildExhaustedRegistrationBson(bson_t* doc)
{
    return BuildRegistrationBson(doc, SkyqKey().c_str(), 7, 2);
}

int BuildHeartbeatBson(bson_t* doc)
{
    const char* const texts[6] = {"", "", "", "", "", ""};
    PutHeader(doc, kRequestHeartbeat, SkyqKey().c_str(), 0, 0, texts);
    PutStatus(doc, kStatusOk);
    PutSlv(doc);
    PutAppRequest(doc);
    PutAppRequest2(doc);
    PutEmptyArray(doc, "App");
    PutEmptyArray(doc, "App21");
    return 1;
}

bool SkyqReplyToBson(const uint8_t* data, size_t len, bson_t* doc)
{
    if (!data || len < 5 || !bson_init_static(doc, data, len))
        return false;
    size_t offset = 0;
    if (!bson_validate(doc, BSON_VALIDATE_NONE, &offset)) {
        bson_destroy(doc);
        return false;
    }
    return true;
}

bool ParseRegistrationKey(const bson_t* reply, bson_t* keyed)
{
    if (!reply) {
        LnpLogError("bson response can not be null.");
        return false;
    }
    bson_iter_t it;
    if (!FindSet(reply, "Key", &it)) {
        LnpLogError("ERROR, Failed to retrieve key from qeltra. Stopping registration.");
        LogMessage(reply);
        return false;
    }
    const std::string key = ReadText(&it, kSkyqReplyTextMax);
    if (key.empty()) {
        LogMessage(reply);
        LnpLogError("ERROR, Failed to retrieve key, value is empty, from qeltra. Stopping registration.");
        return false;
    }
    SkyqSetKey(key);
    bson_init(keyed);
    BuildRegistrationBson(keyed, key.c_str(), skyq_get_device_class(), skyq_get_vendor_id());
    return true;
}

int ParseRegistrationResponse(const bson_t* reply)
{
    bson_iter_t servers, member, it;
    if (!reply || !Find(reply, "GroupServers", &servers)) {
        LnpLogError("Failed to receive GroupServers, setting nothing");
        return 0;
    }
    SkyqCommand cmd;
    cmd.type = SKYQ_CMD_NEW_LIST;
    if ((BSON_ITER_HOLDS_ARRAY(&servers) || BSON_ITER_HOLDS_DOCUMENT(&servers)) && bson_iter_recurse(&servers, &member)) {
        while (bson_iter_next(&member)) {
            ServerRef s;
            if (!ReadServer(&member, "Invalid Secure parameter from server, defaulting to NA", &s)) {
                // A cut name could still look valid and lead to another host.
                LnpLogError("host value from server too long, leaving it out of the list");
                continue;
            }
            cmd.servers.push_back(s);
            ++cmd.count;
        }
    }
    HandToHandler(&cmd);
    if (Find(reply, "Reg", &servers)) {
        g_nSkyqHeartbeatInterval = (int)IntIn(&servers, "Int");
        if (FindIn(&servers, "DefUrl", &it) && !BSON_ITER_HOLDS_NULL(&it)) {
            const std::string url = ReadText(&it, kSkyqReplyTextMax);
            SetDefUrl(url);
            LnpLog("DEF URL: %s", url.c_str());
        }
        if (FindIn(&servers, "RedUrl", &it) && !BSON_ITER_HOLDS_NULL(&it)) {
            const std::string url = ReadText(&it, kSkyqReplyTextMax);
            SkyqSetPostUrl(url);
            LnpLog("RED URL: %s", url.c_str());
        }
    }
    return 1;
}

namespace {
// Step 2 of the heartbeat reply: false when reading stops at the key.
bool HeartbeatKeyMatches(const bson_t* reply)
{
    bson_iter_t it;
    if (!FindSet(reply, "Key", &it))
        return true;
    if (ReadText(&it, 15) == SkyqKey()) {
        LnpLog("Received key from server in heartbeat match");
        return true;
    }
    const int n = ++g_nSkyqKeyErrorCount;
    if (n < kSkyqKeyErrorLimit) {
        LnpLog("Received Invalid key from server in heartbeat, Error count increasing to %d, until %d attempt(s)\r\n", n,
               kSkyqKeyErrorLimit);
    } else {
        LnpLogError("Received Invalid key from server in heartbeat, Error count exceeded error bound of %d, reregistering\r\n",
                    kSkyqKeyErrorLimit);
        g_bSkyqKeyError = 1;
    }
    return false;
}

bool NextRegElement(bson_iter_t* reg, bool mustBeSet, const char* missingText)
{
    if (bson_iter_next(reg) && !(mustBeSet && BSON_ITER_HOLDS_NULL(reg)))
        return true;
    LnpLog("%s", missingText);
    return false;
}

// Step 5: the Reg part, read by position.
bool HeartbeatReg(const bson_t* reply)
{
    bson_iter_t it, reg;
    if (!FindSet(reply, "Reg", &it) || !(BSON_ITER_HOLDS_DOCUMENT(&it) || BSON_ITER_HOLDS_ARRAY(&it)) ||
        !bson_iter_recurse(&it, &reg)) {
        LnpLog("Heartbeat failed to find Reg bson value, bad response, returning\r");
        return false;
    }
    if (!bson_iter_next(&reg) || !BSON_ITER_HOLDS_INT32(&reg)) {
        LnpLog("Heartbeat received incomplete Reg - Int\r");
        return false;
    }
    g_nSkyqHeartbeatInterval = bson_iter_int32(&reg);
    if (!NextRegElement(&reg, true, "Heartbeat received incomplete Reg - missing subscription\r"))
        return false;
    if (BSON_ITER_HOLDS_INT32(&reg))
        LnpLog("Subscription %d\n", bson_iter_int32(&reg));
    if (!NextRegElement(&reg, false, "Heartbeat received incomplete Reg - missing DefUrl\r"))
        return false;
    if (BSON_ITER_HOLDS_UTF8(&reg)) {
        const std::string url = ReadText(&reg, kSkyqReplyTextMax);
        SetDefUrl(url);
        LnpLog("parse heartbeat type=%d defUrl:%s\r\n", (int)bson_iter_type(&reg), url.c_str());
    }
    if (!NextRegElement(&reg, false, "Heartbeat received incomplete Reg - missing RedUrl\r"))
        return false;
    if (BSON_ITER_HOLDS_UTF8(&reg)) {
        const std::string url = ReadText(&reg, kSkyqReplyTextMax);
        SkyqSetPostUrl(url);
        LnpLog("Parse heartbeat redUrl:%s\r\n", url.c_str());
    }
    return true;
}

// Steps 6 to 8: the commands of Cmd21.Con.
bool HeartbeatCommands(const bson_t* reply)
{
    bson_iter_t cmd21, con, member;
    if (!Find(reply, "Cmd21", &cmd21)) {
        LnpLog("Parse heartbeat failed to find Cmd21 bson tag\r");
        return false;
    }
    if (!FindIn(&cmd21, "Con", &con)) {
        LnpLog("Parse heartbeat failed to find Con bson tag");
        return false;
    }
    SkyqCommand cmd;
    if ((BSON_ITER_HOLDS_ARRAY(&con) || BSON_ITER_HOLDS_DOCUMENT(&con)) && bson_iter_recurse(&con, &member)) {
        while (bson_iter_next(&member)) {
            cmd.type = (int)IntIn(&member, "Cmd");
            ServerRef s;
            if (!ReadServer(&member, "Invalid Secure parameter from server, setting to NA", &s)) {
                LnpLog("failed to retrieve host value, not sending commands");
                return false;
            }
            cmd.servers.push_back(s);
            ++cmd.count;
        }
    }
    if (cmd.count > 0)
        HandToHandler(&cmd);
    return true;
}

int64_t TopInt(const bson_t* reply, const char* key)
{
    bson_iter_t it;
    return Find(reply, key, &it) ? ReadInt(&it) : 0;
}
}  // namespace

int parseHeartbeatResponse(const bson_t* reply)
{
    if (!reply) {
        LnpLog("parseHeartbeatResponse: Heartbeat response was null, not valid, returning false\r");
        return 0;
    }
    if (!HeartbeatKeyMatches(reply))
        return 0;
    const int64_t type = TopInt(reply, "ResponseType");
    if (type != kRequestHeartbeat) {
        LnpLog("Heartbeat response value, returned incorrect value: %d\r\n", (int)type);
        return 0;
    }
    const int64_t status = TopInt(reply, "Status");
    if (status != kStatusOk) {
        LnpLog("Heartbeat response status, returned incorrect value: %d\r\n", (int)status);
        return 0;
    }
    if (!HeartbeatReg(reply) || !HeartbeatCommands(reply))
        return 0;
    return 1;
}
