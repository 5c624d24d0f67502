#include "joins/StandbyReport.h"

#include <cstdio>
#include <string>

#include "base/Log.h"
#include "base/SockUtil.h"
#include "base/TextUtil.h"
#include "link/LnpAppBridge.h"
#include "joins/FeedbackSenders.h"
#include "joins/LinkAccess.h"
#include "joins/PropertyType.h"
#include "link/ServiceCalls.h"

namespace {

constexpr size_t kMaxJoinMessageData = 250;  // 256-byte message
constexpr unsigned kPreparedGapMs = 50;

int SendJoinMessage(int kind, const std::string& data, int toControlSystem, int toOrvane)
{
    const std::string msg = BuildJoinMessage(kind, data);
    const auto* bytes = reinterpret_cast<const unsigned char*>(msg.data());
    if (toControlSystem)
        SendCommDataToNetLumaroSys(bytes, static_cast<int>(msg.size()));
    if (toOrvane)
        SendCommDataToNetOrvane(bytes, static_cast<int>(msg.size()));
    SleepMs(kPreparedGapMs);
    return static_cast<int>(msg.size());
}

void ToOrvane(const std::string& hex)
{
    SendHexJoinMessage(0, hex, 0, 1);
}

void ControlSystemPart(const DeviceIdentity& id, const DeviceNetworkSettings& net)
{
    const uint32_t h = eHOST_CONTROLSYS;
    const uint32_t zero = 0, one = 1, full = 65535;
    SendHexJoinMessage(0, "00 00 00 ", 1, 0);
    if (!id.model.empty())
        LumaroStatusFeedback(h, kJoinSerial, DEVICE_ID, id.model.c_str());
    LumaroPowerFeedback(h, kJoinDigital, POWER, &zero);
    LumaroPowerFeedback(h, kJoinDigital, COOLING_DOWN, &one);
    LumaroPowerFeedback(h, kJoinDigital, WARMING_UP, &zero);
    LumaroPowerFeedback(h, kJoinAnalog, COOLING_DOWN_PROG, &full);
    LumaroPowerFeedback(h, kJoinAnalog, WARMING_UP_PROG, &zero);
    LumaroNetworkFeedback(h, kJoinSerial, IP_ADDRESS, net.address.c_str());
    LumaroNetworkFeedback(h, kJoinSerial, SUBNET_MASK, net.netmask.c_str());
    LumaroNetworkFeedback(h, kJoinSerial, DEFAULT_GATEWAY, net.gateway.c_str());
    LumaroNetworkFeedback(h, kJoinSerial, DNS_SERVER, net.dns1.c_str());
    LumaroNetworkFeedback(h, kJoinSerial, MAC_ADDRESS, id.mac.c_str());
    LumaroStatusFeedback(h, kJoinSerial, DEVICE_FW_VERSION, id.version.c_str());
    LumaroStatusFeedback(h, kJoinSerial, LUMARO_FW_VERSION, lnp_app_version());
    LumaroStatusFeedback(h, kJoinDigital, UPDATE_AVAILABLE, &one);
    LumaroStatusFeedback(h, kJoinDigital, UPDATE_AVAILABLE, &zero);
    const uint32_t dhcp = net.dhcp ? 1 : 0;
    LumaroNetworkFeedback(h, kJoinDigital, DHCP, &dhcp);
}

void OrvanePart(const DeviceIdentity& id, const DeviceNetworkSettings& net,
                const std::string& hostName)
{
    const uint32_t h = eHOST_ORVANE;
    const uint32_t zero = 0, one = 1, full = 65535;
    ToOrvane("00 00 00 ");
    if (!id.model.empty())
        ToOrvane("15 00 27 03 " + StringToHexText(id.model));
    ToOrvane("00 02 00 ");
    ToOrvane("00 04 80 ");
    ToOrvane("00 05 00 ");
    ToOrvane("15 13 88 03 50 6f 77 65 72 20 4f 46 46 ");
    ToOrvane("15 13 89 03 50 6f 77 65 72 20 4f 46 46 ");
    LumaroPowerFeedback(h, kJoinDigital, COOLING_DOWN, &one);
    LumaroPowerFeedback(h, kJoinDigital, WARMING_UP, &zero);
    LumaroPowerFeedback(h, kJoinAnalog, WARMING_UP_PROG, &zero);
    LumaroPowerFeedback(h, kJoinAnalog, COOLING_DOWN_PROG, &full);
    ToOrvane("00 15 00 ");
    ToOrvane("00 FC 93 ");
    ToOrvane("00 FD 13 ");
    ToOrvane("00 FE 93 ");
    ToOrvane("15 13 AF 03 " + StringToHexText(net.address));
    ToOrvane("15 13 B0 03 " + StringToHexText(net.netmask));
    ToOrvane("15 13 B1 03 " + StringToHexText(net.gateway));
    ToOrvane("15 13 B2 03 " + StringToHexText(net.dns1));
    ToOrvane("15 13 B3 03 " + StringToHexText(id.mac));
    ToOrvane("15 13 B4 03 " + StringToHexText(id.controlAddress));
    ToOrvane("15 13 B5 03 " + DecimalToHexText(id.ipid));
    ToOrvane("15 13 B6 03 " + DecimalToHexText(id.controlPort));
    ToOrvane("15 13 AE 03 " + StringToHexText(hostName));
    ToOrvane(net.dhcp ? "00 59 14 " : "00 59 94 ");
    ToOrvane(net.dhcp ? "00 5A 94 " : "00 5A 14 ");
    ToOrvane("15 13 91 03 4e 6f 20 53 6f 75 72 63 65 ");
    ToOrvane("15 13 B9 03 " + StringToHexText(id.model));
    ToOrvane("15 13 BF 03 " + StringToHexText(id.version));
    ToOrvane("00 EE 93 ");
    ToOrvane("00 EF 13 ");
    ToOrvane("00 F0 93 ");
    ToOrvane("00 F1 13 ");
    ToOrvane("00 46 94 ");
    ToOrvane("00 45 14 ");
}

}  // namespace

