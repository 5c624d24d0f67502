#include "cloud/PyraDeviceModel.h"

#include <algorithm>

#include "cloud/PyraConnector.h"
#include "cloud/PyraJson.h"
#include "link/LnpAppBridge.h"
#include "joins/DisplayStateCache.h"
#include "link/OemHooks.h"

namespace {

Json::Value UInt(int v) { return Json::Value(static_cast<Json::UInt>(v)); }

// The identity text, filled from uci (and kept) while it is empty.
std::string IdentityText(DeviceText which, const char* uciCommand)
{
    std::string text = DeviceTextOf(which);
    if (!text.empty())
        return text;
    DeviceShellOutput(uciCommand, text);
    DeviceSetText(which, text);
    return text;
}

int InputsListed() { return std::min(g_nSourceCount.load(), kDisplayStateInputs); }

Json::Value AddressList(const DeviceNetworkSettings& net)
{
    Json::Value entry(Json::objectValue);
    entry["Address"] = net.address;
    entry["SubnetMask"] = net.netmask;
    Json::Value list(Json::arrayValue);
    list.append(entry);
    return list;
}

Json::Value DnsList(const DeviceNetworkSettings& net)
{
    Json::Value list(Json::arrayValue);
    list.append(net.dns1);
    list.append(net.dns2);
    return list;
}

}  // namespace

Json::Value BuildDeviceInfo()
{
    const std::string serial = IdentityText(DeviceText::DisplaySerialNo, "uci get system.@system[0].serial_number");
    const std::string model = IdentityText(DeviceText::DisplayModel, "uci get system.@system[0].modelname");
    const std::string version = IdentityText(DeviceText::DisplayVersion, "uci get system.@system[0].version2");
    Json::Value v(Json::objectValue);
    v["BuildDate"] = __DATE__ " " __TIME__;
    v["DeviceVersion"] = version;
    v["PufVersion"] = version;
    v["Devicekey"] = "";
    v["Manufacturer"] = "KDM";
    v["Category"] = "PyraConnectDisplay";
    v["DeviceId"] = "";
    v["Version"] = "2.1.0";
    v["SerialNumber"] = serial;
    v["Model"] = "KDMConnectedDisplay";
    v["Name"] = model;
    v["MacAddress"] = PyraMacAddress();
    v["ModelSubType"] = model;
    return v;
}

Json::Value BuildPower()
{
    Json::Value v(Json::objectValue);
    v["IsOn"] = g_nPowerState != 0;
    v["IsPowerFeedbackSupported"] = true;
    v["IsDiscretePowerSupported"] = false;
    v["IsPowerToggleSupported"] = true;
    v["Version"] = "2.0.6";
    return v;
}

Json::Value BuildPowerWarmUpCoolDown()
{
    const bool on = g_nPowerState != 0;
    Json::Value v(Json::objectValue);
    Json::Value& warm = v["WarmUp"];
    warm["IsStatusSupported"] = UInt(g_nWarmingUp);
    warm["IsTimeAdjustable"] = false;
    warm["IsWarmingUp"] = on;
    warm["TimeInSeconds"] = UInt(g_nWarmUpTime);
    warm["TimeInSecondsMinimum"] = UInt(g_nWarmUpTime);
    Json::Value& cool = v["CoolDown"];
    cool["IsStatusSupported"] = UInt(g_nCoolingDown);
    cool["IsTimeAdjustable"] = false;
    cool["IsCoolingDown"] = !on;
    cool["TimeInSeconds"] = UInt(g_nCoolDownTime);
    cool["TimeInSecondsMinimum"] = UInt(g_nCoolDownTime);
    v["version"] = "2.0.0";
    return v;
}

Json::Value BuildSupportedInput(int input)
{
    Json::Value v(Json::objectValue);
    v["Type"] = DisplayStateSourceType(input - 1);
    v["Name"] = DisplayStateSourceName(input - 1);
    return v;
}

Json::Value BuildSelectedInput()
{
    const std::string source = IdentityText(DeviceText::SignalSource, "uci get system.@system[0].signal_source");
    int selected = 0;
    for (int n = 1; n <= InputsListed(); ++n)
        if (DisplayStateSourceName(n - 1) == source)
            selected = n;
    if (!selected)
        return Json::Value();
    Json::Value v(Json::objectValue);
    v["SelectedInput"] = selected;
    return v;
}

