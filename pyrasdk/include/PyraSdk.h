/* The plain-function interface of libPyraSdk, the device-cloud library.
 * A host fills a zeroed PYRASDK_MODULE_CONFIG_STRUCT, calls PyraConnected_Init,
 * hands its JSON texts to PyraConnected_Event and ends with
 * PyraConnected_DeInit. Results reach the host only through the callbacks of
 * the configuration; every text given to a callback is valid only during the
 * call. Compiles on its own as C and as C++. */
#ifndef PYRASDK_H
#define PYRASDK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct timeval;
struct timezone;

typedef int (*PyraSdkTextFun)(const char* json, int len);
typedef int (*PyraSdkLogFun)(int level, const char* text, int len);
typedef int (*PyraSdkUpgradeFun)(const char* json, int len);
typedef int (*PyraSdkGetTimeOfDayFun)(struct timeval* tv, struct timezone* tz);

typedef struct {
    uint32_t uReserved;
    const char* szCloudUrl;
    uint8_t bQuillonEnabled;
    PyraSdkTextFun pApplyFun;
    PyraSdkTextFun pRetrieveFun;
    PyraSdkLogFun pLogFun;
    void* pUnused7;
    PyraSdkUpgradeFun pUpgradeFun;
    PyraSdkGetTimeOfDayFun pGetTimeOfDayFun;
    int nLogLevel;
    const char* szCertPath;
    const char* szReserved1;
    const char* szReserved2;
    uint32_t uUnused14;
    uint32_t uUnused15;
    const unsigned char* szDeviceToken;
    int nDeviceTokenLen;
} PYRASDK_MODULE_CONFIG_STRUCT;

typedef struct {
    char szProxyHost[256];
    int nProxyPort;
    char szProxyUserName[256];
    char szProxyPassword[256];
} PYRASDK_PROXY_OPTIONS_STRUCT;

/* 0 on success and when already initialised; -2 when the configuration is
 * rejected; -1 when the library's threads could not be started (nothing of
 * it stays running, and Init may be called again). Called from within any
 * of the host's callbacks (log, clock, apply, retrieve, and a channel's
 * factory, disposer or handler), on any thread, Init and DeInit are
 * refused: they return -1, change nothing and log an error line. */
int PyraConnected_Init(const PYRASDK_MODULE_CONFIG_STRUCT* pConfig);
/* Queues a copy of payloadSize bytes of payload; -1 when not initialised. */
int PyraConnected_Event(const char* payload, int payloadSize);
/* Stops and joins every library thread and frees the singletons; 0 (-1
 * when refused, see PyraConnected_Init). */
int PyraConnected_DeInit(void);
/* -1 when p is null or every field is empty, else 0. */
int PyraConnected_SetProxyOptions(const PYRASDK_PROXY_OPTIONS_STRUCT* p);
/* Debugging entry: 0 when at least one command acted, else -1. */
int PyraSdkCommandHandler(const char* json, int size);

#ifdef __cplusplus
}
#endif

#endif
