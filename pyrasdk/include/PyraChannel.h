// C++ channels of libPyraSdk: a host that carries ancillary or cloud-owned
// devices derives its channel class from PyraChannel and registers a factory
// and a disposer before PyraConnected_Init. The library calls the payload
// handler on a hub thread with every message of the channel that is not a
// heartbeat answer.
#ifndef PYRASDK_CHANNEL_H
#define PYRASDK_CHANNEL_H

#include <atomic>
#include <mutex>
#include <string>

#define PYRA_CHANNEL_API __attribute__((visibility("default")))

class LumaflowTransport;

class PYRA_CHANNEL_API PyraChannel {
public:
    explicit PyraChannel(const std::string& channelId);
    virtual ~PyraChannel();
    PyraChannel(const PyraChannel&) = delete;
    PyraChannel& operator=(const PyraChannel&) = delete;

    // The host's handler of one message from the cloud.
    virtual void handlePayload(const std::string& payload) = 0;

    std::string getChannelID() const;
    std::string getCID() const;
    std::string getModel() const;
    void setCID(const std::string& cid);
    void setModel(const std::string& model);
    bool isCloudOwned() const;
    void setCloudOwned(bool owned);
    int getChannelState() const;

    static bool ChannelExists(const std::string& channelId);
    // Closes this object's hub connection: only this object's, whatever is
    // registered under its Cid or ID meanwhile. An object has a connection
    // each time it is registered; one closed from a handler may still be
    // ending while the object is registered again and opens the next.
    //
    // From a thread of the host outside the library's callbacks it returns
    // once every connection of the object has ended (their threads ended)
    // and the object has gone back (a cloud-owned one to the disposer): the
    // host may then delete its own object. This holds whatever transport
    // exists, also while the library ends one (PyraConnected_DeInit, and
    // every reconnection). It also waits for a removal of the library's
    // under way (the heartbeat pass, the cloud's unregister), and wins over
    // it: the object is not put back on the pending list or opened again
    // until the host registers it again. Until it returns it ends the
    // object's life: a factory that returns this object meanwhile is
    // refused (the device is not served on it now; the object goes back
    // once, by this close), and a new life begins only with a registration
    // or a factory return after it returned. The object goes back on this
    // thread, inside this call, when the close lets go of its last
    // connection (or pending entry), else on a thread of the library; no
    // other object goes back on the thread that waits.
    //
    // So the close waits for the object's handler when one runs (a handler
    // that closed its own object included) and, for a cloud-owned object,
    // for its disposer, which may run on the closing thread: the host holds
    // no lock across this call that a handler or the disposer takes, or the
    // close waits until they give up. The close waits for no factory call:
    // the factory may take a lock the host holds across it.
    //
    // Inside any callback of the library (a handler, of this channel or
    // another's; the disposer; a send confirmation; the status, log or clock
    // callback; on whatever thread) it never waits for a handler: it stops
    // the connection (what the cloud sends after it is not handed to the
    // handler; a handler call already under way, or already taken by the hub
    // thread, may still run) and returns at once; the object goes back once
    // that connection's thread has ended, on a thread of the library, and no
    // callback reaches it after. A host that closed its own ancillary object
    // from a callback may delete it once a CloseChannel of it from a host
    // thread returned (or after PyraConnected_DeInit returned).
    //
    // A factory may return an object the library still holds (one whose
    // connection is ending, or one the cloud's list replaces) and no host
    // thread is closing: the library keeps it from the factory's return on,
    // and gives it back once, when the last of its connections has ended. The factory is not called for
    // a device while that device's object goes to the disposer: the call
    // comes once the disposer returned, so an object the factory returns
    // again is the host's then, and begins a new life.
    //
    // Where an object goes back: a cloud-owned one to the disposer; an
    // ancillary one the library removed (the cloud's unregister, the
    // heartbeat pass, a refusal for lack of descriptors) after the host last
    // registered it, and that the host has not closed since, to the pending
    // list; at the end of a transport (PyraConnected_DeInit, and every
    // reconnection) a registered ancillary object the host has not closed to
    // the disposer when one is set; else it stays the host's.
    void CloseChannel();
    // These and ChannelExists and getTransportHandle hold the library's run
    // while they use it, from any thread: PyraConnected_DeInit deletes
    // nothing they use until they returned, and calls made once it ended
    // the run (before it deletes the cloud manager) answer as without a
    // library (3, false, null).
    // 0 sent, 3 without a cloud manager.
    int SendPayloadAsync(const std::string& payload);
    bool sendGetFullPayloadRequest();
    // 0 requested, 1 already pending, 3 failed.
    int OpenChannelAsync(const std::string& channelInfo);

    // Written and read by the transport alone: the heartbeats unanswered on
    // the object's open connection (cleared when one opens, and by a
    // heartbeat answer on that connection) and its interval. The rest of a
    // connection's heartbeat state is the connection's own.
    std::atomic<int> unansweredHeartbeats{0};
    int lastHeartbeatTick = 0;  // not used; kept for the layout of this class
    int heartbeatIntervalSec = 0;
    int lastActivityTick = 0;  // not used; kept for the layout of this class

private:
    friend class LumaflowTransport;
    // Not used (a connection's transport is its record's); kept for the
    // layout of this class.
    LumaflowTransport* m_transport = nullptr;
    const std::string m_channelId;
    // The Cid is set by the library while the host's threads read it.
    mutable std::mutex m_textLock;
    std::string m_cid;
    std::string m_model;
    std::atomic<bool> m_cloudOwned{false};
    int m_channelState = 1;
    bool m_heartbeatSent = false;  // not used; kept for the layout of this class
};

extern "C++" {
PYRA_CHANNEL_API void PyraChannel_Set_AddCallback(PyraChannel* (*factory)(const std::string& cid));
PYRA_CHANNEL_API void PyraChannel_Set_RemoveCallback(int (*disposer)(PyraChannel*));
// A token, not the transport itself (the library replaces its transport on
// every reconnection): the same non-null value for as long as the process
// runs whenever a transport exists, null when none does. It is never to be
// dereferenced; a host reaches the transport through PyraChannel.
PYRA_CHANNEL_API LumaflowTransport* getTransportHandle();
}

#endif
