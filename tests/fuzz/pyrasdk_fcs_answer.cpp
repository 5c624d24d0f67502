// First-contact answers as the service sends them, read into the kept state,
// every log line formatted.
#include "PyraFuzzLogger.h"
#include "pyrasdk/PyraCommon.h"
#include "pyrasdk/PyraFirstContact.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PyraFuzzLogger();
    QuillonFcsState state;
    if (PyraReadFcsAnswer(reinterpret_cast<const char*>(data), size, state) == 0) {
        if (state.monitoringIntervalSec < 30 || state.iotHeartbeatIntervalSec == 0 ||
            state.registrationRetryIntervalSec == 0)
            __builtin_trap();
        (void)state.canConnect();
    }
    return 0;
}
