#include "pjlinkprov/PjlinkProv.h"

int main()
{
    return PjlinkProvMain();
}
