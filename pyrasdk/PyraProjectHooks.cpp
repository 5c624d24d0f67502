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
HooksTable<PyraProjectHooks> g_hooks;

template <class F>
void Fill(F& entry, F fallback)
{
    if (entry == nullptr)
        entry = fallback;
}
}  // namespace

void PyraSetProjectHooks(const PyraProjectHooks* hooks) { g_hooks.Set(hooks); }

PyraProjectHooks PyraProject()
{
    PyraProjectHooks h = g_hooks.Get();
    Fill(h.sendEvent, kDefaults.sendEvent);
    Fill(h.sendDeviceEvent, kDefaults.sendDeviceEvent);
    Fill(h.setDeviceDump, kDefaults.setDeviceDump);
    Fill(h.passRQHRequest, kDefaults.passRQHRequest);
    Fill(h.passActionsRequest, kDefaults.passActionsRequest);
    Fill(h.passADFCSRequest, kDefaults.passADFCSRequest);
    Fill(h.startRebootTimer, kDefaults.startRebootTimer);
    Fill(h.startProgresetTimer, kDefaults.startProgresetTimer);
    return h;
}
