// bridged: the display's network control module. Takes no arguments.
#include "app/Startup.h"

int main()
{
    return BridgedMain();
}
