// bridged: the display's network control module. Takes no arguments: one
// given is refused before anything is opened, started or written.
#include <cstdio>

#include "app/Startup.h"

int main(int argc, char** argv)
{
    if (argc > 1) {
        fprintf(stderr, "bridged: takes no arguments (got \"%s\")\nusage: bridged\n", argv[1]);
        return 2;
    }
    return BridgedMain();
}
