#include "pyrasdk/PyraProjectHooks.h"

#include "pyrasdk/PyraCommon.h"
#include "pyrasdk/PyraDeviceEvent.h"

#include "base/HooksTable.h"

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
// Set and reset while the library's threads call through it.
HooksTable<PyraProjectHooks> g_hooks(kDefaults);
}  // namespace

void PyraSetProjectHooks(const PyraProjectHooks* hooks) { g_hooks.Set(hooks); }

PyraProjectHooks PyraProject()
{
    using H = PyraProjectHooks;
    return {g_hooks.Entry(&H::sendEvent),          g_hooks.Entry(&H::sendDeviceEvent),
            g_hooks.Entry(&H::setDeviceDump),      g_hooks.Entry(&H::passRQHRequest),
            g_hooks.Entry(&H::passActionsRequest), g_hooks.Entry(&H::passADFCSRequest),
            g_hooks.Entry(&H::startRebootTimer),   g_hooks.Entry(&H::startProgresetTimer)};
}
