// The functions of the device-cloud library that a program linking the cloud
// library supplies (bridged: libPyraSdk.so), only so that layer_check_cloud
// links: that nothing else is missing is what the check proves.
#include "pyrasdk/include/PyraSdk.h"

int PyraConnected_Init(const PYRASDK_MODULE_CONFIG_STRUCT*) { return -2; }
int PyraConnected_Event(const char*, int) { return -1; }
int PyraConnected_DeInit(void) { return 0; }
int PyraConnected_SetProxyOptions(const PYRASDK_PROXY_OPTIONS_STRUCT*) { return -1; }
int PyraSdkCommandHandler(const char*, int) { return -1; }
