// Device events the host reports about the device itself (reboot, firmware
// upgrade progress, request hub ready), made from its JSON.
#pragma once
#include "pyrasdk/PyraCommon.h"

#include <string>

enum PyraDeviceEventType {
    LUMAVAULT_EVENT_REBOOT = 0,
    LUMAVAULT_EVENT_FIRMWAREUPGRADE = 1,
    LUMAVAULT_EVENT_RQHREADY = 2,
};

extern const PYRA_STRNUMPAIR kPyraDeviceEventTypes[];
extern const PYRA_STRNUMPAIR kPyraFirmwareUpgradeStates[];

class DeviceEvent {
public:
    virtual ~DeviceEvent() = default;
    // Loads the "DeviceEvent" object; false when it lacks what the type needs.
    virtual bool LoadJson(const Json::Value& event);
    int type() const { return m_type; }
    const std::string& origin() const { return m_origin; }
    const std::string& version() const { return m_version; }

    // A new event (the caller owns it) or nullptr.
    static DeviceEvent* createFromJson(const Json::Value& value);

protected:
    explicit DeviceEvent(int type) : m_type(type) {}
    int m_type;
    std::string m_origin;
    std::string m_version;
};

class RebootDeviceEvent : public DeviceEvent {
public:
    RebootDeviceEvent();
    ~RebootDeviceEvent() override;
};

class RqhReadyDeviceEvent : public DeviceEvent {
public:
    RqhReadyDeviceEvent();
    ~RqhReadyDeviceEvent() override;
};

class FirmwareUpgradeDeviceEvent : public DeviceEvent {
public:
    FirmwareUpgradeDeviceEvent();
    ~FirmwareUpgradeDeviceEvent() override;
    bool LoadJson(const Json::Value& event) override;
    int state() const { return m_state; }

private:
    int m_state = 0;
};
