// The host's event texts as PyraConnected_Event hands them to the agent:
// parsed and routed (to the default project hooks, which drop), every log
// line formatted. The same bytes as a request payload make an envelope.
#include "PyraFuzzLogger.h"
#include "pyrasdk/PyraCommon.h"
#include "pyrasdk/PyraHostAgent.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PyraFuzzLogger();
    const char* text = reinterpret_cast<const char*>(data);
    int len = static_cast<int>(size);
    PyraHandleHostEvent(text, len);
    Json::Value value;
    if (size > 0 && PyraParseJson(text + 1, size - 1, value)) {
        int type = data[0] % 13;
        PyraApplyEnvelope(value, type);
        PyraRetrieveEnvelope(value, type);
    }
    return 0;
}
