// Feedback join map: for each feedback family and join set, the join that
// carries each property to the host, and on the V2 join set the container
// path of its block.
#pragma once
#include <cstdint>
#include <string>

#include "joins/PropertyType.h"

enum class FeedbackFamily {
    Alert,
    Audio,
    Customization,
    Help,
    LampCount,  // LumaroLampFeedback2
    Lamp,       // LumaroLampFeedback
    Network,
    Picture,
    Power,
    Source,
    Status,
};

enum class FeedbackKind : uint8_t {
    NotCarried,   // no log line, result -1
    Error,        // the family's error line, result -1
    Logged,       // an information line, result -1
    NotOnV1,      // lamp count and hours on the V1 join set: result -2
    Digital,
    Analog,
    Serial,
    Pulse,        // on/off pair: the named join pressed, then the other released
};

// The deepest transmit path of a feedback (the receiver profile's zone blocks).
constexpr uint32_t kMaxFeedbackLevels = 4;

// What one feedback does on one join set.
struct FeedbackPlan {
    FeedbackKind kind = FeedbackKind::NotCarried;
    uint32_t join = 0;     // 1-based; the on-join of a pulse pair
    uint32_t offJoin = 0;  // pulse pairs only
    // Transmit path: container IDs outermost first, then the innermost ID.
    uint32_t levels = 0;  // 0 to kMaxFeedbackLevels
    uint32_t containers[4] = {0, 0, 0, 0};
    uint32_t destination = 0;
    bool callerFlags = false;  // the serial flags are the caller's (V2 help)
    std::string line;          // Error / Logged: the line, with its line end
};

// Looks a property up. n is the input number (source family) or the lamp
// number (lamp family); host fills the lines that name it; ipid is the
// device IPID (V1 and V2 paths), orvaneIpid the server IPID (OV path).
FeedbackPlan PlanFeedback(FeedbackFamily family, JoinSet set, uint32_t property, int n,
                          uint32_t host, uint32_t ipid, uint32_t orvaneIpid);
