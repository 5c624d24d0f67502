// The hub transport: one hub session, the main channel and the channels of
// ancillary and cloud-owned devices, the numbering of messages ("Sid"), the
// telemetry thread "QUILN_TRANSPORT" with its aggregation mode, and the hub
// library's callbacks turned into state-machine events.
#pragma once
#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/iothub/IotHubClient.h"
#include "pyrasdk/PyraCommon.h"
#include "pyrasdk/PyraQueue.h"
#include "pyrasdk/PyraThread.h"
#include "pyrasdk/PyraTimerClock.h"

class QuillonMgr;
class PyraChannel;

// One telemetry message in the transport's queue; the four texts are heap
// copies that belong to the message.
// Data of the event 7 that the connection-status callback sends when the hub
// has accepted the device (the first contact's own event 7 carries none).
extern const char kPyraHubAuthenticated[];
// The cloud's Stype names and their numbers (null-terminated).
extern const PYRA_STRNUMPAIR kQuillonStypeList[];
// A payload as it may be logged: values of "SASToken" and "Key" members are
// replaced; a text that names them but cannot be read is not shown at all.
std::string PyraRedactedPayload(const char* text, size_t len);
// 200 when a cloud method payload (a JSON object) is taken, else 400; a
// heartbeat answer also raises event 9.
int PyraDecideDeviceMethod(const Json::Value& msg);
class QuillonMgr;
// Every hub channel verifies the hub against the manager's certificates, over
// TLS 1.2 (the only version the hub layer speaks); report gets the name and
// result of each setting.
void PyraTrustTheHub(CHANNEL_HANDLE handle, QuillonMgr* mgr, const std::function<void(const char*, int)>& report);
// The body of every method answer, "{}", in a malloc'ed buffer the hub
// client frees; nothing when either pointer is null.
void PyraEmptyMethodAnswer(unsigned char** response, size_t* respSize);

struct _Transport_msg {
    char* pChannelId = nullptr;
    char* pType = nullptr;
    char* pSubtype = nullptr;
    char* pPayload = nullptr;
};
void deleteTransMsgObject(_Transport_msg* msg);

class LumaflowTransport : public PyraThreadBaseClass_sub {
public:
    // created: the wall-clock time it is made at, read by the caller before
    // it took a lock (the manager makes it under mgrMutex).
    LumaflowTransport(const char* hubUri, QuillonMgr* mgr, const struct timeval& created);
    ~LumaflowTransport() override;
    LumaflowTransport(const LumaflowTransport&) = delete;
    LumaflowTransport& operator=(const LumaflowTransport&) = delete;

    // The main channel; its handle, or 0 when the id is already open.
    CHANNEL_HANDLE AddChannel(const std::string& cid, const std::string& key);
    void RemoveChannel(const std::string& channelId);
    bool ChannelExists(const std::string& channelId);
    void SendOnChannel(const char* type, const char* stype, const char* payload, const char* channelId,
                       bool telemetry, bool recovery);
    void SendMsgOut(const char* channelId, const char* type, const char* stype, const char* payload);
    // Takes the entry (and its data) in every case.
    void sendEvent(_EVNT_QUEUE_STRUCT* entry);
    void exitThread() override;
    void DumpClassPara(int level) override;
    void ThreadEntry() override;

    // The hub library's callbacks, reached through the static forwarders.
    void ConnectionStatusCallback(int result, int reason);
    int DeviceMethod(const char* methodName, const unsigned char* payload, size_t size, unsigned char** response,
                     size_t* respSize);
    static void Wrapper_ConnectionStatusCallback(int result, int reason, void* context);
    static int Wrapper_DeviceMethod(const char* methodName, const unsigned char* payload, size_t size,
                                    unsigned char** response, size_t* respSize, void* context);
    static void SendStatusCallbackFunction(int result, IOTHUB_MESSAGE_HANDLE message);
    // 0 read, 1 another content kind, 2 no handle.
    static int GetMessageFromIoTHubMessageHandle(IOTHUB_MESSAGE_HANDLE message, std::string& out);

    // Ancillary and cloud-owned device channels.
    void AddPendingChannel(PyraChannel* channel);
    PyraChannel* RemovePendingChannel(const std::string& channelId);
    bool PendingChannelExists(const std::string& channelId);
    int PendingChannelCount();
    int RegisteredChannelCount();
    CHANNEL_HANDLE AddAncillaryChannel(const std::string& channelId, const std::string& cid, const std::string& key,
                                       int heartbeatIntervalSec);
    // toPending: an ancillary channel goes back to the pending list (not
    // when the host closed it); a cloud-owned one goes to the host's
    // disposer in either case.
    void RemoveAncillaryChannel(const std::string& cid, bool toPending = true);
    // What a round of device heartbeats found: the channels that answered
    // none of the last ones, to be recovered by the caller once it let go
    // of the manager's lock (named, not pointed at: they may be gone by
    // then), or, when none of them answered, removed already, and the
    // cloud's list is to be asked for again.
    struct SilentChannel {
        std::string cid;
        std::string channelId;
        bool cloudOwned = false;
    };
    struct HeartbeatRound {
        std::vector<SilentChannel> silent;
        bool allRemoved = false;
    };
    HeartbeatRound SendHeartBeatOnAncillaryChannels(const char* type, const char* stype, const Json::Value& message);
    static int Wrapper_AncillaryDeviceMethod(const char* methodName, const unsigned char* payload, size_t size,
                                             unsigned char** response, size_t* respSize, void* context);
    // The hub layer's end callback of a device channel.
    static void Wrapper_AncillaryChannelEnded(void* context);
    // A device channel that is not (or no longer) open: a cloud-owned one to
    // the host's disposer, an ancillary one back to the pending list when
    // toPending (else it stays the host's).
    void ReturnDeviceChannel(PyraChannel* channel, bool toPending = true);
    // Gives back the device channels closed on hub threads whose threads
    // have ended, after joining those threads; on a library thread in no
    // callback and holding no lock (the transport's own, each turn).
    void handBackEndedChannels();

