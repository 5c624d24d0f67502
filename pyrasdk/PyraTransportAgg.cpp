// Aggregation: the transport counts what it queues over a sliding window and,
// above the cloud's limit, merges telemetry per channel and sends it once per
// interval until the traffic falls to three quarters of the limit.
#include "pyrasdk/PyraCloudMgr.h"
#include "pyrasdk/PyraCommon.h"
#include "pyrasdk/PyraStmProject.h"
#include "pyrasdk/PyraTransport.h"

// Each recorded message leaves one tick in seconds in a vector; a later check prunes that vector,
// takes its size as the traffic and flips aggregationMode, announcing the flip as a state machine
// event. onModeChange then starts or stops the send timer. Merged telemetry collects in
// aggTelemetryMap, one JSON object per channel id, and leaves it either as one message per channel
// or, for the main channel, through the delta payload.
void LumaflowTransport::recordMsgOut()
{
    m_msgOfTheLastIntv.push_back(PyraTimerClock_sub::quillen_getSysTimeTickInSec());
}

// The timer callback does no counting itself: it only queues an event on the transport passed as
// context, and the entry is not freed here.
void LumaflowTransport::onTelemetryCountTimerExpired(void* context)
{
    PYRA_LOG(PYRA_LOG_DEBUG, "LumaflowTransport::onTelemetryCountTimerExpired is!");
    if (context == nullptr)
        return;
    _EVNT_QUEUE_STRUCT* entry = new _EVNT_QUEUE_STRUCT;
    entry->evnt = 2;
    static_cast<LumaflowTransport*>(context)->sendEvent(entry);
}

void LumaflowTransport::checkingRecordedMsgAndSetMode()
{
    const int32_t now = PyraTimerClock_sub::quillen_getSysTimeTickInSec();
    const int32_t oldest = now - msgWinSizeSec;
    PYRA_LOG(PYRA_LOG_VERBOSE, "LumaflowTransport: timeNow[%d],timeTooOld[%d]", now, oldest);
    std::vector<int32_t> kept;
    for (int32_t tick : m_msgOfTheLastIntv) {
        if (getDebugLevel() >= 8)
            PYRA_LOG(PYRA_LOG_EXTRA_VERBOSE, "LumaflowTransport: m_msgOfTheLastIntv = %d", tick);
        // The bound is inclusive: with now 100 and a window of 60, oldest is 40 and a tick of 40
        // still counts.
        if (tick >= oldest)
            kept.push_back(tick);
    }
    m_msgOfTheLastIntv.swap(kept);
    const unsigned n = static_cast<unsigned>(m_msgOfTheLastIntv.size());
    const unsigned limit = static_cast<unsigned>(m_maxMsgSendCount);
    // The gap between the two thresholds keeps the mode from flapping. With a limit of 10, 11
    // messages switch aggregation on and 7 switch it off (30 / 4 rounds down); from 8 to 10 the
    // mode stays as it is.
    if (aggregationMode.load() == 0 && n > limit) {
        aggregationMode.store(1);
        QllnStMachProSendEvent(QUILLN_MSG_NOTIF_ENTER_AGGR_MODE_EVENT, 0, 0, nullptr);
        PYRA_LOG(PYRA_LOG_NOTICE, "LumaflowTransport: switch to AGGREGATION, m_msgOfTheLastIntv[%d], m_maxMsgSendCount[%d]",
                 static_cast<int>(n), m_maxMsgSendCount);
    } else if (aggregationMode.load() == 1 && n <= limit * 3 / 4) {
        aggregationMode.store(0);
        QllnStMachProSendEvent(QUILLN_MSG_NOTIF_EXIT_AGGR_MODE_EVENT, 0, 0, nullptr);
        PYRA_LOG(PYRA_LOG_NOTICE,
                 "LumaflowTransport: switch back to NORMAL, m_msgOfTheLastIntv[%d], m_maxMsgSendCount[%d]",
                 static_cast<int>(n), m_maxMsgSendCount);
    }
}

// The thread saw the mode change: start or stop the send interval; leaving
// aggregation sends what was merged at once.
void LumaflowTransport::onModeChange(int mode)
{
    if (mode == 1) {
        telemetryTimer->setTimeout(0, m_maxMsgSendIntervalInMs);
        return;
    }
    Agg_SendMsgOut();
    telemetryTimer->resetTimeout(0);
}

void LumaflowTransport::updateAggTelemetryMap(const _Transport_msg* msg, const Json::Value& obj)
{
    if (msg == nullptr || msg->pChannelId == nullptr)
        return;
    // The map's key is a std::string, which must not be built from a null pointer, hence the check
    // above.
    auto it = aggTelemetryMap.find(msg->pChannelId);
    if (it == aggTelemetryMap.end()) {
        aggTelemetryMap[msg->pChannelId] = obj;
    } else {
        // Later telemetry is merged into the stored object in place, so the channel keeps a single
        // entry.
        int depth = 0;
        PyraCommon::gMergeJsonObjects(it->second, obj, depth);
    }
    PYRA_LOG(getDebugLevel(), "LumaflowTransport: AGGREGATION merged Sid[%d]", obj["Sid"].asInt());
}

void LumaflowTransport::Agg_SendMsgOut()
{
    std::map<std::string, Json::Value> pending;
    // Swapping first empties the shared map, so whatever is merged after this point waits for the
    // next send.
    pending.swap(aggTelemetryMap);
    for (const auto& entry : pending) {
        const std::string text = PyraCompactLine(entry.second);
        SendMsgOut(entry.first.c_str(), "Put", "Device", text.c_str());
        PYRA_LOG(getDebugLevel(), "LumaflowTransport: AGGREGATION SendMsgOut payload_str[%s]",
                 PyraRedactedPayload(text.data(), text.size()).c_str());
    }
}

void LumaflowTransport::Agg_SendMsgToDeltaPayload()
{
    auto it = aggTelemetryMap.find(mainChannelCid());
    if (it != aggTelemetryMap.end() && quillonMgr != nullptr) {
        const std::string text = PyraCompactLine(it->second);
        quillonMgr->jsonMergeTelemetryForDeltaPayload(text.c_str());
        PYRA_LOG(getDebugLevel(), "LumaflowTransport: Agg_SendMsgToDeltaPayload payload_str[%s]",
                 PyraRedactedPayload(text.data(), text.size()).c_str());
    }
    // Runs whether or not anything was handed over, so the next merge starts from an empty map.
    aggTelemetryMap.clear();
}
