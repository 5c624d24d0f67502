/* The public header compiles on its own as C. */
#include "PyraSdk.h"

int PyraSdkHeaderCompilesAsC(void)
{
    PYRASDK_MODULE_CONFIG_STRUCT config = {0};
    PYRASDK_PROXY_OPTIONS_STRUCT proxy;
    proxy.nProxyPort = 0;
    return (int)sizeof config + (int)sizeof proxy;
}
