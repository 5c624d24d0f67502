// TCP transports of the library: CCommTCP, a client, and CCommTCPSvr, a
// server for one client at a time. Nothing in the daemon creates them.
#pragma once
#include <atomic>

#include "base/Comm.h"
#include "base/MyString.h"

class CCommTCP : public CComm {
public:
    CCommTCP() {}
    ~CCommTCP() override;

    // Connects to m_strHost (name or address, resolved through CommHooks)
    // and m_nTcpPort when not connected, waiting up to 5 s. 1 when connected;
    // 0 while g_bCommQuit is set, or when the connection failed or was refused.
    int Open(int reserved1, int reserved2) override;
    int Close(int reserved1, int reserved2) override;
    // One readSK (up to 2 s). The 7th empty or failed read in a row closes the
    // connection. Never negative.
    int Read(int reserved1, int reserved2, char* buffer, int size) override;
    // writeSK; the connection is closed when nothing could be sent (0) or the
    // send failed (-1). Returns what writeSK returned.
    int Write(int reserved1, int reserved2, const char* data, int length) override;

    CMyString m_strHost;
    int m_nTcpPort = 0;
    int m_fd = -1;
    int m_nNoData = 0;
};

class CCommTCPSvr : public CComm {
public:
    CCommTCPSvr() {}
    ~CCommTCPSvr() override;

    // Starts the accept thread when it is not running; takes the newest
    // pending connection as the active client (closing the previous one).
    // 1 when there is an active client.
    int Open(int reserved1, int reserved2) override;
    // Stops the accept thread (which closes the listening socket) and closes
    // the active and pending clients. Always 1.
    int Close(int reserved1, int reserved2) override;
    // One readSK on the active client. When nothing came and 51 or more
    // empty reads went before, the client is dropped.
    int ReadRaw(int reserved1, int reserved2, char* buffer, int size) override;
    // writeSK on the active client; the client is dropped when nothing went.
    int Write(int reserved1, int reserved2, const char* data, int length) override;

    // The port the listening socket is bound to (m_nListeningPort, or the one
    // the system chose for port 0); 0 until it listens.
    int GetBoundPort() const { return m_nBoundPort; }

    CMyString m_strHost;  // not used
    int m_nListeningPort = 0;
    std::atomic<int> m_fd{-1};         // the active client
    std::atomic<int> m_fdPending{-1};  // newest accepted, not yet taken
    std::atomic<int> m_fdListen{-1};
    std::atomic<int> m_bAcceptRunning{0};

private:
    static void* AcceptThread(void* arg);
    void AcceptLoop();
    std::atomic<int> m_bStopAccept{0};
    std::atomic<int> m_nBoundPort{0};
};
