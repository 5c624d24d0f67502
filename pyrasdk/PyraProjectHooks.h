// What the host agent hands to the state-machine project thread. The project
// registers these for its whole life; without a project (and in tests that
// record them) the defaults log the request and drop it.
#pragma once
#include <string>

#include "pyrasdk/PyraStmEvents.h"

class DeviceEvent;

struct PyraProjectHooks {
    // Queues event evnt with a copy of text (may be empty).
    void (*sendEvent)(int evnt, const std::string& text);
    // Queues event 52 with the device event; the project owns it from here.
    void (*sendDeviceEvent)(DeviceEvent* event);
    // The host's device data (compact JSON) for the cloud manager.
    void (*setDeviceDump)(const std::string& json);
    // A request hub request (event 50): target, operation, compact JSON.
    void (*passRQHRequest)(const std::string& target, const std::string& op, const std::string& json);
    // The results of the cloud's operations (event 51).
    void (*passActionsRequest)(const std::string& json);
    // Ancillary device data (event 13).
    void (*passADFCSRequest)(const std::string& target, const std::string& op, const std::string& json);
    void (*startRebootTimer)(int seconds);
    void (*startProgresetTimer)(int seconds);
};

// Installs the table (kept by pointer: it must outlive every call through
// it); nullptr restores the defaults. May be called while library threads
// call through the table.
void PyraSetProjectHooks(const PyraProjectHooks* hooks);
// The installed table, unset entries by their defaults.
PyraProjectHooks PyraProject();
