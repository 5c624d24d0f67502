#include "cloud/PyraConnector.h"

#include <fcntl.h>
#include <net/if.h>
#include <openssl/crypto.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>

#include "base/Clock.h"
#include "base/DeviceRoot.h"
#include "base/Globals.h"
#include "base/Log.h"
#include "cloud/PyraApply.h"
#include "cloud/PyraDeviceModel.h"
#include "cloud/PyraJson.h"
#include "cloud/PyraTelemetry.h"
#include "link/OemHooks.h"
#include "pyrasdk/include/PyraSdk.h"

// ---- work queue

namespace {
std::mutex g_pyraWorkLock;
std::deque<PyraWorkItem> g_pyraWork;
}  // namespace

void PyraWorkQueueInit() {}

void PushPyraWork(const PyraWorkItem& item)
{
    std::lock_guard<std::mutex> g(g_pyraWorkLock);
    g_pyraWork.push_back(item);
}

bool PopPyraWork(PyraWorkItem& item)
{
    std::lock_guard<std::mutex> g(g_pyraWorkLock);
    if (g_pyraWork.empty())
        return false;
    item = g_pyraWork.front();
    g_pyraWork.pop_front();
    return true;
}

size_t PyraWorkQueueLength()
{
    std::lock_guard<std::mutex> g(g_pyraWorkLock);
    return g_pyraWork.size();
}

void PyraWorkQueueClear()
{
    std::lock_guard<std::mutex> g(g_pyraWorkLock);
    g_pyraWork.clear();
}

// ---- connector state

std::atomic<int> g_bPyraOnline{0};
std::atomic<int> g_bPyraOffline{0};
std::atomic<int> g_nPyraOfflineCount{0};
std::atomic<int> g_nPyraHeartbeatSec{0};

namespace {

// The number of the library's current run: taken by each start, after the
// previous run's DeInit returned (its threads ended), so whatever the old
// run handed over carries the old number.
std::atomic<uint32_t> g_nPyraRun{0};

// A deployment endpoint of the first-contact service; the settings channel's
// pyracloud section delivers the URL in use at start-up.
const char kDefaultPyraCloudUrl[] = "https://firstcontact.pyracloud.net/api/device";
const char kPyraTokenPath[] = "/mnt/DeviceToken";
const char kPyraIfName[] = "br-lan";
const char kPyraCertPath[] = "/etc/ssl/certs/ca-certificates.crt";
const char kPyraSdkDebugFlag[] = "/root/pyra_sdk_debug";
const char kPyraDebugFlag[] = "/root/pyra_debug";

std::mutex g_pyraUrlLock;
std::string g_strPyraCloudUrl = kDefaultPyraCloudUrl;
std::mutex g_pyraMacLock;
std::string g_strPyraMacAddress;

// What the library was started with; kept alive until it is stopped.
struct Session {
    bool serving = false;
    int lanDhcp = 0;
    int notOnlinePasses = 0;
    std::string url;
    std::string token;
    std::string certPath;
};
Session g_session;  // connector thread only

}  // namespace

std::string PyraMacAddress()
{
    std::lock_guard<std::mutex> g(g_pyraMacLock);
    return g_strPyraMacAddress;
}

std::string GetPyraCloudUrl()
{
    std::lock_guard<std::mutex> g(g_pyraUrlLock);
    return g_strPyraCloudUrl;
}

void SetPyraCloudUrl(const char* url)
{
    std::lock_guard<std::mutex> g(g_pyraUrlLock);
    g_strPyraCloudUrl = url ? url : "";
}

int IsLanDhcp()
{
    const std::string proto = DeviceTextOf(DeviceText::LanProto);
    return proto.empty() || proto.find("static") != std::string::npos ? 0 : 1;
}

