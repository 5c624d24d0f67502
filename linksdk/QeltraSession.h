// The library's start of a cloud Qeltra link session. The library opens no
// cloud link of its own and speaks no TLS: a host that runs a cloud client
// hands it the descriptor and the plain socket of a link it opened, and the
// library asks the host (its OEM_QeltraInCloud_Enabled) whether the cloud
// interface is on before it touches the descriptor.
#pragma once
#include <cstdint>

#include "link/LnpDesc.h"

// 0 when the descriptor now waits for the node's connect message (socket
// stored, in use, cloud device type, the connect wait running in timer slot
// 3; no cloud socket identifier is sent). -1, the descriptor untouched, when
// the link timer has not been started, the host's cloud interface is off, no
// descriptor or no lock hooks were given, or a TLS session was given.
int Lumaro_GetQeltraLNP_Handler_Ready(ACTIVE_SOCKET_DESC* desc, uint32_t ipv4, int port, int sock, ssl_st* ssl);
