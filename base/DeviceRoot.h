// Every absolute path the system uses goes through DevicePath(), so the daemon
// can run on a workstation against a directory that stands in for the device's
// root file system. On the device BRIDGED_ROOT is unset and paths are unchanged.
#pragma once
#include <string>

// The device root prefix: the value of BRIDGED_ROOT, "" when unset.
// Read from the environment on every call, so tests may change it.
std::string DeviceRoot();

// An absolute path on the device ("/etc/config/gwconf") as this process must
// open it. Relative paths are returned unchanged.
std::string DevicePath(const std::string& absPath);