int GetMacAddressString(const char* ifName)
{
    if (!ifName || strlen(ifName) >= IFNAMSIZ)
        return -1;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct ifreq req;
    memset(&req, 0, sizeof req);
    memcpy(req.ifr_name, ifName, strlen(ifName));
    const int rc = ioctl(fd, SIOCGIFHWADDR, &req);
    close(fd);
    if (rc < 0)
        return -1;
    const unsigned char* a = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
    char text[18];
    snprintf(text, sizeof text, "%02x.%02x.%02x.%02x.%02x.%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    std::lock_guard<std::mutex> g(g_pyraMacLock);
    g_strPyraMacAddress = text;
    return 0;
}

namespace {
// Zeroes a secret's bytes before it is dropped; its buffer stays allocated
// (the next content reuses it).
void WipeSecret(std::string& secret)
{
    if (!secret.empty())
        OPENSSL_cleanse(&secret[0], secret.size());
    secret.clear();
}
}  // namespace

// Read at its size in one buffer, with descriptor calls: a buffer grown
// while reading, or a stream's own buffer, would leave copies of the
// (secret) content behind in freed memory.
bool ReadWholeFile(const char* absPath, std::string& out)
{
    const int fd = open(DevicePath(absPath).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 0) {
        close(fd);
        return false;
    }
    WipeSecret(out);
    const size_t size = static_cast<size_t>(st.st_size);
    out.resize(size);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, &out[got], size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got != size) {
        PyraDebugLog(0, "Failed to read entire file: read %d out of %d\n", static_cast<int>(got),
                     static_cast<int>(size));
        OPENSSL_cleanse(&out[got], size - got);
        out.resize(got);
        return false;
    }
    return true;
}

// ---- logging

const char* PyraLevelLabel(int level)
{
    static const char* const kLabels[] = {"ERROR", "WARNING", "NOTICE",  "INFO",
                                          "OK",    "DEBUG",   "VERBOSE", "EXTRA-VERBOSE"};
    if (level < 0 || level >= static_cast<int>(sizeof kLabels / sizeof kLabels[0]))
        return "DEBUG";
    return kLabels[level];
}

namespace {
bool PyraLogOn()
{
    return FlagFileExists(kPyraDebugFlag) || FlagFileExists(kPyraSdkDebugFlag);
}
}  // namespace

void PyraDebugLog(int level, const char* fmt, ...)
{
    if (!PyraLogOn())
        return;
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    printf("%s: %s\n", PyraLevelLabel(level), line);
    fflush(stdout);
}

int PyraConnected_Log(int level, const char* text, int length)
{
    if (!text || length <= 0 || !PyraLogOn())
        return 0;
    printf("%s: %.*s\n", PyraLevelLabel(level), static_cast<int>(strnlen(text, static_cast<size_t>(length))),
           text);
    fflush(stdout);
    return 0;
}

// ---- events

Json::Value NewPyraEvent()
{
    Json::Value event(Json::objectValue);
    event["EventPayload"]["Payload"] = Json::Value(Json::arrayValue);
    event["EventPayload"]["Version"] = "1.0";
    return event;
}

Json::Value& PyraEventPayload(Json::Value& event)
{
    return event["EventPayload"]["Payload"];
}

void AppendTelemetry(const Json::Value& element, Json::Value& event)
{
    PyraEventPayload(event).append(element);
    event["EventPayload"]["PayloadType"] = "PyraCloud_Telemetry";
}

