// The network sessions CProject holds by value: 24 inbound sessions (raw
// bridge and PJLink clients accepted by the listeners) and 3 outbound ones
// (#1 raw TCP client, #2 link-protocol client that is never started, #3 UDP
// client). This header holds their state and operations; the inbound loops
// live in app/IncomeSessions.cpp, the outbound ones in app/OutClients.cpp.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/CommUDP.h"
#include "base/MyLock.h"
#include "base/MyObject.h"
#include "base/MyString.h"
#include "base/MyTime.h"

// Holds a session's send lock for one scope.
class SendLockHold {
public:
    explicit SendLockHold(CMyMutexMyRW& lock) : m_lock(lock) { m_lock.Lock(); }
    ~SendLockHold() { m_lock.Unlock(); }
    SendLockHold(const SendLockHold&) = delete;
    SendLockHold& operator=(const SendLockHold&) = delete;

private:
    CMyMutexMyRW& m_lock;
};

// One inbound session. Its socket changes only under its send lock (and, on
// attach and at the end, under its end lock too), so a sender never writes
// to a descriptor the session has closed and another connection reuses.
class CIncomeClient : public CMyObject {
public:
    ~CIncomeClient() override;  // closes a socket still open

    // Stores an accepted socket with its mode and starts the session's thread.
    // The slot must be free. False (socket closed, slot free) when no thread
    // could be started.
    bool Begin(int socket, int pjlinkMode);
    // The session loop (the session's own thread): client bytes to the
    // display until the client goes, the idle rule, a stop request, a send
    // to the session that failed, or the session's service or network
    // control is switched off.
    void Run();
    // All bytes under the send lock when the slot holds a session of the
    // kind the data is meant for (pjlink: one the PJLink listener accepted,
    // else a raw bridge session); false at once when the slot is free or
    // holds the other kind. The kind is looked at under the send lock, so a
    // session of the other kind that took the slot since the caller chose
    // it gets nothing. A send that does not go out whole (the client took
    // nothing for one send wait, or went) ends the session with one log
    // line: its socket is shut down for its thread to close, and every later
    // send to it is false at once.
    bool Send(const unsigned char* data, int len, bool pjlink);
    // Asks a running session to end and waits until its slot is free (at
    // most 60 s). True when the slot is free afterwards.
    bool Stop();
    // True when a PJLink session must end: 31 s or more without data.
    bool CheckIdle(bool gotData);
    // True when the slot is free and its last session has let go of it.
    bool IsFree();

    int m_nSlot = 0;                  // 0..23, given by CProject
    std::atomic<int> m_nSocket{-1};   // -1 while the slot is free
    std::atomic<int> m_bStop{0};      // stop request
    CMyMutexMyRW m_lockSend;          // around every write to the socket
    std::atomic<int> m_bLinkMode{1};  // every attach clears it
    // 1: accepted by the PJLink listener. Set before the socket is published;
    // under the send lock it is the mode of the socket there.
    std::atomic<int> m_bPjlinkMode{0};
    CMyTime m_tmLastData;             // last data received (session thread only)
    // A send to this session did not go out whole: it is ending. Set under
    // the send lock; every attach clears it.
    std::atomic<int> m_bSendFailed{0};

private:
    // Closes the socket and frees the slot; the thread's last touch of it.
    void End();
    std::mutex m_lockEnd;
    std::condition_variable m_cvEnd;
};

// One outbound session. Only its own thread connects, reads and closes its
// TCP socket; every send (and the socket's publication and closing) runs
// under the send lock, and a sending thread that finds the connection broken
// only shuts it down for the session's thread to close.
class COutLintClient : public CMyObject {
public:
    ~COutLintClient() override;

    // Starts the session's thread (detached). True when it runs.
    bool Start();
    // The thread body of #1 and #3.
    void Run();
    // Session thread: makes sure the session can send and receive. 1 newly
    // connected or opened, 2 already connected with unchanged settings, 0
    // failed (a TCP connect waits at most 5 s and counts only when it took).
    int Connect();
    // Session thread: one read (waits up to 2 s); 0 when nothing came, -1
    // when the TCP connection ended (it is closed then).
    int Read(unsigned char* buffer, int size);
    // One send without the lock, never connecting: bytes sent, -1 when not
    // connected or the TCP send failed. A TCP send that does not go out
    // whole ends the connection with one log line (shut down for the
    // session's thread to close); later sends to it are -1 at once.
    int Write(const unsigned char* data, int len);
    // Write under the send lock; true when all bytes went out.
    bool Send(const unsigned char* data, int len);
    // Send when the session's service is on (raw TCP client or AMX), else false.
    bool SendIfServiceEnabled(const unsigned char* data, int len);

    int m_nSocket = -1;       // TCP socket of #1 (changes under the send lock)
    std::atomic<int> m_nIPID{0};  // IPID of #2 (settings channel and display threads)
    int m_bLinkMode = 0;      // 1 for #2 only
    CMyString m_strHost;      // address the TCP socket was opened with (session thread)
    int m_nPort = 0;          // port the TCP socket was opened with (session thread)
    CMyTime m_tmBeacon;       // when the beacon was last due (session thread)
    CMyMutexMyRW m_lockSend;  // around every send and every change of a transport
    int m_bUdpMode = 0;       // 1 for #3
    CCommUDP m_udp;           // transport of #3 (under the send lock)
    int m_bReopen = 0;        // reopen the UDP transport on the next connect (under the send lock)
    int m_bSendFailed = 0;    // a send to the TCP socket failed: it is ending (under the send lock)
    std::atomic<int> m_nEmptyReads{0};  // consecutive reads that brought nothing

private:
    int ConnectTcp();
    void CloseTcp();
    bool OnData(const unsigned char* data, int len);
    bool CountEmptyRead();
    void Beacon();
    int ServiceBit() const;
};
