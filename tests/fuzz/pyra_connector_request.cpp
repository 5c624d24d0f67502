// The Pyra connector's requests from the device-cloud library: a text is
// offered as an apply and as a retrieve request (parsed within its length);
// whatever is queued is served as the connector thread would, shell commands
// and display frames going nowhere. The library's functions answer as a
// library that is not running.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/Shell.h"
#include "cloud/PyraApply.h"
#include "cloud/PyraConnector.h"
#include "cloud/PyraDeviceModel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool once = (SetShellHook([](const std::string&) { return 0; }), true);
    (void)once;
    if (size > 1 << 16)
        return 0;
    const char* text = reinterpret_cast<const char*>(data);
    PyraConnected_Apply(text, static_cast<int>(size));
    PyraConnected_Retrieve(text, static_cast<int>(size));
    PyraWorkItem item;
    while (PopPyraWork(item))
        ServePyraWorkItem(item);
    return 0;
}