namespace {

using ElementHandler = void (*)(const Json::Value& device, const std::string& type, Json::Value& event);

struct WorkTypeRow {
    const char* type;
    ElementHandler handler;
    bool wholeElement;  // the handler gets the element, not its "Device"
};

void Telemetry(const Json::Value& element, const std::string&, Json::Value& event)
{
    AppendTelemetry(element, event);
}

const WorkTypeRow kWorkTypes[] = {
    {"PyraSdk_GetDevice", InternalRetrieve, false},
    {"PyraCloud_GetLumaflow", InternalRetrieve, false},
    {"PyraCloud_SetLumaflow", InternalApply, false},
    {"PyraCloud_Telemetry", Telemetry, true},
};

const WorkTypeRow* FindWorkType(const std::string& type)
{
    for (const WorkTypeRow& row : kWorkTypes)
        if (type == row.type)
            return &row;
    return nullptr;
}

void SendEvent(const Json::Value& event)
{
    const std::string text = PyraCompactJson(event);
    PyraDebugLog(5, " EventPayload  = %s ", text.c_str());
    const Json::Value* inner = PyraMember(event, "EventPayload");
    const Json::Value* payload = inner ? PyraMember(*inner, "Payload") : nullptr;
    if (!payload || payload->empty())
        return;
    PyraConnected_Event(text.c_str(), static_cast<int>(text.size()));
    PyraDebugLog(2, "Send the event to the SDK success");
}

}  // namespace

void ServePyraWorkItem(const PyraWorkItem& item)
{
    PyraDebugLog(5, "PyraThreadWork-2-: type: %s, payload: %s", item.PayloadType.c_str(),
                 PyraCompactJson(item.payload).c_str());
    const bool thisRun = item.run == g_nPyraRun.load();
    Json::Value event = NewPyraEvent();
    if (!item.payload.isArray())
        return;
    for (const Json::Value& element : item.payload) {
        const Json::Value* device = PyraMember(element, "Device");
        Json::Value withoutStatus;
        if (!thisRun && device && device->isObject() && device->isMember(kPyraConnectionStatusKey)) {
            PyraDebugLog(5, "PyraThreadWork, connection status of an earlier run left out");
            withoutStatus = *device;
            withoutStatus.removeMember(kPyraConnectionStatusKey);
            device = &withoutStatus;
        }
        if (!device) {
            PyraDebugLog(0, "PyraThreadWork, 'Device' property not found in payload");
            continue;
        }
        if (!device->isObject()) {
            PyraDebugLog(0, "PyraThreadWork, received invalid lumaflow json");
            continue;
        }
        const WorkTypeRow* row = FindWorkType(item.PayloadType);
        if (!row) {
            PyraDebugLog(1, "PyraThreadWork, unsupported event: %s", item.PayloadType.c_str());
            continue;
        }
        row->handler(row->wholeElement ? element : *device, item.PayloadType, event);
        if (thisRun)
            g_session.notOnlinePasses = 0;
        SendEvent(event);
    }
}

// ---- start, passes, stop

