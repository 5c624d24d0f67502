// What PyraConnected_Init keeps of the host's configuration for the cloud
// manager (built by the next libPyraSdk parts), and the proxy options.
#pragma once
#include "pyrasdk/include/PyraSdk.h"
#include "pyrasdk/PyraCrypto.h"

#include <memory>
#include <string>
#include <vector>

// The host's (encrypted) device token as kept: inside the object, so that
// no copy of it is left in memory freed unwiped; wiped when replaced,
// cleared or destroyed.
class PyraKeptToken {
public:
    PyraKeptToken() = default;
    ~PyraKeptToken() { clear(); }
    PyraKeptToken(const PyraKeptToken&) = delete;
    PyraKeptToken& operator=(const PyraKeptToken&) = delete;
    // False (and nothing kept) unless 1 <= len <= kPyraMaxDeviceToken.
    bool assign(const unsigned char* bytes, int len);
    void clear();
    const unsigned char* data() const { return m_bytes; }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

private:
    unsigned char m_bytes[kPyraMaxDeviceToken] = {};
    size_t m_size = 0;
};

struct PyraModuleConfig {
    PyraModuleConfig() = default;
    PyraModuleConfig(const PyraModuleConfig&) = delete;
    PyraModuleConfig& operator=(const PyraModuleConfig&) = delete;

    std::string cloudUrl;  // m_fcsUrl
    std::string certPath;
    std::string reservedText1;
    std::string reservedText2;
    bool connectionEnabled = false;
    PyraKeptToken deviceToken;  // empty when not kept
};

// Test seam: called by PyraConnected_DeInit just before it stops taking log
// lines (and waits for those in progress); nullptr: nothing.
void PyraSetBeforeLogStopHook(void (*hook)());
// The configuration of the running library, or nullptr.
const PyraModuleConfig* PyraCurrentConfig();
// Copies the proxy options stored by PyraConnected_SetProxyOptions into out;
// false (out untouched) when none are stored.
bool PyraProxyOptions(PYRASDK_PROXY_OPTIONS_STRUCT& out);
