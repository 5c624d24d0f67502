// Topics of messages the hub sends a channel: the method call parser, and an
// answer topic made of what it read.
#include "platform/iothub/IotHubTopics.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string name, rid;
    if (iothub::ParseMethodTopic(reinterpret_cast<const char*>(data), size, name, rid)) {
        if (name.empty() || rid.empty() || name.size() > iothub::kMaxMethodName || rid.size() > iothub::kMaxRequestId)
            __builtin_trap();
        iothub::MethodAnswerTopic(200, rid);
    }
    return 0;
}
