// The Pyra connector as the application starts and feeds it: the cloud URL
// from the settings channel and the connector's thread. (What it reads and
// writes of the device: link/LnpAppBridge.h; its switch:
// cloud/PyraTelemetry.h; the rest: cloud/PyraConnector.h.)
#pragma once
#include <string>

#include "link/LnpAppBridge.h"

// Replaces the cloud URL (the settings channel's pyracloud "cloudurl").
void SetPyraCloudUrl(const char* url);
// Prepares the work queue; before the thread starts.
void PyraWorkQueueInit();
// Thread entry: serves the device cloud until the daemon quits.
void* PyraThreadWork(void* unused);
