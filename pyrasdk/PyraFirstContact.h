// What the first-contact service answered, as the cloud manager keeps it,
// and the reading of one answer into it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct QuillonFcsState {
    bool quillonEnabled = false;
    int32_t quillonState = 12;  // no status received yet
    int32_t iotHeartbeatIntervalSec = 300;
    int32_t registrationRetryIntervalSec = 300;
    int32_t msgPerMinuteBeforeAggregation = 12;
    int32_t aggregationIntervalMs = 60000;
    int32_t monitoringIntervalSec = 60;
    std::string iotFirmwareChannelID;  // "Cid"
    std::string quillonHubKey;         // "Key"
    std::string quillonHubUrl;         // "Uri"
    std::string quillonReason;         // "Reason"

    // Claimed exactly when the registration status is 0.
    bool claimed() const { return quillonState == 0; }
    // Status 9 (DEVICE_INVALID) or 10 (DUPLICATE_MAC).
    bool invalid() const { return quillonState == 9 || quillonState == 10; }
    // Enabled, with a hub URI, a Cid and a key.
    bool canConnect() const
    {
        return quillonEnabled && !quillonHubUrl.empty() && !iotFirmwareChannelID.empty() && !quillonHubKey.empty();
    }
};

// Reads len bytes of a first-contact answer into state: each member present
// with its type overwrites its value, the others keep theirs. Intervals in
// minutes or seconds are converted and kept within 32 bits. 0, or -1 when the
// text is not a JSON object (state unchanged). The answer carries the
// channel key: it is never logged.
int PyraReadFcsAnswer(const char* text, size_t len, QuillonFcsState& state);
