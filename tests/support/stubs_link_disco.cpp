// Weak stand-ins for the link stack's hooks that auto-discovery calls, for
// test programs that do not link the hook layer.
#include <cstdint>
#include <cstdio>
#include <mutex>

// Lets auto-discovery code run without a network: identity queries give fixed answers, sends
// report success without transmitting, and setters discard their input. Only the lock pair keeps
// state between calls, backed by one real mutex.
#define WEAK __attribute__((weak))

namespace {
// Recursive, so a thread already holding it can lock again; each successful lock needs its own
// unlock from that same thread.
std::recursive_timed_mutex g_discLock;
}

WEAK int oem_mutex_lock_autodiscovery_app(int timeoutMs)
{
    // Returns 0 once acquired and 1 on timeout, when the caller must not unlock.
    return g_discLock.try_lock_for(std::chrono::milliseconds(timeoutMs)) ? 0 : 1;
}
WEAK int oem_mutex_unlock_autodiscovery_app()
{
    g_discLock.unlock();
    return 0;
}
WEAK const char* OEM_Hostname() { return "KDM-STUB"; }
WEAK const char* OEM_DeviceVersion() { return "LMX2 SDK0.00021 Version-Linux"; }
WEAK uint16_t OEM_Current_IPID() { return 3; }
WEAK uint32_t OEM_DeviceIPv4Address() { return 0; }
WEAK int OEM_AutoDiscoveryEnabled() { return 1; }
WEAK int OEM_AutoDiscoveryPort() { return 41794; }
WEAK int OEM_SendDatagramTo(const unsigned char*, int length, uint32_t, int) { return length; }
WEAK int OEM_HostnameQueryResponseReceived(const char*, uint32_t) { return 0; }
WEAK int OEM_DoAutoDiscovery_HostnameSet(const char*) { return 0; }
WEAK const char* OEM_CovertIPAddressToString(uint32_t ip)
{
    static char buf[16];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
    return buf;
}
WEAK int OEM_Set_IPTable_IPID(uint16_t) { return 0; }
WEAK void example_Set_AutoDiscoverySocket(int) {}
WEAK int example_AutoDiscoverySocket() { return -1; }
