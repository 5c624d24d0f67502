// Start-up of the link service, the LNP server's accept loop and the
// application timer tick.
#pragma once
#include <cstdint>

extern volatile uint16_t DeviceIPID;
extern volatile int bConnectCS;
extern volatile int bConnectSkyQ;

void* RunProg(void* arg);
int main2();
void InitAttr();
void lnp_request_settings();
// Arms the one application tick after min(seconds, 5) s; it runs on a named
// thread of its own, never in a signal handler.
void SetSignalTimer(int seconds);
void TimerCallback(int signo);
void Lumaro_GetAppTimer_Started_Notice();
void Lumaro_LNP_App_Timer_Handler();
// The accept loop (runs until g_bExit).
void lnp_server_accept_loop();
int lnp_timer_delay_seconds(int seconds);  // min(seconds, 5)
