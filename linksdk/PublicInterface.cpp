// The library's interface under plain C names (include/LinkSdk.h), so that a
// host finds them with dlsym and links them from C. The shared link sources
// keep their C++ names, which the library still shows; each C name forwards
// to its C++ namesake. This file cannot include LinkSdk.h, whose C
// declarations share the names of the C++ ones declared here; the layout of
// the descriptor it publishes is checked against the library's below.
#include <cstddef>
#include <cstdint>

#include "base/SockUtil.h"
#include "link/CloudLink.h"
#include "link/LnpDesc.h"
#include "link/LnpRecv.h"
#include "link/Lumanet.h"
#include "link/SdkSettings.h"
#include "link/ServiceCalls.h"

// The published descriptor under another name, beside the library's own.
#define ACTIVE_SOCKET_DESC LinkSdkPublicDesc
#include "linksdk/include/LinkSdkDesc.h"
#undef ACTIVE_SOCKET_DESC

namespace {
// Same offset and size for a field in the published and the library's
// descriptor; LnpDescFields is where ACTIVE_SOCKET_DESC's fields start.
#define LINKSDK_SAME_FIELD(f)                                                               \
    static_assert(offsetof(LinkSdkPublicDesc, f) == offsetof(LnpDescFields, f) &&           \
                      sizeof(LinkSdkPublicDesc::f) == sizeof(LnpDescFields::f),             \
                  "LinkSdkDesc.h: " #f " is not where the library keeps it")
LINKSDK_SAME_FIELD(InUse);
LINKSDK_SAME_FIELD(Socket);
LINKSDK_SAME_FIELD(NumBytesInRxBuffer);
LINKSDK_SAME_FIELD(LocalIPID);
LINKSDK_SAME_FIELD(ClientRole);
LINKSDK_SAME_FIELD(State);
LINKSDK_SAME_FIELD(DevType);
LINKSDK_SAME_FIELD(HeartbeatAndRepeatDigitals);
LINKSDK_SAME_FIELD(Unicode);
LINKSDK_SAME_FIELD(ExtendedLength);
LINKSDK_SAME_FIELD(MaxExtendedSerialSize);
LINKSDK_SAME_FIELD(RepeatTimers);
LINKSDK_SAME_FIELD(RxBuffer);
LINKSDK_SAME_FIELD(RxGuard);
LINKSDK_SAME_FIELD(TxLongLength);
LINKSDK_SAME_FIELD(TxHierarchyCount);
LINKSDK_SAME_FIELD(TxDestinationID);
LINKSDK_SAME_FIELD(TxHierarchy);
LINKSDK_SAME_FIELD(TxBuffer);
LINKSDK_SAME_FIELD(NumBytesUsedInTxBuffer);
LINKSDK_SAME_FIELD(RxLongLength);
LINKSDK_SAME_FIELD(RxPacket);
LINKSDK_SAME_FIELD(RxHierarchyCount);
LINKSDK_SAME_FIELD(RxHierarchy);
LINKSDK_SAME_FIELD(RxParseLength);
LINKSDK_SAME_FIELD(RxParseOffset);
LINKSDK_SAME_FIELD(RxJoinArea);
LINKSDK_SAME_FIELD(RxJoinCapacity);
LINKSDK_SAME_FIELD(RxJoinCount);
LINKSDK_SAME_FIELD(RxPktType);
LINKSDK_SAME_FIELD(RxInnermostID);
LINKSDK_SAME_FIELD(OriginalType);
LINKSDK_SAME_FIELD(RxControlSubtype);
LINKSDK_SAME_FIELD(RxSerialJoin);
LINKSDK_SAME_FIELD(RxSerialFlags);
LINKSDK_SAME_FIELD(Handle);
LINKSDK_SAME_FIELD(ClientDisconnectTimer);
LINKSDK_SAME_FIELD(ClientConnectTimer);
LINKSDK_SAME_FIELD(ClientHeartbeatTimer);
LINKSDK_SAME_FIELD(ClientProgReadyTimer);
LINKSDK_SAME_FIELD(UseV2Symbol);
LINKSDK_SAME_FIELD(RoomMode);
LINKSDK_SAME_FIELD(SSLOn);
LINKSDK_SAME_FIELD(MissedHeartbeats);
LINKSDK_SAME_FIELD(pSSL);
LINKSDK_SAME_FIELD(pfLock);
LINKSDK_SAME_FIELD(pfUnlock);
#undef LINKSDK_SAME_FIELD
// Every field is listed: the published part ends where the library's does.
static_assert(sizeof(LinkSdkPublicDesc) == sizeof(LnpDescFields), "LinkSdkDesc.h lacks a field");
static_assert(alignof(LinkSdkPublicDesc) == alignof(LnpDescFields), "LinkSdkDesc.h: alignment");
static_assert(LINKSDK_STATE_UNSET == eSOCKET_STATE_UNSET &&
                  LINKSDK_STATE_WAIT_FOR_CONNECT_MSG == eSOCKET_WAIT_FOR_CONNECT_MSG &&
                  LINKSDK_STATE_WAIT_FOR_CONNECT_RESPONSE == eSOCKET_WAIT_FOR_CONNECT_RESPONSE &&
                  LINKSDK_STATE_ESTABLISHED == eSOCKET_LNP_CONNECTION_ESTABLISHED &&
                  LINKSDK_STATE_BROKEN == eSOCKET_LNP_CONNECTION_BROKEN,
              "LinkSdkDesc.h: link states");
}  // namespace

namespace linksdk_c {
extern "C" {
int IntializeSdk(int unused) { return ::IntializeSdk(unused); }
int UninitSdk() { return ::UninitSdk(); }
const char* SetCallBack(int kind, void* fn) { return ::SetCallBack(kind, fn); }
int LumaroOnOff(int on, int port, int ipid, int useTls, int verifyPeer, int tlsPort, const char* roomId,
                const char* address, const char* user, const char* password, int changed)
{
    return ::LumaroOnOff(on, port, ipid, useTls, verifyPeer, tlsPort, roomId, address, user, password,
                         changed);
}
int QeltraOnOff(int on, int port, int ipid, int tlsPort, int useTls, int verifyPeer, const char* user,
                const char* password, int changed)
{
    return ::QeltraOnOff(on, port, ipid, tlsPort, useTls, verifyPeer, user, password, changed);
}
int SKYQOnOff(int on, int port, const char* url, int verifyPeer) { return ::SKYQOnOff(on, port, url, verifyPeer); }
int LumaroAutoDiscoveryOnOff(int on) { return ::LumaroAutoDiscoveryOnOff(on); }
int OrvaneOnOff(int on, int port, int ipid) { return ::OrvaneOnOff(on, port, ipid); }
int ChangeIPID(int ipid) { return ::ChangeIPID(ipid); }
int GetOrvaneLinkCount() { return ::GetOrvaneLinkCount(); }
int GetLumaroSysLinkCount() { return ::GetLumaroSysLinkCount(); }
int GetQeltraLinkCount() { return ::GetQeltraLinkCount(); }
int SendCommDataToNetOrvane(const unsigned char* d, int n) { return ::SendCommDataToNetOrvane(d, n); }
int SendCommDataToNetLumaroSys(const unsigned char* d, int n) { return ::SendCommDataToNetLumaroSys(d, n); }
int SendCommDataToNetQeltra(const unsigned char* d, int n) { return ::SendCommDataToNetQeltra(d, n); }
int LumaroCallback(ACTIVE_SOCKET_DESC* desc, const unsigned char* d, int n) { return ::LumaroCallback(desc, d, n); }
int ParseDeviceMessage(ACTIVE_SOCKET_DESC* desc, uint32_t received) { return ::ParseDeviceMessage(desc, received); }
int readSK(int fd, void* buffer, unsigned int length) { return ::readSK(fd, buffer, length); }
int writeSK(int fd, const void* buffer, unsigned int length) { return ::writeSK(fd, buffer, length); }
int RecvAndPreDeal0(int sock, ACTIVE_SOCKET_DESC* desc) { return ::RecvAndPreDeal0(sock, desc); }
int SocketCanRead(int sock, int seconds, int microseconds) { return ::SocketCanRead(sock, seconds, microseconds); }
int Lumaro_GetQeltraLNP_Handler_Ready(ACTIVE_SOCKET_DESC* desc, uint32_t ipv4, int port, int sock, ssl_st* ssl)
{
    return ::Lumaro_GetQeltraLNP_Handler_Ready(desc, ipv4, port, sock, ssl);
}
void Lumaro_ProcLNP_QeltraMsg(ACTIVE_SOCKET_DESC* desc) { ::Lumaro_ProcLNP_QeltraMsg(desc); }
void lnp_process_skyq_lnpmsg_timers(ACTIVE_SOCKET_DESC* desc) { ::lnp_process_skyq_lnpmsg_timers(desc); }
}
}  // namespace linksdk_c
