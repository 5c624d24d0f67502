// The device cloud's telemetry entry points as the join layer uses them:
// whether the device cloud is switched on, and a telemetry event for one
// property, built from the display-state cache at the time of the call.
//
// Telemetry is sent while the service is on and the Pyra connector's cloud
// connection is up (StartPyraTelemetry to StopPyraTelemetry,
// cloud/PyraConnector.h); otherwise nothing is sent. The join layer reaches
// the first and third through its cloud hooks (joins/CloudAccess.h), which
// the application fills at start-up.
#pragma once
#include <cstdint>

// Non-zero while the settings channel's pyracloud section has the device
// cloud switched on.
int IsPyraCloudEnabled();
// Called by the settings channel's handler for its pyracloud section.
void SetPyraCloudEnabled(int enabled);

// Sends the telemetry event of one PropertyType code while the service is on
// and a connection is up, with the values the display-state cache holds when
// it is called.
void SendPyraTelemetry(uint32_t propertyCode);
