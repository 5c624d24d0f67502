// Weak stand-ins for the auto-discovery hooks the application core calls;
// the link library's own definitions win wherever a program links it.
#include "tests/support/stubs_link_e2e.h"

__attribute__((weak)) std::atomic<int> g_stubAutoDiscoveryEnabled{1};
__attribute__((weak)) std::mutex g_stubDiscoveryNameLock;
__attribute__((weak)) std::string g_stubDiscoveryName;

__attribute__((weak)) int example_OEM_AutoDiscoveryEnabled() { return g_stubAutoDiscoveryEnabled; }
__attribute__((weak)) int example_OEM_DoAutoDiscovery_HostnameSet(const char* name)
{
    std::lock_guard<std::mutex> g(g_stubDiscoveryNameLock);
    g_stubDiscoveryName = name ? name : "";
    return 0;
}
