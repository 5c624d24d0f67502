// The display as the device cloud sees it: the "Device" object with its six
// members, built fresh from the display-state cache, the application's
// identity texts and network settings on every request; and the retrieve
// side of the connector (the library's retrieve callback and its answer).
#pragma once
#include <json/json.h>

#include <string>

Json::Value BuildDeviceInfo();
Json::Value BuildPower();
Json::Value BuildPowerWarmUpCoolDown();
Json::Value BuildVideoDisplayInputSelection();
// {"SelectedInput": n}, or null when no input name is the signal source.
Json::Value BuildSelectedInput();
Json::Value BuildSupportedInput(int input);
Json::Value BuildVolume();
Json::Value BuildEthernet();
// {"Device":{...all six...}}
Json::Value PyraDeviceModel();

// The library's retrieve callback: 0 when the request was queued, else -1.
int PyraConnected_Retrieve(const char* text, int length);
// Appends the answer to one request element's "Device" to the event.
void InternalRetrieve(const Json::Value& device, const std::string& type, Json::Value& event);
