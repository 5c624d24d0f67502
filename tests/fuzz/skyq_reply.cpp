// The SKYQ reply handling: a reply body is refused unless it is a whole
// BSON document, then read as a registration-key, registration and heartbeat
// reply (no command handler: commands are built and dropped).
#include <cstddef>
#include <cstdint>

#include "cloud/SkyqBson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bson_t reply;
    if (!SkyqReplyToBson(data, size, &reply))
        return 0;
    bson_t keyed;
    if (ParseRegistrationKey(&reply, &keyed))
        bson_destroy(&keyed);
    ParseRegistrationResponse(&reply);
    parseHeartbeatResponse(&reply);
    bson_destroy(&reply);
    return 0;
}
