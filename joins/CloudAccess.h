// What the join layer hands to the device cloud (the Pyra connector of the
// cloud library): whether the device cloud is on, and the telemetry of one
// property. A hooks table the application fills at start-up with the cloud
// library's IsPyraCloudEnabled and SendPyraTelemetry.
#pragma once
#include <cstdint>

struct JoinsCloudHooks {
    // Non-zero while the device cloud is switched on. Default: 0 (off).
    int (*pyraCloudEnabled)();
    // The telemetry of one PropertyType code. Default: nothing is sent.
    void (*sendPyraTelemetry)(uint32_t propertyCode);
};

// Installs the table (null: back to the defaults). The table must outlive its
// use; register it before any link starts.
void JoinsCloud_SetHooks(const JoinsCloudHooks* hooks);

// The calls through the table.
int JoinsPyraCloudEnabled();
void JoinsSendPyraTelemetry(uint32_t propertyCode);
