// What the host program of the link SDK library supplies (LINKSDK_BUILD):
// plain C symbols that the library binds to when it is loaded.
#pragma once
#include "link/LnpDesc.h"

#ifdef LINKSDK_BUILD
// Sees every eDATA message received on a link (the descriptor's receive
// buffer and count); it must not change them, its result is not used.
extern "C" int DealData(ACTIVE_SOCKET_DESC* desc);
#endif
