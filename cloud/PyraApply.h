// The apply side of the Pyra connector: the library's apply callback, which
// queues a request, and what the connector thread does with one element of
// it: display joins for power, input, volume and mute, the host name into
// uci, the library's connection status for the watchdogs and telemetry, and
// an echo of what was received that goes back as telemetry.
#pragma once
#include <json/json.h>

#include <string>

// The member of an apply element that reports the library's connection.
constexpr char kPyraConnectionStatusKey[] = "CloudConnectionStatus";

// Longest host name the device keeps; a longer one is cut.
constexpr size_t kPyraHostNameMax = 15;

// 0 when the request was queued, else -1.
int PyraConnected_Apply(const char* text, int length);
void InternalApply(const Json::Value& device, const std::string& type, Json::Value& event);

// The setters, each with its member's object and the element's echo.
void ApplyEthernet(const Json::Value& member, Json::Value& echo);
void ApplyPower(const Json::Value& member, Json::Value& echo);
void ApplyPowerWarmUpCoolDown(const Json::Value& member, Json::Value& echo);
void ApplyVideoDisplayInputSelection(const Json::Value& member, Json::Value& echo);
void ApplyVolume(const Json::Value& member, Json::Value& echo);
void ApplyCloudConnectionStatus(const Json::Value& member, Json::Value& echo);

// The analog level of a volume percentage, clamped to 0..100 first.
uint32_t PyraVolumeLevel(int percent);
