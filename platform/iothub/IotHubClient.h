/* The IoT-hub client layer the device-cloud library calls: hub sessions (one
 * per hub "host[:port]", default port 8883; an IPv6 address alone or as
 * "[address]:port") and channels on them (one MQTT client per connection,
 * over TLS 1.2 with the peer verified). A channel logs in as a hub expects
 * (IotHubLogin.h): client id the Cid, user name "{host}/{Cid}/?api-version=
 * 2021-04-12", password a shared-access signature token derived from the key
 * (base64 text), valid for an hour and renewed with a new connection after
 * 48 minutes. A channel connects without blocking its caller, within
 * 10 s per attempt, and CloseChannel returns at once whatever the hub does,
 * or the resolver: a hub's name is looked up once per attempt, the client
 * connects to the address found and verifies the TLS peer against the name.
 * C and C++. */
#ifndef BRIDGED_IOTHUB_CLIENT_H
#define BRIDGED_IOTHUB_CLIENT_H

#include <stddef.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct IOTHUB_SESSION_TAG* SESSION_HANDLE;
typedef struct IOTHUB_CHANNEL_TAG* CHANNEL_HANDLE;
typedef struct IOTHUB_MESSAGE_TAG* IOTHUB_MESSAGE_HANDLE;

/* Connection status: result 0 authenticated, 1 not; reasons below. */
enum {
    IOTHUB_REASON_RETRY_EXPIRED = 3,  /* the retry window ended: no more retries */
    IOTHUB_REASON_BAD_CREDENTIAL = 2, /* the hub refused the Cid and key */
    IOTHUB_REASON_NO_NETWORK = 4,     /* network or TLS failure before connecting */
    IOTHUB_REASON_COMMUNICATION_ERROR = 5, /* lost after being up */
    IOTHUB_REASON_CONNECTION_OK = 6,
};
/* Send confirmation results: 0 delivered, others not. */
enum {
    IOTHUB_CONFIRMATION_OK = 0,
    IOTHUB_CONFIRMATION_BECAUSE_DESTROY = 1,
    IOTHUB_CONFIRMATION_MESSAGE_TIMEOUT = 2,
    IOTHUB_CONFIRMATION_ERROR = 3,
};
typedef enum { IOTHUB_CONTENT_BYTEARRAY = 0, IOTHUB_CONTENT_STRING = 1, IOTHUB_CONTENT_UNKNOWN = 2 } IOTHUB_CONTENT_TYPE;

typedef void (*IOTHUB_STATUS_CALLBACK)(int result, int reason, void* context);
/* Answers a cloud method: the status; *answer is malloc'ed by the callback
 * and freed by this library. */
typedef int (*IOTHUB_METHOD_CALLBACK)(const char* method, const unsigned char* payload, size_t size,
                                      unsigned char** answer, size_t* answerSize, void* context);
/* Once per accepted message; the callback owns the handle. */
typedef void (*IOTHUB_CONFIRMATION_CALLBACK)(int result, IOTHUB_MESSAGE_HANDLE message);
typedef void (*IOTHUB_LOG_CALLBACK)(int category, const char* file, const char* function, int line,
                                    unsigned options, const char* format, ...);
typedef int (*IOTHUB_TIME_OF_DAY)(struct timeval* tv, struct timezone* tz);

/* The value of the "proxy_data" option (refused: channels connect directly). */
typedef struct {
    const char* host;
    int port;
    const char* username;
    const char* password;
} IOTHUB_PROXY_OPTIONS;

/* IoTHubClient_SetRetryPolicy's policy: exponential back-off with jitter. */
#define IOTHUB_RETRY_EXPONENTIAL_BACKOFF_WITH_JITTER 5

SESSION_HANDLE CreateSession(const char* uri);
/* Closes the channels still open, and returns once every channel thread of
 * the session has ended and every channel is freed, also those of channels
 * closed from their own callback, however far that close got, and those
 * being closed by a CloseChannel on another thread (called from a channel's
 * callback, it leaves that one thread to end after the callback). A
 * channel's callback may close its own channel meanwhile. Only a name
 * look-up in progress may outlast it: it ends with the resolver's answer and
 * touches nothing of the session's. */
