// The client link to the control system (or a KX7 room) and its message
// processing.
#pragma once
#include "link/LnpDesc.h"

void* ClientServiceThread(void* arg);
int lnp_check_controlsys_address();
int Lumaro_GetConnectToHost_Request(int hostType, ACTIVE_SOCKET_DESC* desc, int sock, int useTls);
int lnp_check_room_id();
int lnp_reset_client_desc(ACTIVE_SOCKET_DESC* desc);
void lnp_set_client_timer(ACTIVE_SOCKET_DESC* desc, int timerType, int ticks);
void lnp_process_client_timers(ACTIVE_SOCKET_DESC* desc);
void Lumaro_ProcLNP_ClientMsg(ACTIVE_SOCKET_DESC* desc);
int HandleAuthenticationRequestFromServerConnectRespModeBit(ACTIVE_SOCKET_DESC* desc);
