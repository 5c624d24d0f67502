// What PyraConnected_Init keeps of the host's configuration for the cloud
// manager (built by the next libPyraSdk parts), and the proxy options.
#pragma once
#include "pyrasdk/include/PyraSdk.h"

#include <memory>
#include <string>
#include <vector>

struct PyraModuleConfig {
    PyraModuleConfig() = default;
    PyraModuleConfig(const PyraModuleConfig&) = delete;
    PyraModuleConfig& operator=(const PyraModuleConfig&) = delete;
    ~PyraModuleConfig();  // wipes the token

    std::string cloudUrl;  // m_fcsUrl
    std::string certPath;
    std::string reservedText1;
    std::string reservedText2;
    bool connectionEnabled = false;
    std::vector<unsigned char> deviceToken;  // encrypted; empty when not kept
};

// The configuration of the running library, or nullptr.
const PyraModuleConfig* PyraCurrentConfig();
// Copies the proxy options stored by PyraConnected_SetProxyOptions into out;
// false (out untouched) when none are stored.
bool PyraProxyOptions(PYRASDK_PROXY_OPTIONS_STRUCT& out);
