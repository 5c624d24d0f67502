/*
 * Turns the host's JSON into a typed event object by matching names against two tables. The event
 * type is resolved first and picks the class; the new object then loads its own members, and a
 * failed load discards it. Reboot and hub-ready events carry just the two optional base strings,
 * while a firmware upgrade must also name a known state.
 */
#include "pyrasdk/PyraDeviceEvent.h"

#include <cstring>
#include <memory>

// The null name ends each table: the lookup is passed a bare pointer and no count, so new rows go
// above it.
const PYRA_STRNUMPAIR kPyraDeviceEventTypes[] = {
    {"Reboot", LUMAVAULT_EVENT_REBOOT},
    {"FirmwareUpgrade", LUMAVAULT_EVENT_FIRMWAREUPGRADE},
    {"RqhReady", LUMAVAULT_EVENT_RQHREADY},
    {nullptr, 0},
};

const PYRA_STRNUMPAIR kPyraFirmwareUpgradeStates[] = {
    {"PufStarted", 1}, {"PufFailed", 2}, {"AVFCSStarted", 3}, {"AVFCSEnded", 4},
    {"AVFUIStarted", 5}, {"AVFUIEnded", 6}, {"OOTBProgStarted", 7}, {"OOTBProgEnded", 8},
    {"OOTBProjStarted", 9}, {"OOTBProjEnded", 10}, {"FWUPInflating", 11}, {"FWUPLoading", 12},
    {"FWUPReboot", 13}, {"FWUPFailed", 14}, {nullptr, 0},
};

namespace {
// Leaves out untouched when the member is absent or not a string. The object must be a JSON object
// or null, since JsonCpp's find asserts on other kinds; callers check that first.
void CopyStringMember(const Json::Value& object, const char* name, std::string& out)
{
    const Json::Value* v = object.find(name, name + strlen(name));
    if (v != nullptr && v->isString())
        out = v->asString();
}

// The number of the name in parent[objectName][textName], looked up in table
// without regard to case; false when a level is missing or not of its kind.
bool NamedNumber(const Json::Value& parent, const char* objectName, const char* textName,
                 const PYRA_STRNUMPAIR* table, unsigned* out)
{
    if (!parent.isObject())
        return false;
    const Json::Value* object = parent.find(objectName, objectName + strlen(objectName));
    if (object == nullptr || !object->isObject())
        return false;
    std::string name;
    CopyStringMember(*object, textName, name);
    return !name.empty() && PyraCommon::getNumFromSTRNUMPAIRList(table, name.c_str(), out);
}

// Logs the "%s Entered" / "%s exit" pair of a constructor or destructor.
void LogLifecycle(const char* name)
{
    PYRA_LOG(PYRA_LOG_DEBUG, "%s Entered", name);
    PYRA_LOG(PYRA_LOG_DEBUG, "%s exit", name);
}

DeviceEvent* MakeEvent(unsigned type)
{
    switch (type) {
    case LUMAVAULT_EVENT_REBOOT:
        return new RebootDeviceEvent();
    case LUMAVAULT_EVENT_FIRMWAREUPGRADE:
        return new FirmwareUpgradeDeviceEvent();
    // Also takes any number without a case of its own, so a type added to kPyraDeviceEventTypes
    // needs a case here too.
    default:
        return new RqhReadyDeviceEvent();
    }
}
}  // namespace

// Both members are optional, so this cannot fail; a missing one leaves its string empty.
bool DeviceEvent::LoadJson(const Json::Value& event)
{
    CopyStringMember(event, "EventOrigin", m_origin);
    CopyStringMember(event, "Version", m_version);
    return true;
}

RebootDeviceEvent::RebootDeviceEvent() : DeviceEvent(LUMAVAULT_EVENT_REBOOT) { LogLifecycle("RebootDeviceEvent"); }
RebootDeviceEvent::~RebootDeviceEvent() { LogLifecycle("~RebootDeviceEvent"); }
RqhReadyDeviceEvent::RqhReadyDeviceEvent() : DeviceEvent(LUMAVAULT_EVENT_RQHREADY) { LogLifecycle("RqhReadyDeviceEvent"); }
RqhReadyDeviceEvent::~RqhReadyDeviceEvent() { LogLifecycle("~RqhReadyDeviceEvent"); }
FirmwareUpgradeDeviceEvent::FirmwareUpgradeDeviceEvent() : DeviceEvent(LUMAVAULT_EVENT_FIRMWAREUPGRADE)
{
    LogLifecycle("FirmwareUpgradeDeviceEvent");
}
FirmwareUpgradeDeviceEvent::~FirmwareUpgradeDeviceEvent() { LogLifecycle("~FirmwareUpgradeDeviceEvent"); }

bool FirmwareUpgradeDeviceEvent::LoadJson(const Json::Value& event)
{
    DeviceEvent::LoadJson(event);
    // Read into a local first, so a failed lookup leaves m_state at 0, a number no named state
    // uses.
    unsigned state = 0;
    if (!NamedNumber(event, "EventData", "FirmwareUpgradeState", kPyraFirmwareUpgradeStates, &state))
        return false;
    m_state = static_cast<int>(state);
    return true;
}

DeviceEvent* DeviceEvent::createFromJson(const Json::Value& value)
{
    unsigned type = 0;
    // An unknown or missing type ends here without a log line. For EventType "firmwareupgrade"
    // type becomes 1, and a FirmwareUpgradeState of "PufFailed" later gives state 2.
    if (!NamedNumber(value, "DeviceEvent", "EventType", kPyraDeviceEventTypes, &type))
        return nullptr;
    // Owned here until the load succeeds, so the error return below frees the event.
    std::unique_ptr<DeviceEvent> made(MakeEvent(type));
    Json::Value copy = value["DeviceEvent"];
    if (!made->LoadJson(copy)) {
        PYRA_LOG(PYRA_LOG_ERROR, "Failed to parse DeviceEvent: %s", PyraCompactText(value).c_str());
        return nullptr;
    }
    return made.release();
}
