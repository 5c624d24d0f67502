// The link SDK's test console: a thread reads property codes, one a line,
// from a descriptor and answers each with a burst of sample feedback of that
// property's family to the control system and the server-side host. Codes of
// 600 and above run the auto-discovery examples while auto-discovery is on.
// Only the SDK library has it; bridged never starts it.
#pragma once
#include <cstdint>

// Longest line the console takes; a longer one is read to its end and
// refused.
constexpr int kConsoleLineMax = 80;

// Thread body. The argument is ignored (a host may pass anything); the
// console reads its input descriptor (SetConsoleInput). Returns at the end of
// the input or on a read error.
void* exampleLumaroFeedbackHandlingThread(void* argument);

// The descriptor the console reads its lines from; standard input unless
// set. A negative fd goes back to standard input.
void SetConsoleInput(int fd);

// Sends the sample burst of the property's group to one host, but only when
// the host's link is established and the control system has finished its
// update since the last connect. 0 when sent, -1 otherwise.
int processFeedback(uint32_t host, int32_t property);

// The auto-discovery examples (600 host-name query, 601 host-name response,
// 602 the device records).
void processAutoDiscoveryTest(int32_t input);

// ---- the burst as data (used by processFeedback, and by tests) ----------

enum class ConsoleEntry : uint8_t {
    Alert,
    Audio,
    Customization,
    Help,
    Lamp,       // LumaroLampFeedback, n is the lamp
    LampCount,  // LumaroLampFeedback2
    Network,
    Picture,
    Power,
    Source,     // n is the input
    Status,
};

// One feedback call of a burst.
struct ConsoleSend {
    ConsoleEntry entry;
    uint32_t property;
    uint32_t value;    // digital and analog
    const char* text;  // serial; null for digital and analog
    int n;             // lamp or input number; help: the serial flags
};

// The console's one seam: where a burst's calls go. Not registered, or
// null: the feedback entries of joins/FeedbackSenders.h.
struct ConsoleHooks {
    int (*send)(uint32_t host, const ConsoleSend& call);
};
void SetConsoleHooks(const ConsoleHooks* hooks);
