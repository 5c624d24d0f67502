// Test seam of the hub client layer.
#pragma once
#include "platform/iothub/IotHubClient.h"

extern "C" {
// Called by CloseChannel once the channel is closing, before the messages
// left in it are taken and confirmed; nullptr: nothing.
void IoTHubClient_SetCloseHook(void (*hook)(CHANNEL_HANDLE channel));
// Called before the layer joins the thread of a channel that was closed from
// that thread (DestroySession, or IoTHubClient_ReapSession once that thread ended), on the
// joining thread; nullptr: nothing.
void IoTHubClient_SetJoinHook(void (*hook)(void));
// How many calls out of the layer (host callbacks, the hooks above) and
// joins of threads were made while the calling thread held a lock of the
// layer, since the program started: none unless the layer is at fault; each
// is also told on stderr.
int IoTHubClient_CallOutsUnderLock(void);
}
