// The cloud's messages as the connection state machine takes them in its
// heartbeat loop: the first byte picks the event (a cloud message, a failed
// message handed back, device data for the cloud as three packed texts, a
// log archive path, action results), the rest is its data. The cloud
// manager is absent, so every request ends in the library's own no-ops.
#include "PyraFuzzLogger.h"
#include "pyrasdk/PyraStateMachine.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {
// Everything on, so that every branch of the dispatch is taken.
class FuzzOps : public QuillonMgrOps {
public:
    FuzzOps() : QuillonMgrOps(nullptr) {}
    bool connectionEnabled() override { return true; }
    bool deviceMonitoringSupported() override { return true; }
    bool logFileUploadSupported() override { return true; }
    int firstContact(const std::string&) override { return 0; }
    int deltaPayload() override { return 0; }
};

void Feed(QuillonStateMachine& m, int evnt, const char* data, size_t size)
{
    std::string copy(data, size);
    _EVNT_QUEUE_STRUCT e;
    e.evnt = evnt;
    if (size > 0) {
        e.bufP = &copy[0];
        e.dataSize = static_cast<int>(size);
    }
    m.stateFunction(&e);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PyraFuzzLogger();
    static const int kEvents[] = {QUILLN_MSG_QUILLN_DATAPAYLOAD_EVENT, QUILLN_MSG_QUILLN_DATA_RECOVERY_PAYLOAD_EVENT,
                                  QUILLN_MSG_RQH_REQUEST_EVENT, QUILLN_UPLOADLOGS_RCVD_EVENT,
                                  QUILLN_MSG_ACTION_REQUEST_EVENT};
    if (size == 0)
        return 0;
    FuzzOps ops;
    QuillonStateMachine_sub m(0, &ops);
    for (int evnt : {QUILLN_READ_CS_DB_EVENT, QUILLN_DEVICE_INTERFACE_RESPONSE_RECEIVED_EVENT,
                     QUILLN_FCS_CONNECTED_EVENT, QUILLN_QLN_CONNECTED_EVENT,
                     QUILLN_DEVICE_INTERFACE_RESPONSE_RECEIVED_EVENT})
        Feed(m, evnt, nullptr, 0);
    if (m.currentState() != QUILLN_STATES_HEART_BEAT_LOOP)
        __builtin_trap();
    const char* text = reinterpret_cast<const char*>(data) + 1;
    Feed(m, kEvents[data[0] % (sizeof kEvents / sizeof kEvents[0])], text, size - 1);
    m.handleDeviceMethod(text, static_cast<int>(size - 1));
    return 0;
}
