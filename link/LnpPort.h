// The platform port of the link stack: the host table, send and receive on a
// link (plain or TLS), teardown of a link's TLS objects, and the platform
// values behind small accessors. Reached through the OEM hooks.
#pragma once
#include <atomic>
#include <cstdint>

#include "link/LnpDesc.h"

// Both give the descriptor a new connection (a new Generation, stored in
// *gen when given).
ACTIVE_SOCKET_DESC* example_Create_HostDataStruct(int hostType, int sock, unsigned* gen = nullptr);
// Claims the entry only while its descriptor has no socket, in one step
// (two serving threads can never both take it); null when held or unknown.
ACTIVE_SOCKET_DESC* example_Claim_HostDataStruct(int hostType, int sock, unsigned* gen = nullptr);
ACTIVE_SOCKET_DESC* example_ConnectedHost_DataStruct(int hostType);
// Tears the link down: its TLS session freed, the socket shut down and the
// host entry released. The socket is closed here only when no other thread
// reads it (LnpConnectionReader below).
int example_Free_ConnectedHost_DataStruct(int hostType, ACTIVE_SOCKET_DESC* desc);
// The thread that reads a connection of a descriptor (generation gen, on
// socket sock), for as long as it may read it: it alone closes the socket.
// Meanwhile a teardown on any other thread (a timer, a switch-off, a command
// handler's close) only shuts the socket down, which wakes the reader, so the
// number is never free, and never another connection's, while the reader
// may still use it; a teardown on the reader's own thread closes it as
// always. Made on the reading thread, one at a time per thread; when the
// descriptor no longer holds that connection then, a teardown closed the
// socket already and the reader closes nothing.
class LnpConnectionReader {
public:
    LnpConnectionReader(ACTIVE_SOCKET_DESC* desc, int sock, unsigned gen);
    ~LnpConnectionReader() { Done(); }
    LnpConnectionReader(const LnpConnectionReader&) = delete;
    LnpConnectionReader& operator=(const LnpConnectionReader&) = delete;
    // The reading is over: the socket is closed unless a teardown on this
    // thread closed it already (or another step did, see Closed).
    void Done();
    // Another step on this thread closed the socket.
    void Closed() { m_closed = true; }

private:
    friend struct LnpReaderAccess;
    ACTIVE_SOCKET_DESC* m_desc;
    int m_sock;
    unsigned m_gen;
    bool m_closed = false;
    bool m_done = false;
};
// Marks the link broken and tears it down as the call above does, only while
// the descriptor still holds the connection of generation gen (in one step
// with that check): true when it did, false when a teardown or a later
// connection had taken it (then nothing is touched).
bool lnp_free_desc_if_held(int hostType, ACTIVE_SOCKET_DESC* desc, unsigned gen);
int example_SendToHost(int hostType, ACTIVE_SOCKET_DESC* desc, const unsigned char* data, int length);
int example_SocketRead(ACTIVE_SOCKET_DESC* desc, unsigned char* buf, int size);
// The read of a link thread that knows its connection as generation gen:
// as the call above, only while the descriptor still holds that connection
// (checked under the send lock in one step with the read, which does not
// wait); -1 when a teardown or a later connection had taken it.
int lnp_read_held_desc(ACTIVE_SOCKET_DESC* desc, unsigned gen, unsigned char* buf, int size);
// Bytes of a TLS record the link's session has taken in but not handed out
// yet (0 without TLS).
int lnp_desc_tls_pending(ACTIVE_SOCKET_DESC* desc);
// 1 while the link's TLS session holds bytes of a record whose rest has not
// arrived yet (0 without TLS).
int lnp_desc_tls_partial(ACTIVE_SOCKET_DESC* desc);
int example_connectServer(int hostType, ACTIVE_SOCKET_DESC* desc, int sock);

int example_ControlSys_SSLOn();
int example_Set_ControlSys_SSLOn(int v);
int example_ControlSys_VerifyPeer();
int example_Set_ControlSys_VerifyPeer(int v);
int example_ControlSys_Changed();
int example_Set_ControlSys_Changed(int v);
const char* example_current_RoomID();  // thread-local copy
int example_Set_RoomID(const char* room);
int example_Clear_RoomID();
int example_SKYQ_VerifyPeer();
int example_Set_SKYQ_VerifyPeer(int v);
int example_Server_VerifyPeer();
int example_Set_Server_VerifyPeer(int v);
int example_Server_Changed();
int example_Set_Server_Changed(int v);
int example_ServerSession_Changed();
int example_Set_ServerSession_Changed(int v);
int example_Server_SSLOn();
int example_Set_Server_SSLOn(int v);
int example_HandleControlSys_EndOfUpdate();
extern std::atomic<int> receivedEndOfUpdate;
extern std::atomic<uint32_t> g_nLastHostQueryAddress;

int example_OEM_SendDatagramTo(const unsigned char* data, int length, uint32_t ipv4, int port);
int example_OEM_HostnameQueryResponseReceived(const char* name, uint32_t ipv4);
int example_OEM_DoAutoDiscovery_HostnameSet(const char* name);
const char* example_OEM_Hostname();
int example_OEM_AutoDiscoveryEnabled();
uint32_t example_OEM_DeviceIPv4Address();
int example_OEM_ResolveHostNameViaDNSServer(const char* name, uint32_t* outIpv4);
const char* example_OEM_CovertIPAddressToString(uint32_t ipv4);
const char* example_OEM_ControlSys_IPAddress();
const char* example_OEM_ControlSys_HostName();
uint16_t example_Current_IPID();
const char* example_MacAddressString();
const unsigned char* example_IPv4MACAddress();
// The text buffer where OEM_MacAddressString leaves its result.
extern char g_szExampleMacText[256];

int example_mutex_lock_controlsys_app(int timeoutMs);
int example_mutex_unlock_controlsys_app();
int example_mutex_lock_orvane_app(int timeoutMs);
int example_mutex_unlock_orvane_app();
int example_mutex_lock_autodiscovery_app(int timeoutMs);
int example_mutex_unlock_autodiscovery_app();

// The discovery code registers its UDP socket here when it opens it (and -1
// when it closes it); example_OEM_SendDatagramTo sends from it.
void example_Set_AutoDiscoverySocket(int sock);
int example_AutoDiscoverySocket();
