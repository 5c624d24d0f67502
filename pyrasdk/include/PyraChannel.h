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
    // The object's life. The library holds an object from the moment it
    // takes it (the host's registration, OpenChannelAsync; the return of
    // the host's factory) until it gives it back, exactly once; from then
    // on nothing of the library touches it, and the host may delete it.
    //
    //   state             what it is
    //   the host's        not held: the host may delete it
    //   pending           on the pending list, the cloud's answer awaited
    //   open              a hub connection of it takes the cloud's calls
    //   ending            a connection of it ends; no handler call begins
    //   being closed      a host thread's CloseChannel runs on it: no
    //                     handler call begins, those under way end
    //   being given back  its disposer runs
    //
    //   event (who; thread)                    moves it
    //   registration (the host:                the host's -> pending, a new
    //     OpenChannelAsync; any host thread)   life (also of an object that
    //                                          is being closed meanwhile)
    //   the factory returns it (the project    the host's -> pending; refused
    //     thread)                              when a host thread's close of
    //                                          it was under way as the call
    //                                          began or began before the
    //                                          factory returned it: the object
    //                                          stays the host's, and nothing
    //                                          of it is touched
    //   the cloud opens it (project thread)    pending -> open
    //   the cloud removes it (its unregister,  open -> ending; at the end an
    //     the heartbeat pass, a refusal for    ancillary one -> pending, a
    //     lack of descriptors; library         cloud-owned one -> being
    //     threads)                             given back
    //   the cloud refuses it                   pending -> being given back
    //   a connection's end (library thread)    ending -> where it goes (below)
    //   the host's close inside a callback     pending, open -> ending: it
    //     of the library (any thread)          returns at once; the object
    //                                          goes back once that
    //                                          connection's thread ended, on
    //                                          a thread of the library
    //   the host's close from a host thread    any held state -> being closed
    //                                          -> the host's, before it
    //                                          returns (a cloud-owned object
    //                                          through its disposer, on the
    //                                          closing thread)
    //   the transport's end (DeInit, every     pending, open -> ending ->
    //     reconnection; DeInit's caller or     where it goes, on that thread
    //     the project thread)                  once its hub threads ended
    //   the disposer returns                   being given back -> the host's
    //
    // Where an object goes back: a cloud-owned one to the disposer (without
    // one the library deletes it); an ancillary one the host closed to the
    // host; at a transport's end a registered ancillary one the host did
    // not close to the disposer when one is set, else the host; an
    // ancillary one the library removed after the host last registered it
    // (and did not close since) to the pending list, and the cloud's next
    // answer opens it. The factory is not called for a device while its
    // object is being given back: the call comes once the disposer
    // returned.
    //
    // CloseChannel from a host thread (outside the library's callbacks)
    // ends the object itself, whatever the library's run does (live,
    // ending in PyraConnected_DeInit, between transports): it ends the
    // object's connections (closing them, or leaving one another owner
    // ends to that owner, which then touches nothing of the object),
    // takes it off the pending list, and gives it back. It waits only for
    // the object's own handler calls under way (a handler that closed its
    // own object included) and its own disposer (run by it, or by the
    // thread that began giving the object back before the close began):
    // never for a factory call, another object's handler or disposer, or
    // DeInit's end of the library's threads. So the host may hold a lock
    // across it that the factory takes, but none that this object's
    // handler or the disposer takes. When it returns the object is the
    // host's either way: if the library held it, it has gone back (a
    // cloud-owned one's disposer has returned); if its disposer did not
    // run, the library did not hold it and never will (a factory's return
    // of it that the close came before is refused). Only a registration or
    // a factory call that begins after it returned starts a new life.
    //
    // CloseChannel inside any callback of the library (a handler, of this
    // channel or another's; the disposer; a send confirmation; the status,
    // log or clock callback; on whatever thread) never waits: it stops the
    // object's connections (what the cloud sends after is not handed to the
    // handler; a handler call already under way may still run) and
    // returns; the object goes back once their threads ended, on a thread
    // of the library, and no callback reaches it after. A host that closed
    // its own ancillary object from a callback may delete it once a
    // CloseChannel of it from a host thread returned (or after
    // PyraConnected_DeInit returned).
    //
    // The factory may return an object the library holds (one whose
    // connection is ending, or one the cloud's list replaces): that life
    // goes on, and the object goes back once, when its last connection
    // ended.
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
