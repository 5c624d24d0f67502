// The least of the services that start-up, the settings channel and the
// router call but that later work builds in full: the device-cloud
// connector. Each does what its callers rely on and nothing more.
#pragma once
#include <atomic>

// Device-cloud connector (its enable flag: cloud/PyraTelemetry.h).
void SetPyraCloudUrl(const char* url);
void PyraWorkQueueInit();
void* PyraThreadWork(void* unused);
