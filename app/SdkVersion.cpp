// Version text of the link SDK built into the daemon.
#include "app/AppServices.h"

const char* LumaroVersion()
{
    return "Lumaro SDK v2.002.0001";
}