Json::Value BuildVideoDisplayInputSelection()
{
    Json::Value v(Json::objectValue);
    v["IsFeedbackSupported"] = true;
    v["IsInputSelectionSupported"] = true;
    v["IsinputNameEditingSupported"] = false;
    v["Version"] = "2.0.0";
    const int inputs = InputsListed();
    if (inputs > 0) {
        Json::Value& supported = v["SupportedInputs"];
        for (int n = 1; n <= inputs; ++n)
            supported[std::to_string(n)] = BuildSupportedInput(n);
    }
    const Json::Value selected = BuildSelectedInput();
    if (selected.isObject())
        v["SelectedInput"] = selected["SelectedInput"];
    return v;
}

Json::Value BuildVolume()
{
    Json::Value v(Json::objectValue);
    v["VolumeLevelPercent"] = UInt(g_nVolumePercent);
    v["IsVolumeFeedbackSupported"] = true;
    v["IsVolumeControlSupported"] = true;
    v["IsMuted"] = g_nMuteState != 0;
    v["IsMuteFeedbackSupported"] = true;
    v["IsDiscreteMuteSupported"] = false;
    v["Version"] = "2.0.0";
    return v;
}

Json::Value BuildEthernet()
{
    DeviceNetworkSettings net;
    DeviceNetworkSettingsOf(nullptr, net);
    Json::Value ipv4(Json::objectValue);
    ipv4["IsDhcpEnabled"] = net.dhcp != 0;
    if (!net.dhcp) {
        ipv4["StaticDefaultGateway"] = net.gateway;
        ipv4["StaticAddresses"] = AddressList(net);
        ipv4["StaticDns"] = DnsList(net);
    }
    ipv4["DnsServers"] = DnsList(net);
    ipv4["DefaultGateway"] = net.gateway;
    ipv4["Addresses"] = AddressList(net);

    Json::Value adapter(Json::objectValue);
    adapter["Name"] = "br-lan";
    adapter["LinkStatus"] = true;
    adapter["MacAddress"] = PyraMacAddress();
    adapter["IPv4"] = ipv4;

    Json::Value v(Json::objectValue);
    v["Adapters"].append(adapter);
    v["DomainName"] = "";
    v["HostName"] = std::string(OEM_Hostname());
    v["Version"] = "2.0.6";
    return v;
}

namespace {

using Builder = Json::Value (*)();

// The members of the model in the order a lumaflow request is looked at;
// the request names warm-up and cool-down differently from the reply.
const struct {
    const char* requestKey;
    const char* replyKey;
    Builder build;
} kModelMembers[] = {
    {"DeviceInfo", "DeviceInfo", BuildDeviceInfo},
    {"Ethernet", "Ethernet", BuildEthernet},
    {"Power", "Power", BuildPower},
    {"PowerWarmUpCooldDown", "PowerWarmUpCoolDown", BuildPowerWarmUpCoolDown},
    {"VideoDisplayInputSelection", "VideoDisplayInputSelection", BuildVideoDisplayInputSelection},
    {"Volume", "Volume", BuildVolume},
};

}  // namespace

Json::Value PyraDeviceModel()
{
    Json::Value model(Json::objectValue);
    for (const auto& m : kModelMembers)
        model["Device"][m.replyKey] = m.build();
    return model;
}

int PyraConnected_Retrieve(const char* text, int length)
{
    if (!text || length <= 0) {
        PyraDebugLog(0, "Received null payload in PyraConnected_Retrieve");
        return -1;
    }
    PyraDebugLog(5, "PyraConnected_Retrieve, payload: %.*s", length, text);
    return PyraQueueRequest(text, length, "RetrievePayload", {"PyraSdk_GetDevice", "PyraCloud_GetLumaflow"});
}

void InternalRetrieve(const Json::Value& device, const std::string& type, Json::Value& event)
{
    Json::Value& payload = PyraEventPayload(event);
    if (type == "PyraSdk_GetDevice") {
        payload.append(PyraDeviceModel());
        event["EventPayload"]["PayloadType"] = "PyraSdk_GetDevice";
        return;
    }
    event["EventPayload"]["PayloadType"] = "PyraCloud_GetLumaflow";
    for (const auto& m : kModelMembers) {
        if (PyraMember(device, m.requestKey)) {
            Json::Value answer(Json::objectValue);
            answer["Device"][m.replyKey] = m.build();
            payload.append(answer);
            return;
        }
    }
    PyraDebugLog(1, "Retrieve, unsupported object: %s", PyraCompactJson(device).c_str());
    payload.append("{}");
}
