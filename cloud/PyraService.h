// The Pyra connector as the application starts and feeds it: the hooks
// through which the connector reads and writes the application core, the
// cloud URL from the settings channel, and the connector's thread.
// (Its switch: cloud/PyraTelemetry.h; the rest: cloud/PyraConnector.h.)
#pragma once
#include <string>

#include "joins/AppAccess.h"

// ---- what the connector reads and writes of the application core
enum class PyraIdentityText { SerialNo, Model, Version, SignalSource };

struct PyraAppHooks {
    // A copy of one identity text of the application. Default: "".
    std::string (*identityText)(PyraIdentityText which);
    // Replaces one identity text. Default: nothing.
    void (*setIdentityText)(PyraIdentityText which, const std::string& value);
    // Address, netmask, gateway, DNS servers and DHCP flag of the LAN.
    // Default: out unchanged.
    void (*networkSettings)(JoinsNetworkSettings& out);
    // network.lan.proto as uci has it. Default: "".
    std::string (*lanProto)();
    // Makes the serial receive loop send the host name to the display.
    // Default: nothing.
    void (*hostNameNotice)();
    // Non-zero while the display is in standby. Default: 0.
    int (*displayStandby)();
};
// Installs the table (kept by pointer: it must outlive its use; null: back
// to the defaults), best before the thread starts.
void PyraConnector_SetAppHooks(const PyraAppHooks* hooks);
// The installed table, unset entries by their defaults.
PyraAppHooks PyraApp();

// Replaces the cloud URL (the settings channel's pyracloud "cloudurl").
void SetPyraCloudUrl(const char* url);
// Prepares the work queue; before the thread starts.
void PyraWorkQueueInit();
// Thread entry: serves the device cloud until the daemon quits.
void* PyraThreadWork(void* unused);
