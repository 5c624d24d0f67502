// Temporary: the hooks the responder calls, until the hook layer lands.
#pragma once
#include <cstdint>
int oem_mutex_lock_autodiscovery_app(int timeoutMs);
int oem_mutex_unlock_autodiscovery_app();
const char* OEM_Hostname();
const char* OEM_DeviceVersion();
uint16_t OEM_Current_IPID();
uint32_t OEM_DeviceIPv4Address();
int OEM_AutoDiscoveryEnabled();
int OEM_AutoDiscoveryPort();
int OEM_SendDatagramTo(const unsigned char* data, int length, uint32_t ipv4, int port);
int OEM_HostnameQueryResponseReceived(const char* name, uint32_t ipv4);
int OEM_DoAutoDiscovery_HostnameSet(const char* name);
const char* OEM_CovertIPAddressToString(uint32_t ipv4);
int OEM_Set_IPTable_IPID(uint16_t ipid);
void example_Set_AutoDiscoverySocket(int sock);
int example_AutoDiscoverySocket();
int LumaroAutoDiscoveryOnOff(int on);
