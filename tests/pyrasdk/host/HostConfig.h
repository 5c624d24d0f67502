// A host's configuration of libPyraSdk.so whose texts live in buffers the
// host may overwrite after PyraConnected_Init.
#pragma once
#include "PyraSdk.h"

#include <cstring>

struct HostConfig {
    using LogFn = int (*)(int level, const char* text, int len);
    char url[64] = "https://fcs.example/api";
    char certs[64] = "/etc/ssl/certs/ca-certificates.crt";
    PYRASDK_MODULE_CONFIG_STRUCT c;
    explicit HostConfig(LogFn log = nullptr, const char* cloudUrl = nullptr)
    {
        static const unsigned char kToken[] = {0x10, 0x20, 0x30, 0x40};
        if (cloudUrl != nullptr)
            strncpy(url, cloudUrl, sizeof url - 1);
        memset(&c, 0, sizeof c);
        c.szCloudUrl = url;
        c.bQuillonEnabled = 1;
        c.szCertPath = certs;
        c.szDeviceToken = kToken;
        c.nDeviceTokenLen = sizeof kToken;
        c.pLogFun = log;
        c.nLogLevel = 5;
    }
    void Scribble()
    {
        memset(url, 'X', sizeof url - 1);
        memset(certs, 'X', sizeof certs - 1);
    }
};
