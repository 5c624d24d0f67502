// The network sessions CProject holds by value: 24 inbound sessions (raw
// bridge and PJLink clients accepted by the listeners) and 3 outbound ones
// (#1 raw TCP client, #2 link-protocol client that is never started, #3 UDP
// client). This header holds their state; the session loops live with the
// listeners and clients.
#pragma once
#include <atomic>

#include "base/CommUDP.h"
#include "base/MyLock.h"
#include "base/MyObject.h"
#include "base/MyString.h"
#include "base/MyTime.h"

class CIncomeClient : public CMyObject {
public:
    int m_nSlot = 0;          // 0..23, given by CProject
    int m_nSocket = -1;       // -1 while the slot is free
    int m_bStop = 0;          // stop request
    CMyMutexMyRW m_lockSend;  // around every write to the socket
    int m_bLinkMode = 1;      // every attach clears it
    int m_bPjlinkMode = 0;    // 1: accepted by the PJLink listener
    CMyTime m_tmLastData;     // last data received (PJLink idle rule)
};

class COutLintClient : public CMyObject {
public:
    int m_nSocket = -1;       // TCP socket of #1
    std::atomic<int> m_nIPID{0};  // IPID of #2 (settings channel and display threads)
    int m_bLinkMode = 0;      // 1 for #2 only
    CMyString m_strHost;      // address the TCP socket was opened with
    int m_nPort = 0;          // port the TCP socket was opened with
    CMyTime m_tmBeacon;       // when the beacon was last due
    CMyMutexMyRW m_lockSend;  // around every send
    int m_bUdpMode = 0;       // 1 for #3
    CCommUDP m_udp;           // transport of #3
    int m_bReopen = 0;        // reopen the UDP transport on the next connect
    int m_nEmptyReads = 0;    // consecutive reads that brought nothing
};