namespace {

bool StartLibrary()
{
    Session& s = g_session;
    s.lanDhcp = IsLanDhcp();
    s.url = GetPyraCloudUrl();
    WipeSecret(s.token);
    ReadWholeFile(kPyraTokenPath, s.token);  // none: the library refuses the start
    if (GetMacAddressString(kPyraIfName) != 0) {
        PyraDebugLog(0, "Failed to get MAC address...exiting!!!");
        return false;
    }
    PyraDebugLog(3, " HOSTNAME <%s>\n", OEM_Hostname());
    PyraDebugLog(3, " SERIAL NUM <%s>\n", DeviceTextOf(DeviceText::DisplaySerialNo).c_str());
    PyraDebugLog(3, " CLOUD_URL <%s>\n", s.url.c_str());
    PyraDebugLog(3, " Device Token Path %s\n", kPyraTokenPath);
    PyraDebugLog(3, " MACADDR <%s>\n", PyraMacAddress().c_str());

    s.certPath = DevicePath(kPyraCertPath);
    PYRASDK_MODULE_CONFIG_STRUCT config;
    memset(&config, 0, sizeof config);
    config.szCloudUrl = s.url.c_str();
    config.bQuillonEnabled = 1;
    config.pApplyFun = PyraConnected_Apply;
    config.pRetrieveFun = PyraConnected_Retrieve;
    config.pLogFun = PyraConnected_Log;
    config.nLogLevel = FlagFileExists(kPyraSdkDebugFlag) ? 5 : 2;
    config.szCertPath = s.certPath.c_str();
    config.szDeviceToken = s.token.empty() ? nullptr : reinterpret_cast<const unsigned char*>(s.token.data());
    config.nDeviceTokenLen = static_cast<int>(s.token.size());
    PyraDebugLog(2, "Initailizing SDK");
    g_nPyraRun.fetch_add(1);
    const int rc = PyraConnected_Init(&config);
    if (rc != 0) {
        PyraDebugLog(0, "PyraConnected_Init failed %d...exiting!!!", rc);
        WipeSecret(s.token);
        return false;
    }
    PyraDebugLog(2, "Done with Initailizing SDK....!");
    s.notOnlinePasses = 0;
    g_nPyraOfflineCount = 0;
    g_bPyraOnline = 0;
    g_bPyraOffline = 0;
    s.serving = true;
    return true;
}

// One pass of serving; false when the library is to be stopped.
bool ServePass()
{
    Session& s = g_session;
    if (GetPyraCloudUrl() != s.url || IsLanDhcp() != s.lanDhcp) {
        ClockSleepMs(kPyraPassMs);
        PyraDebugLog(5, "changed url and restart PYRA works!!!");
        return false;
    }
    PyraWorkItem item;
    if (PopPyraWork(item))
        ServePyraWorkItem(item);
    if (g_bPyraOnline != 1 && ++s.notOnlinePasses >= kPyraNotOnlinePasses) {
        PyraDebugLog(5, "PYRA connnect over time reset PYRA !!!\n");
        return false;
    }
    if (g_bPyraOffline) {
        const unsigned count = static_cast<unsigned>(++g_nPyraOfflineCount);
        if (count > 2u * static_cast<unsigned>(g_nPyraHeartbeatSec.load())) {
            PyraDebugLog(5, "PYRA OFFLINE over time, reset PYRA connect phtread !!!\n");
            return false;
        }
    }
    return true;
}

}  // namespace

void PyraConnectorDeInit()
{
    StopPyraTelemetry();
    PyraConnected_DeInit();
    g_session.serving = false;
    WipeSecret(g_session.token);
}

bool PyraConnectorServing() { return g_session.serving; }

uint32_t PyraConnectorStep(bool stopping)
{
    if (!g_session.serving) {
        if (stopping || !IsPyraCloudEnabled())
            return kPyraPassMs;
        // A failed start waits before the next attempt instead of spinning.
        return StartLibrary() ? 0 : kPyraRetryPauseMs;
    }
    if (stopping || !IsPyraCloudEnabled() || !ServePass()) {
        PyraConnectorDeInit();
        return stopping ? 0 : kPyraPassMs;
    }
    return kPyraPassMs;
}

void PyraConnectorRun(const std::atomic<int>& stop)
{
    while (!stop) {
        const uint32_t ms = PyraConnectorStep(false);
        if (ms)
            ClockSleepMs(ms);
    }
    if (g_session.serving)
        PyraConnectorStep(true);
}

void* PyraThreadWork(void*)
{
    PyraConnectorRun(g_bQuit);
    return nullptr;
}

int PyraQueueRequest(const char* text, int length, const char* envelope,
                     std::initializer_list<const char*> acceptedTypes)
{
    Json::Value root;
    if (!PyraParseJson(text, length, root))
        return -1;
    const Json::Value* request = PyraMember(root, envelope);
    if (!request || !request->isObject() || request->empty())
        return -1;
    const Json::Value* type = PyraMember(*request, "PayloadType");
    if (!type || !type->isString())
        return -1;
    PyraWorkItem item;
    item.PayloadType = type->asString();
    item.run = g_nPyraRun.load();
    bool accepted = false;
    for (const char* t : acceptedTypes)
        accepted = accepted || item.PayloadType == t;
    const Json::Value* payload = PyraMember(*request, "Payload");
    if (!accepted || !payload || !payload->isArray() || payload->empty())
        return -1;
    item.payload = *payload;
    PushPyraWork(item);
    return 0;
}
