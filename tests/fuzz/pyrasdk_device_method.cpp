// Cloud method payloads as the hub hands them to the transport: decided,
// answered and logged (secrets redacted), every log line formatted.
#include "PyraFuzzLogger.h"
#include "pyrasdk/PyraClock.h"
#include "pyrasdk/PyraTransport.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PyraFuzzLogger();
    // One transport for the run: no channel is opened, so nothing connects.
    static LumaflowTransport* transport = new LumaflowTransport("127.0.0.1:1", nullptr, PyraWallNow());
    unsigned char* answer = nullptr;
    size_t answerSize = 0;
    const int status = transport->DeviceMethod("m", data, size, &answer, &answerSize);
    if ((status != 200 && status != 400) || answer == nullptr || answerSize != 2 || memcmp(answer, "{}", 3) != 0)
        __builtin_trap();
    free(answer);
    const std::string shown = PyraRedactedPayload(reinterpret_cast<const char*>(data), size);
    (void)shown;
    return 0;
}
