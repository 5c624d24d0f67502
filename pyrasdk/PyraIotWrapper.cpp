#include "pyrasdk/PyraIotWrapper.h"

extern "C" {

SESSION_HANDLE Wrapper_CreateSession(const char* uri)
{
    return CreateSession(uri);
}

void Wrapper_DestroySession(SESSION_HANDLE session)
{
    DestroySession(session);
}

CHANNEL_HANDLE Wrapper_OpenChannel(const char* cid, const char* key, SESSION_HANDLE session, const char* uri)
{
    return OpenChannel(cid, key, session, uri);
}

void Wrapper_CloseChannel(CHANNEL_HANDLE channel)
{
    CloseChannel(channel);
}

int Wrapper_SetDeviceMethodCallback(CHANNEL_HANDLE channel, IOTHUB_METHOD_CALLBACK cb, void* context)
{
    return IoTHubClient_SetDeviceMethodCallback(channel, cb, context);
}

int Wrapper_SetConnectionStatusCallback(CHANNEL_HANDLE channel, IOTHUB_STATUS_CALLBACK cb, void* context)
{
    return IoTHubClient_SetConnectionStatusCallback(channel, cb, context);
}

int Wrapper_SendMessageToChannelWithProperties(CHANNEL_HANDLE channel, const char* payload, const char* type,
                                               const char* stype, IOTHUB_CONFIRMATION_CALLBACK cb)
{
    return SendMessageToChannelWithProperties(channel, payload, type, stype, cb);
}

void Wrapper_SetIotLoggingOn(CHANNEL_HANDLE channel)
{
    SetIotLoggingOn(channel);
}

void Wrapper_SetLoggingCallback(IOTHUB_LOG_CALLBACK cb)
{
    SetLoggingCallback(cb);
}

int Wrapper_SetOption_KEEP_ALIVE(CHANNEL_HANDLE channel, int* seconds)
{
    return IoTHubClient_SetOption(channel, "c2d_keep_alive_freq_secs", seconds);
}

int Wrapper_SetCertificate(CHANNEL_HANDLE channel, const char* trustedCerts)
{
    return IoTHubClient_SetOption(channel, "TrustedCerts", trustedCerts);
}

int Wrapper_SetOption_TLS_VERSION(CHANNEL_HANDLE channel, int version)
{
    static const int kTlsVersions[] = {10, 11, 12};
    if (version < 0 || version > 2)
        return -1;
    int value = kTlsVersions[version];
    return IoTHubClient_SetOption(channel, "tls_version", &value);
}

int Wrapper_SetProxyOptions(CHANNEL_HANDLE channel, const char* host, int port, const char* user,
                            const char* password)
{
    IOTHUB_PROXY_OPTIONS options = {nullptr, 0, nullptr, nullptr};
    if (host != nullptr && *host != '\0')
        options.host = host;
    if (port > 0)
        options.port = port;
    if (user != nullptr && *user != '\0')
        options.username = user;
    if (password != nullptr && *password != '\0')
        options.password = password;
    return IoTHubClient_SetOption(channel, "proxy_data", &options);
}

int Wrapper_SetRetryPolicy(CHANNEL_HANDLE channel, size_t timeoutSec)
{
    return IoTHubClient_SetRetryPolicy(channel, IOTHUB_RETRY_EXPONENTIAL_BACKOFF_WITH_JITTER, timeoutSec);
}

void Wrapper_SetGetTimeOfDayCallback(IOTHUB_TIME_OF_DAY fn)
{
    IoTHubClient_SetGetTimeOfDayCallback(fn);
}

void Wrapper_IoTHubMessage_Destroy(IOTHUB_MESSAGE_HANDLE message)
{
    if (message != nullptr)
        IoTHubMessage_Destroy(message);
}

IOTHUB_CONTENT_TYPE Wrapper_IoTHubMessage_GetContentType(IOTHUB_MESSAGE_HANDLE message)
{
    return IoTHubMessage_GetContentType(message);
}

const char* Wrapper_IoTHubMessage_GetString(IOTHUB_MESSAGE_HANDLE message)
{
    return IoTHubMessage_GetString(message);
}

int Wrapper_IoTHubMessage_GetByteArray(IOTHUB_MESSAGE_HANDLE message, const unsigned char** bytes, size_t* size)
{
    return IoTHubMessage_GetByteArray(message, bytes, size);
}

const char* Wrapper_GetVersionString(void)
{
    return "1.9.1";
}

int Wrapper_GetConnectionStatus(int value)
{
    return value != 0 ? -1 : 0;
}

}  // extern "C"

int PyraHubSetChannelEndCallback(CHANNEL_HANDLE channel, IOTHUB_END_CALLBACK cb, void* context)
{
    return IoTHubClient_SetChannelEndCallback(channel, cb, context);
}

bool PyraHubOnChannelThread() { return IoTHubClient_OnChannelThread() != 0; }

void PyraHubCloseChannelLater(CHANNEL_HANDLE channel) { IoTHubClient_CloseChannelLater(channel); }

void PyraHubReapSession(SESSION_HANDLE session) { IoTHubClient_ReapSession(session); }
