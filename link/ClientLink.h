// The client link to the control system (or a KX7 room) and its message
// processing.
#pragma once
#include <cstddef>

#include "link/LnpDesc.h"

void* ClientServiceThread(void* arg);
int lnp_check_controlsys_address();
int Lumaro_GetConnectToHost_Request(int hostType, ACTIVE_SOCKET_DESC* desc, int sock, int useTls);
int lnp_check_room_id();
int lnp_reset_client_desc(ACTIVE_SOCKET_DESC* desc);
void lnp_set_client_timer(ACTIVE_SOCKET_DESC* desc, int timerType, int ticks);
void lnp_process_client_timers(ACTIVE_SOCKET_DESC* desc);
// Handles the messages held in desc's receive buffer; true when an update
// request of the control system was among them, wherever it fell.
bool Lumaro_ProcLNP_ClientMsg(ACTIVE_SOCKET_DESC* desc);
// Handles one whole message of size bytes (msg[0] its type, size = its length
// field + 3), as Lumaro_ProcLNP_ClientMsg does for each; non-zero when the
// link was given up and the handling of the buffer stops.
int lnp_handle_client_message(ACTIVE_SOCKET_DESC* desc, unsigned char* msg, size_t size);
int HandleAuthenticationRequestFromServerConnectRespModeBit(ACTIVE_SOCKET_DESC* desc);