std::string BuildJoinMessage(int kind, const std::string& data)
{
    size_t m = data.size();
    if (m > kMaxJoinMessageData) {
        LnpLogError("Join message of %u data bytes cut to %u\r\n", static_cast<unsigned>(m),
                    static_cast<unsigned>(kMaxJoinMessageData));
        m = kMaxJoinMessageData;
    }
    std::string msg(6, '\0');
    msg[0] = 0x05;
    msg[1] = static_cast<char>((m + 3) >> 8);
    msg[2] = static_cast<char>(m + 3);
    msg[3] = static_cast<char>(kind);
    msg[4] = static_cast<char>(m >> 8);
    msg[5] = static_cast<char>(m);
    msg.append(data, 0, m);
    return msg;
}

std::string HexTextToBytes(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 3 <= hex.size(); i += 3)
        out.push_back(static_cast<char>(HexPairToByte(hex[i], hex[i + 1])));
    return out;
}

std::string DecimalToHexText(int number)
{
    char digits[16];
    snprintf(digits, sizeof digits, "%d", number);
    return StringToHexText(digits);
}

std::string StringToHexText(const std::string& text)
{
    std::string out;
    char group[4];
    for (unsigned char c : text) {
        snprintf(group, sizeof group, "%02X ", c);
        out += group;
    }
    return out;
}

int SendHexJoinMessage(int kind, const std::string& hex, int toControlSystem, int toOrvane)
{
    return SendJoinMessage(kind, HexTextToBytes(hex), toControlSystem, toOrvane);
}

int SendRawJoinMessage(int kind, const std::string& bytes, int toControlSystem, int toOrvane)
{
    return SendJoinMessage(kind, bytes, toControlSystem, toOrvane);
}

void SendShutDownMsgToNet(CCommT418* port)
{
    LnpLog("Start Send SendShutDownMsgToNet %s\n ", std::string(73, '=').c_str());
    DeviceNetworkSettings net;
    DeviceNetworkSettingsOf(port, net);
    DeviceIdentity id = DeviceReadIdentity();

    std::string hostName;
    if (!DeviceShellOutput("uci get gwconf.@domainname[0].hostname", hostName) || hostName.empty())
        hostName = id.model + "-" + id.serialNo;
    if (id.version.empty()) {
        std::string version;
        DeviceShellOutput("uci get system.@system[0].version2", version);
        DeviceSetText(DeviceText::DisplayVersion, version, true);
    }
    if (id.model.empty()) {
        std::string model;
        DeviceShellOutput("uci get system.@system[0].modelname", model);
        DeviceSetText(DeviceText::DisplayModel, model, true);
    }
    id = DeviceReadIdentity();

    if (GetLumaroSysLinkCount() > 0)
        ControlSystemPart(id, net);
    if (GetOrvaneLinkCount() > 0 || GetQeltraLinkCount() > 0)
        OrvanePart(id, net, hostName);
    LnpLog("Finished Send SendShutDownMsgToNet %s\n ", std::string(69, '+').c_str());
}