    // Aggregation.
    void recordMsgOut();
    static void onTelemetryCountTimerExpired(void* context);
    void checkingRecordedMsgAndSetMode();
    void updateAggTelemetryMap(const _Transport_msg* msg, const Json::Value& obj);
    void Agg_SendMsgOut();
    void Agg_SendMsgToDeltaPayload();
    int getAggregationMode() const { return aggregationMode.load(); }
    // Wakes the timer's poll thread (tests that stepped the clock).
    void signalTimers() { telemetryTimer->signalTimerThread(0); }

    // Library-wide: the main channel's Cid (a copy) and the retry mode.
    static std::string mainChannelCid();
    static std::atomic<bool> m_IotSdkRetryEnabled;
    static int connKeepAliveTimeout;

private:
    int32_t nextSid() { return sidCounter.fetch_add(1); }
    void logOptionResult(const char* option, int rc, const std::string& cid);
    CHANNEL_HANDLE handleOfLocked(const char* channelId) const;
    bool numberPayload(const char* payload, Json::Value& obj, std::string& text);
    int sendLocked(CHANNEL_HANDLE handle, const char* channelId, const char* type, const char* stype,
                   const char* text);
    void takeEntry(_EVNT_QUEUE_STRUCT* entry, int mode);
    void takeMessage(const _Transport_msg& msg, int mode);
    void onModeChange(int mode);
    // The end of a hub channel whose owner this thread is: it took the
    // handle out of the tables (whoever does so first closes it, exactly
    // once; everyone else finds it gone). The close joins the channel's
    // thread, whose callbacks may call the library: on a thread holding a
    // lock of the library it is kept (PyraHoldHostCall) and done once that
    // thread let go of its last; the device channel object goes back after
    // the close. The transport is destroyed only after every such close.
    //
    // A close on a hub thread (inside a callback of any channel) never
    // waits for a channel's thread, which may be waiting for this one: the
    // hub channel stops and the close returns; the object goes back once the
    // channel's thread has ended and its close returned (endingStep), on the
    // transport's thread (handBackEndedChannels) or at the transport's end.
    void closeOwned(CHANNEL_HANDLE handle, PyraChannel* channel, bool toPending = true);
    void closeNow(CHANNEL_HANDLE handle, PyraChannel* channel, bool toPending);
    static void closeKept(void* close);
    // The destructor's: waits for the closes kept for later, then gives the
    // registered device channels (taken out of the tables) back.
    void releaseDeviceChannels(std::vector<PyraChannel*>& registered);

    SESSION_HANDLE sessionHandle = nullptr;
    std::string iotHubUrl;
    int32_t lastConnResult = -1;
    std::map<std::string, CHANNEL_HANDLE> m_channelHandles;  // channelMutex
    std::map<std::string, PyraChannel*> pendingChannels;     // pendingMutex
    struct RegisteredChannel {
        PyraChannel* channel = nullptr;
        CHANNEL_HANDLE handle = nullptr;
    };
    std::map<std::string, RegisteredChannel> _registeredChannels;  // channelMutex
    PyraMutex channelMutex;
    PyraMutex pendingMutex;
    // Closes kept for later (closeOwned) not yet done; the destructor waits
    // for none to be left before the session goes.
    std::mutex closingLock;
    std::condition_variable closingDone;
    int closing = 0;  // closingLock
    // Device channels closed on a hub thread, not yet given back
    // (closingLock): each waits for its thread's end and for its close to
    // return, then is ready for the transport's thread.
    struct EndingChannel {
        bool toPending = true;
        bool ended = false;
        bool closed = false;
    };
    std::map<PyraChannel*, EndingChannel> m_ending;
    std::vector<std::pair<PyraChannel*, bool>> m_endedChannels;  // and toPending
    // Marks one of the two steps; the second makes the channel ready.
    void endingStep(PyraChannel* channel, bool EndingChannel::*step);
    // Whether the channel's close is under way (its handler gets nothing more).
    bool closeUnderWay(PyraChannel* channel);
    // The transport's end: every hub thread has been joined.
    void giveBackEndingChannels();
    std::atomic<int32_t> sidCounter{0};
    QuillonMgr* quillonMgr;
    PyraMutex aggMutex;
    std::unique_ptr<PyraEventQueueList_sub> m_transPortEventQList;
    std::unique_ptr<PyraTimerClock_sub> telemetryTimer;
    std::vector<int32_t> m_msgOfTheLastIntv;  // aggMutex
    int32_t m_maxMsgSendCount = 12;
    int32_t m_maxMsgSendIntervalInMs = 60000;
    std::atomic<int32_t> aggregationMode{0};
    int32_t msgWinSizeSec = 60;
    std::map<std::string, Json::Value> aggTelemetryMap;  // transport thread only
};
