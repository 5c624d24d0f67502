// A stand-in for libPyraSdk in the cloud tests: the five functions of
// pyrasdk/include/PyraSdk.h, recording the configuration each start hands
// over and the events the host sends, and letting a test call the host's
// apply and retrieve callbacks as the library would. Thread-safe.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct PyraSdkStubConfig {
    std::string url;
    std::string certPath;
    std::string token;
    int logLevel = 0;
    int quillonEnabled = 0;
    bool callbacksSet = false;
};

struct PyraSdkStubRecord {
    int inits = 0;    // PyraConnected_Init calls
    int deinits = 0;  // PyraConnected_DeInit calls
    bool running = false;
    std::vector<PyraSdkStubConfig> configs;  // one per accepted start
    std::vector<std::string> events;         // texts, each as long as its given length
    int eventsWhileStopped = 0;              // events sent with no library running
};

// Forgets everything; later starts answer initResult (0: accepted).
void PyraSdkStubReset(int initResult = 0);
void PyraSdkStubSetInitResult(int initResult);
PyraSdkStubRecord PyraSdkStubSnapshot();
// Waits (real time) until at least n events were sent; false on time-out.
bool PyraSdkStubWaitEvents(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
// Waits until at least n starts were attempted.
bool PyraSdkStubWaitInits(int n, std::chrono::milliseconds limit = std::chrono::seconds(20));
// The bytes now at the host's token buffer of the last start attempt, as
// long as the token was then. Only for a host that keeps that buffer
// allocated after the stop (the connector does until its next start): it
// shows whether the host wiped it.
std::string PyraSdkStubHostTokenBufferNow();
// Runs push once, inside the next PyraConnected_DeInit while the library
// still counts as running: as the library's threads may call the host's
// callbacks while its DeInit waits for them to end.
void PyraSdkStubDuringNextDeInit(std::function<void()> push);
// The host's callbacks of the running library; -100 when none is running.
int PyraSdkStubApply(const std::string& text);
int PyraSdkStubRetrieve(const std::string& text);
