// The only door to the IoT-hub client layer (platform/iothub): thin
// forwarders in the library's own argument order, exported under their plain
// names so the rest of the library never names the layer's interface.
#pragma once
#include "platform/iothub/IotHubClient.h"

#define PYRA_EXPORT __attribute__((visibility("default")))

extern "C" {
PYRA_EXPORT SESSION_HANDLE Wrapper_CreateSession(const char* uri);
PYRA_EXPORT void Wrapper_DestroySession(SESSION_HANDLE session);
PYRA_EXPORT CHANNEL_HANDLE Wrapper_OpenChannel(const char* cid, const char* key, SESSION_HANDLE session,
                                               const char* uri);
PYRA_EXPORT void Wrapper_CloseChannel(CHANNEL_HANDLE channel);
PYRA_EXPORT int Wrapper_SetDeviceMethodCallback(CHANNEL_HANDLE channel, IOTHUB_METHOD_CALLBACK cb, void* context);
PYRA_EXPORT int Wrapper_SetConnectionStatusCallback(CHANNEL_HANDLE channel, IOTHUB_STATUS_CALLBACK cb,
                                                    void* context);
PYRA_EXPORT int Wrapper_SendMessageToChannelWithProperties(CHANNEL_HANDLE channel, const char* payload,
                                                           const char* type, const char* stype,
                                                           IOTHUB_CONFIRMATION_CALLBACK cb);
PYRA_EXPORT void Wrapper_SetIotLoggingOn(CHANNEL_HANDLE channel);
PYRA_EXPORT void Wrapper_SetLoggingCallback(IOTHUB_LOG_CALLBACK cb);
PYRA_EXPORT int Wrapper_SetOption_KEEP_ALIVE(CHANNEL_HANDLE channel, int* seconds);
PYRA_EXPORT int Wrapper_SetCertificate(CHANNEL_HANDLE channel, const char* trustedCerts);
// 0, 1, 2: TLS 1.0, 1.1, 1.2; any other version -1 without a call.
PYRA_EXPORT int Wrapper_SetOption_TLS_VERSION(CHANNEL_HANDLE channel, int version);
PYRA_EXPORT int Wrapper_SetProxyOptions(CHANNEL_HANDLE channel, const char* host, int port, const char* user,
                                        const char* password);
PYRA_EXPORT int Wrapper_SetRetryPolicy(CHANNEL_HANDLE channel, size_t timeoutSec);
PYRA_EXPORT void Wrapper_SetGetTimeOfDayCallback(IOTHUB_TIME_OF_DAY fn);
PYRA_EXPORT void Wrapper_IoTHubMessage_Destroy(IOTHUB_MESSAGE_HANDLE message);
PYRA_EXPORT const char* Wrapper_GetVersionString(void);
// The content kind of a message and its text or bytes (for send confirmations).
PYRA_EXPORT IOTHUB_CONTENT_TYPE Wrapper_IoTHubMessage_GetContentType(IOTHUB_MESSAGE_HANDLE message);
PYRA_EXPORT const char* Wrapper_IoTHubMessage_GetString(IOTHUB_MESSAGE_HANDLE message);
PYRA_EXPORT int Wrapper_IoTHubMessage_GetByteArray(IOTHUB_MESSAGE_HANDLE message, const unsigned char** bytes,
                                                   size_t* size);
PYRA_EXPORT int Wrapper_GetConnectionStatus(int value);
}

// The ends of device channels; the library's own, not exported.
// The end callback of a channel (before its thread starts).
int PyraHubSetChannelEndCallback(CHANNEL_HANDLE channel, IOTHUB_END_CALLBACK cb, void* context);
// Whether this thread is a hub channel's (inside one of its callbacks).
bool PyraHubOnChannelThread();
// Closes a channel without waiting for its thread (the session joins it).
void PyraHubCloseChannelLater(CHANNEL_HANDLE channel);
// Joins and frees the session's channels that were closed on a hub thread
// and have ended.
void PyraHubReapSession(SESSION_HANDLE session);
