// A UDP endpoint with a fixed peer: the outbound UDP client (AMX beacons,
// PJLink answers), PJLink notifications and the debug sink.
//
// The owner fills m_strHost (dotted IPv4; "0.0.0.0" sends to the broadcast
// address 255.255.255.255), m_nRemotePort and m_nLocalPort; the socket is
// made by the first operation (or Open). No lock: one thread uses it.
#pragma once
#include <netinet/in.h>

#include "base/Comm.h"
#include "base/MyString.h"

class CCommUDP : public CComm {
public:
    CCommUDP() {}
    ~CCommUDP() override;

    // Creates and binds the socket when closed (address reuse on; the
    // multicast interface "eth0" when it exists; broadcast on for
    // "0.0.0.0"; a 2 s receive time-out). 1 when the socket exists; 0 while
    // g_bCommQuit is set or when m_strHost is no dotted IPv4 address.
    int Open(int reserved1, int reserved2) override;
    int Close(int reserved1, int reserved2) override;
    // One datagram of up to size bytes (cut to size), its sender kept in
    // m_addrFrom. 0 after 2 s without one; -1 when the wait or receive failed.
    int ReadRaw(int reserved1, int reserved2, char* buffer, int size) override;
    // Sends length bytes to m_addrDest. On a failed send the socket is closed
    // and re-made; returns the bytes sent before the failure.
    int Write(int reserved1, int reserved2, const char* data, int length) override;
    // The wait and receive of ReadRaw.
    int RecvFrom(char* buffer, int size);

    CMyString m_strHost;
    int m_nRemotePort = 0;
    int m_nLocalPort = 0;
    int m_fd = -1;
    sockaddr_in m_addrDest{};
    sockaddr_in m_addrFrom{};
    sockaddr_in m_addrBind{};
    // Set by the owner when it changed host or ports; the owner then closes and
    // re-opens the transport and clears it. The transport never reads it.
    int m_bReopen = 1;
};
