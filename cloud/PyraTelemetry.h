// The device cloud's telemetry entry points as the join layer uses them:
// whether the device cloud is switched on, and a telemetry event for one
// property, built from the display-state cache at the time of the call.
//
// The Pyra connector registers its sink while its cloud connection is up;
// without a sink (or while the service is off) nothing is sent. The join
// layer reaches the first and third through its cloud hooks
// (joins/CloudAccess.h), which the application fills at start-up.
#pragma once
#include <cstdint>

// Non-zero while the settings channel's pyracloud section has the device
// cloud switched on.
int IsPyraCloudEnabled();
// Called by the settings channel's handler for its pyracloud section.
void SetPyraCloudEnabled(int enabled);

// Hands the telemetry of one PropertyType code to the connector while the
// service is on and a connection is up. The connector reads the values from
// the display-state cache when it is called.
void SendPyraTelemetry(uint32_t propertyCode);

// The connector's telemetry sink; nullptr when its connection is down.
using PyraTelemetrySink = void (*)(uint32_t propertyCode);
void SetPyraTelemetrySink(PyraTelemetrySink sink);
