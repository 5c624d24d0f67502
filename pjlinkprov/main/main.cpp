// pjlinkprov: one run that pushes the PJLink settings to the display. Takes
// no arguments: one given is refused before the serial line or uci is
// touched.
#include <cstdio>

#include "pjlinkprov/PjlinkProv.h"

int main(int argc, char** argv)
{
    if (argc > 1) {
        fprintf(stderr,
                "pjlinkprov: takes no arguments (got \"%s\")\n"
                "usage: pjlinkprov   (reads gwconf.@pjlink[0] through uci, writes /dev/ttyS0)\n",
                argv[1]);
        return 2;
    }
    return PjlinkProvMain();
}
