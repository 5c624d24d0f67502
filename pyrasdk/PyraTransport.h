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
#include "pyrasdk/PyraHeldObjects.h"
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
    //
    // One hub connection of a device channel object: the context of every
    // hub callback of that connection (method calls, its end). The object
    // outlives its connections and may have two at once (one ending, one
    // open); each connection's state is its own, and a new connection is a
    // new record. The transport owns the records and frees one once its
    // thread has ended and its close returned; the object's entry in the
    // library's table (PyraHeldObjects) counts the record as one hold.
    struct DeviceConnection {
        DeviceConnection(LumaflowTransport* t, PyraChannel* c, PyraHeldObjects::Life l, const std::string& id)
            : transport(t), channel(c), life(l), channelId(id)
        {
        }
        LumaflowTransport* const transport;
        // Touched only while the connection is open (under channelMutex),
        // or inside an entry of its life (PyraHeldObjects::enter).
        PyraChannel* const channel;
        const PyraHeldObjects::Life life;  // the life this connection holds
        const std::string channelId;
        CHANNEL_HANDLE handle = nullptr;
        // recordLock: open until one owner takes its close (Closing), then
        // its thread ends and its close returns.
        enum class State { Open, Closing } state = State::Open;
        bool deferred = false;   // closed without a join: its session joins its thread
        bool threadEnded = false;
        bool closeReturned = false;
        // channelMutex: its heartbeats.
        int heartbeatIntervalSec = 0;
        int lastHeartbeatTick = 0;
        bool heartbeatSent = false;
    };
    // Pending list: each object on it is held by the library. byHost: the
    // host registers it (again), which ends what a close of the host's
    // decided for its earlier connections. factoryLife: the object comes
    // with the hold its factory's return took (id its channel id), which
    // the entry takes over unless a host thread's close ended that life.
    void AddPendingChannel(PyraChannel* channel, bool byHost = false, PyraHeldObjects::Life factoryLife = 0,
                           const std::string& factoryId = std::string());
    // Takes the object off the pending list; it is the caller's after.
    PyraChannel* RemovePendingChannel(const std::string& channelId);
    // Takes the object off the pending list and gives it back as a dropped
    // one (PyraDisposeChannel) once no connection of it is left.
    void DropPendingChannel(const std::string& channelId);
    bool PendingChannelExists(const std::string& channelId);
    int PendingChannelCount();
    int RegisteredChannelCount();
    CHANNEL_HANDLE AddAncillaryChannel(const std::string& channelId, const std::string& cid, const std::string& key,
                                       int heartbeatIntervalSec);
    // The library's removal of the connection registered under cid: an
    // ancillary object goes back to the pending list unless the host closed
    // it; a cloud-owned one to the host's disposer.
    void RemoveAncillaryChannel(const std::string& cid);
    // The host's CloseChannel of an object's life on this transport (the
    // close is recorded on the library's table first, which calls this):
    // closes the life's registered connections (joining their threads
    // outside the library's callbacks) and takes its pending entry.
    void CloseByHost(PyraHeldObjects::Life life, const std::string& channelId);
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
    // context: the connection's DeviceConnection.
    static int Wrapper_AncillaryDeviceMethod(const char* methodName, const unsigned char* payload, size_t size,
                                             unsigned char** response, size_t* respSize, void* context);
    // The hub layer's end callback of a device channel (its DeviceConnection).
    static void Wrapper_AncillaryChannelEnded(void* context);
    // Gives back the device channels closed without a join whose threads
    // have ended, after joining those threads; on the transport's own
    // thread, each turn (at its end, its destructor gives back the rest).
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
    // The close of a device connection, by the one owner that moved it from
    // open to closing (takeClose). The close joins the connection's thread,
    // whose callbacks may call the library: on a thread holding a lock of
    // the library it is kept (PyraHoldHostCall) and done once that thread
    // let go of its last. Inside a callback of the library (a hub thread,
    // or a host callback on any thread: PyraHostCallbackOfThread) it never
    // waits: the hub channel stops, the close returns, and the record is
    // freed once its thread has ended, on the transport's thread (or at its
    // end). The transport is destroyed only after every kept close.
    // libraryRemoval: the library removes it (marked on the object's entry).
    bool takeClose(DeviceConnection* connection, bool libraryRemoval);
    void closeOwned(DeviceConnection* connection);
    void closeNow(DeviceConnection* connection);
    static void closeKept(void* close);
    // Marks one of the two steps of a close without a join; the second
    // makes the record ready for handBackEndedChannels.
    void connectionStep(DeviceConnection* connection, bool DeviceConnection::*step);
    // The connection is done: its record goes, and so does its hold of the
    // object.
    void releaseConnection(DeviceConnection* connection);
    // Whether the connection takes calls for its handler.
    static bool connectionOpen(DeviceConnection* connection);
    // Takes the connection's handle and record out of both tables (channelMutex).
    void takeOutLocked(DeviceConnection* connection);
    // Lets go of a hold of a life in the library's table (PyraHeldObjects:
    // where the object goes is decided there); done, a record freed first.
    void dropHold(PyraHeldObjects::Life life, PyraHeldObjects::Drop why, DeviceConnection* done = nullptr);
    // Keeps call(arg) for when this thread let go of its last lock; the
    // transport is not destroyed before finishKept.
    void afterHostCall(void (*call)(void*), void* arg);
    void finishKept();
    // The transport's end: the kept closes done, the pending list let go;
    // then, every hub thread joined, the records and objects given back.
    void releasePending();
    void releaseAllConnections();

    SESSION_HANDLE sessionHandle = nullptr;
    std::string iotHubUrl;
    int32_t lastConnResult = -1;
    std::map<std::string, CHANNEL_HANDLE> m_channelHandles;  // channelMutex
    PyraPendingList pendingChannels;                         // pendingMutex
    std::map<std::string, DeviceConnection*> _registeredChannels;  // channelMutex, by Cid
    PyraMutex channelMutex;
    PyraMutex pendingMutex;
    // Closes kept for later (closeOwned) not yet
    // done; the destructor waits for none to be left before the session goes.
    std::mutex closingLock;
    std::condition_variable closingDone;
    int closing = 0;  // closingLock
    // The records. Locks: channelMutex, then pendingMutex, then recordLock,
    // then the table's (each held for no call out).
    mutable std::mutex recordLock;
    std::map<DeviceConnection*, std::unique_ptr<DeviceConnection>> m_connections;  // recordLock
    std::vector<DeviceConnection*> m_readyConnections;                            // recordLock
    bool m_ending = false;  // recordLock: the transport's end, nothing goes back to the pending list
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