void DestroySession(SESSION_HANDLE session);
/* NULL also while the session is being destroyed. */
CHANNEL_HANDLE OpenChannel(const char* cid, const char* key, SESSION_HANDLE session, const char* uri);
/* Returns once the channel's thread has ended and the channel is freed.
 * Called from a callback of any channel (its own or another's, of any
 * session) it never waits for a channel's thread: it stops the channel (no
 * message or status is taken for a callback after it; a callback already
 * taken may still run, and may be the one waiting for this), returns at once, and the
 * session joins that thread; the end callback tells when the channel calls
 * nothing more. A channel that someone else is closing already
 * (its session's destroy, a close on another thread) is left to them: this
 * returns at once, so a close racing DestroySession of its session is safe.
 * Closing a handle the host closed before is a fault of the host's (the
 * handle may have been reused). */
void CloseChannel(CHANNEL_HANDLE channel);
/* Closes as CloseChannel does from a channel's callback, from any thread:
 * it stops the channel, never waits for its thread and returns; the end
 * callback tells when the channel calls nothing more, and the session joins
 * its thread (IoTHubClient_ReapSession, DestroySession). For a caller inside
 * a callback of its own that a channel's callback may be waiting for. */
void IoTHubClient_CloseChannelLater(CHANNEL_HANDLE channel);
int IoTHubClient_SetDeviceMethodCallback(CHANNEL_HANDLE channel, IOTHUB_METHOD_CALLBACK cb, void* context);
int IoTHubClient_SetConnectionStatusCallback(CHANNEL_HANDLE channel, IOTHUB_STATUS_CALLBACK cb, void* context);
/* Called once, after the channel was closed, when neither its status nor
 * its method callback can be called any more (so their contexts may go): on
 * the channel's thread as its last act, or on the close's thread when the
 * channel's thread never started. It may not close or destroy anything of
 * this layer. Set before the channel's
 * first send or method callback (which start its thread): 1 otherwise. */
typedef void (*IOTHUB_END_CALLBACK)(void* context);
int IoTHubClient_SetChannelEndCallback(CHANNEL_HANDLE channel, IOTHUB_END_CALLBACK cb, void* context);
/* 1 on a thread of a channel (inside one of its callbacks), else 0. */
int IoTHubClient_OnChannelThread(void);
/* Joins the threads of the session's channels that were closed on a
 * channel's thread (or by IoTHubClient_CloseChannelLater) and have ended
 * (past their last callback; one whose thread never started ended with its
 * close), and frees those channels; the others stay for a later call or DestroySession. It
 * waits only for threads past their last callback; call it where a join is
 * allowed (not from a callback of the layer). */
void IoTHubClient_ReapSession(SESSION_HANDLE session);
/* 0 when accepted: kept until sent, even before the connection is up. The
 * confirmation comes once: OK when the hub acknowledged it, or a failure
 * after which the message is never sent again. A message not acknowledged
 * when a connection ends is sent again on the next one, until its time-out;
 * the time-out is confirmed when it passes, connected or not. Once the retry
 * window ended (status 1, IOTHUB_REASON_RETRY_EXPIRED) a message is refused
 * at once: 1, and no confirmation. */
int SendMessageToChannelWithProperties(CHANNEL_HANDLE channel, const char* payload, const char* type,
                                       const char* stype, IOTHUB_CONFIRMATION_CALLBACK cb);
void SetIotLoggingOn(CHANNEL_HANDLE channel);
void SetLoggingCallback(IOTHUB_LOG_CALLBACK cb);
/* "c2d_keep_alive_freq_secs" (int*), "TrustedCerts" (CA file or directory
 * text), "tls_version" (int*: 12 only), "proxy_data" (refused), and
 * "message_timeout_secs" (int*: per-message confirmation time-out, 60). */
int IoTHubClient_SetOption(CHANNEL_HANDLE channel, const char* name, const void* value);
/* Exponential back-off with jitter; no retry after timeoutSec without a
 * connection. */
int IoTHubClient_SetRetryPolicy(CHANNEL_HANDLE channel, int policy, size_t timeoutSec);
void IoTHubClient_SetGetTimeOfDayCallback(IOTHUB_TIME_OF_DAY fn);
void IoTHubMessage_Destroy(IOTHUB_MESSAGE_HANDLE message);
IOTHUB_CONTENT_TYPE IoTHubMessage_GetContentType(IOTHUB_MESSAGE_HANDLE message);
/* The payload text, or NULL. */
const char* IoTHubMessage_GetString(IOTHUB_MESSAGE_HANDLE message);
/* 0 and the payload bytes, or -1. */
int IoTHubMessage_GetByteArray(IOTHUB_MESSAGE_HANDLE message, const unsigned char** bytes, size_t* size);

#ifdef __cplusplus
}
#endif
#endif
