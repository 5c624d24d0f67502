#include "pyrasdk/PyraProjectHooks.h"

#include "pyrasdk/PyraCommon.h"
#include "pyrasdk/PyraDeviceEvent.h"


namespace {
void DropEvent(int evnt, const std::string&)
{
    PYRA_LOG(PYRA_LOG_DEBUG, "QuillnStMachProj: no project thread, event %d dropped", evnt);
}
void DropDeviceEvent(DeviceEvent* event)
{
    DropEvent(QUILLN_MSG_LUMAVAULT_DEVICE_EVENT, std::string());
    delete event;
}
void DropText(const std::string&) { DropEvent(0, std::string()); }
void DropRequest(const std::string&, const std::string&, const std::string&) { DropEvent(0, std::string()); }
void DropTimer(int seconds) { DropEvent(0, std::string()); }

const PyraProjectHooks kDefaults = {DropEvent, DropDeviceEvent, DropText, DropRequest,
                                    DropText, DropRequest, DropTimer, DropTimer};
PyraProjectHooks g_hooks = kDefaults;
}  // namespace

void PyraSetProjectHooks(const PyraProjectHooks* hooks) { g_hooks = hooks != nullptr ? *hooks : kDefaults; }

const PyraProjectHooks& PyraProject() { return g_hooks; }
