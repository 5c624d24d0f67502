/* liblinksdk.so: the device's side of the link protocol (LNP) with its join
 * mapping, as a shared library for a host program. The library connects to a
 * control system as a client, serves hosts on its own LNP server, answers
 * auto-discovery, and hands what the links receive to the host. It has no
 * TLS.
 *
 * Using it (see linksdk/README.md for a whole host):
 *   1. Register the host's callbacks with SetCallBack: kind 1 receives what
 *      the links send toward the host's serial side, kind 2 debug text.
 *   2. Give the settings: LumaroOnOff for the client link to a control
 *      system, QeltraOnOff for the library's own LNP server,
 *      LumaroAutoDiscoveryOnOff for discovery.
 *   3. IntializeSdk(0) starts the library's service thread (once per
 *      process; a second call does nothing). Before it starts the links,
 *      that thread runs the device's settings script once for each of nine
 *      services, one run after the other, each waited for:
 *        lua /etc/clienttsts.lua <service>
 *      for tcpserver, lumarocontrol, tcpclient, lumaroqeltraskyq,
 *      lumaroqeltra, auto, amx, hostname and pyracloud (with BRIDGED_ROOT
 *      set, the script's path is taken under that directory). On a host
 *      without lua or that script the nine runs fail with a shell message
 *      each and the library goes on with the settings it was given.
 *   4. Hand the display side's frames to the links with SendCommDataToNet*.
 *
 * The host program supplies three functions that the library calls,
 * declared below: DealData, OEM_QeltraInCloud_Enabled and
 * ProcessPYRAEndpointMessage. The library binds them by these plain names
 * when it is loaded: a host linked with the library shows them to it by
 * itself; one that loads it with dlopen (RTLD_NOW) is linked with
 * -rdynamic, or with -Wl,--dynamic-list naming the three.
 *
 * Every callback and imported function is called from the library's link
 * threads, possibly from several at once, and for as long as the process
 * runs: the library has no orderly stop (UninitSdk only asks its loops to
 * end). Data handed to the host is valid only during the call.
 *
 * Compiles as C and as C++; all functions have C linkage. */
#ifndef LINKSDK_H
#define LINKSDK_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "LinkSdkDesc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- callbacks the host registers ---------------------------------------- */
/* Kind 1: everything bound for the host's serial side. length > 0: one
 * complete LNP message (a join packet from a control system or a host);
 * data null and length -1: a link came online; data null and length -3: a
 * link that was online went down. The result is not used. */
typedef int (*LinkSdkNetToComFn)(const unsigned char* data, int length);
/* Kind 2: debug text (not terminated where length ends), or null to print
 * nothing through the host. */
typedef int (*LinkSdkDebugMsgFn)(const char* text, int length);
#define LINKSDK_CALLBACK_NET_TO_COM 1
#define LINKSDK_CALLBACK_DEBUG_MSG 2

/* Stores fn (a LinkSdkNetToComFn or LinkSdkDebugMsgFn, cast to void*) for
 * the kind; a null fn clears it; other kinds store nothing. Returns "OK!". */
const char* SetCallBack(int kind, void* fn);
/* The registered callbacks themselves (set them with SetCallBack). */
extern LinkSdkNetToComFn g_pfSendNetDataToCom;
extern LinkSdkDebugMsgFn g_pfOutDebugMsg;

/* ---- service calls (each returns 0) ---------------------------------------- */
/* Starts the library (see above); the argument is not used. */
int IntializeSdk(int unused);
/* Asks the library's loops to end and waits 2 s; the library stays loaded. */
int UninitSdk(void);
/* The client link to a control system. When on: its address (IPv4 text),
 * port, IPID, TLS flags and port (no TLS here: use 0), room ID, the device's
 * user and password (empty: the built-in ones) and whether they changed.
 * Always: the client link's switch takes the on value. */
int LumaroOnOff(int on, int port, int ipid, int useTls, int verifyPeer, int tlsPort,
                const char* roomId, const char* address, const char* user,
                const char* password, int changed);
/* The library's LNP server for one host. When on: its port, the IPID it
 * expects, TLS port and flags, a user name and password, whether they
 * changed. Always: the server's switch takes the on value.
 * The credentials are asked of a host only over TLS, which the library does
 * not have: with useTls 0 the server asks for none, so it is open to any host
 * on the network that asks for its IPID (or for IPID 2, which it always
 * takes); with useTls 1 it refuses every host. */
int QeltraOnOff(int on, int port, int ipid, int tlsPort, int useTls, int verifyPeer,
                const char* user, const char* password, int changed);
/* The facility-management cloud client: registration URL, its port, verify
 * flag. Switching it on switches the client link off. */
int SKYQOnOff(int on, int port, const char* url, int verifyPeer);
/* The auto-discovery responder on UDP 41794. */
int LumaroAutoDiscoveryOnOff(int on);
/* The monitoring host's port and IPID. */
int OrvaneOnOff(int on, int port, int ipid);
/* The IPID of the device on the client link. */
int ChangeIPID(int ipid);

/* ---- links ------------------------------------------------------------------- */
/* 1 when that link has a socket and is established, else 0. */
int GetOrvaneLinkCount(void);     /* a host on the library's server */
int GetLumaroSysLinkCount(void);  /* the client link to the control system */
int GetQeltraLinkCount(void);     /* the cloud link */
/* Send one complete LNP message on that link when it is established;
 * dropped otherwise. */
int SendCommDataToNetOrvane(const unsigned char* data, int length);
int SendCommDataToNetLumaroSys(const unsigned char* data, int length);
int SendCommDataToNetQeltra(const unsigned char* data, int length);
/* Hands a link's message to the host's kind 1 callback, printing each byte
 * through MyPrint first; a message (length > 0) passes only while the link
 * is established, events (null, -1 / -3) always. */
int LumaroCallback(ACTIVE_SOCKET_DESC* desc, const unsigned char* data, int length);
/* Parses the Lumanet packet of the message in desc's receive buffer
 * (received bytes) and dispatches its joins; 0 or a negative error. */
int ParseDeviceMessage(ACTIVE_SOCKET_DESC* desc, uint32_t received);

/* The descriptors of the library's links. */
extern ACTIVE_SOCKET_DESC ClientSocketDesc;  /* the client link to the control system */
extern ACTIVE_SOCKET_DESC ServerSocketDesc;  /* the host on the library's server */
extern ACTIVE_SOCKET_DESC QeltraSocketDesc;  /* the cloud link (below) */

/* The device credential the client link authenticates with: user name and
 * password, each a terminated text (at most 19 and 15 characters kept).
 * IntializeSdk writes the built-in word into both, LumaroOnOff what it is
 * given; the library reads them from here. Secrets: never log them. */
extern char g_szUser[50];
extern char g_szPwd[50];

/* ---- the cloud link ------------------------------------------------------------ */
/* A host that runs a cloud client opens the connection to a link node
 * itself (plain TCP; the library has no TLS) and serves it with the
 * library's session on QeltraSocketDesc:
 *   1. Set QeltraSocketDesc.pfLock and pfUnlock to the host's lock of the
 *      session: re-entrant, lock(ms) gives 0 once the calling thread holds
 *      it (also when it held it already), unlock releases one level.
 *   2. Start the session with Lumaro_GetQeltraLNP_Handler_Ready.
 *   3. Read each message that arrives into the descriptor (RecvAndPreDeal0)
 *      and call Lumaro_ProcLNP_QeltraMsg, between the lock hooks.
 *   4. Call lnp_process_skyq_lnpmsg_timers between the lock hooks on each
 *      tick of the host's session timer.
 * The session is over once the descriptor's Socket is -1 (State 6): the
 * library has then closed the socket. The host looks after each call. */
struct ssl_st;
/* Starts the session on sock (ipv4 and port are not used; ssl: null): 0 when
 * it waits for the node's connect (80 ticks). -1, the descriptor untouched,
 * before IntializeSdk's start-up has armed the link timer, while the host's
 * OEM_QeltraInCloud_Enabled answers 0, without lock hooks, or with a TLS
 * session. */
int Lumaro_GetQeltraLNP_Handler_Ready(ACTIVE_SOCKET_DESC* desc, uint32_t ipv4, int port, int sock,
                                      struct ssl_st* ssl);
/* Handles the messages held in desc's receive buffer: answers the node's
 * connect, authentication and heartbeats, hands each join packet to DealData
 * and parses it. The node's first update request of the session brings the
 * link online: the kind 1 callback gets (null, -1) after the parse. */
void Lumaro_ProcLNP_QeltraMsg(ACTIVE_SOCKET_DESC* desc);
/* One tick of the session's timer, a count-down. A node that has not
 * connected when the first 80 ticks run out ends the session. On an
 * established link each time it runs out a miss is counted, a heartbeat goes
 * out and the count-down starts again at 120 ticks (with heartbeats agreed,
 * also after each message from the node). Any message from the node, the
 * answer to a heartbeat included, clears the misses: only the fourth miss in
 * a row without a word from the node ends the session, so a node that
 * answers keeps it for good. */
void lnp_process_skyq_lnpmsg_timers(ACTIVE_SOCKET_DESC* desc);

/* ---- sockets -------------------------------------------------------------------- */
/* One receive after waiting up to 2 s: bytes received, 0 when nothing came,
 * -1 when the peer closed or the receive failed. */
int readSK(int fd, void* buffer, unsigned int length);
/* Sends all bytes (2 s per bit of progress): length when all went out. */
int writeSK(int fd, const void* buffer, unsigned int length);
/* Reads one framed LNP message into desc's receive buffer: its size, or 0
 * or less when nothing usable came. */
int RecvAndPreDeal0(int sock, ACTIVE_SOCKET_DESC* desc);
/* 1 readable, 0 time-out, -1 error. */
int SocketCanRead(int sock, int seconds, int microseconds);

/* ---- the library's own additions ------------------------------------------------ */
/* Prints nothing; 0. */
int LNP_NoPrint(const char* format, ...);
/* The secure LNP port, 41796. */
int OEM_Secure_LNPPort(void);
/* Formats the text and hands it to the kind 2 callback with its length;
 * without one prints it. */
void MyPrint(const char* format, ...);
/* desc's receive buffer holds the relay command: 10 bytes or more received,
 * 05 00 08 at 0-2, 14 00 at 6-7, 15 00 at 8-9. */
bool IsSpecCmd(const ACTIVE_SOCKET_DESC* desc);
int LumaroVersionNum(void);   /* 0 */
int example_dev_SSLOn(void);  /* 0: no TLS */

/* The library's relay: under the library's hand-over lock, hands the
 * message in desc's receive buffer to the kind 1 callback; when it is the
 * relay command (IsSpecCmd) sends it, as it is, to the library's other
 * established links (the host on its server, the control system of its
 * client link; the cloud link gets none), and does the same with its
 * follow-up: the next message of the same connection's stream that the link
 * hands to the host, whichever way it does so, relayed even when it is the
 * relay command again. It never reads the socket itself (a read of its own
 * could start inside a message the link has begun), so the follow-up goes
 * when the link hands it over in its turn (the rest of the same read first;
 * a message cut at the read's end once the link has read the rest):
 *   - a join packet the link hands to DealData: a host that wants the relay
 *     calls it from its own DealData for every packet;
 *   - a long eDATA (more than the 262 bytes a receive buffer holds, up to a
 *     length field of 5000, read by the client link's framed read or by
 *     RecvAndPreDeal0), which the link hands to the kind 1 callback itself
 *     and never to DealData: the relay takes that hand-over as well (the
 *     library installs it when loaded), so the join packet after such a
 *     follow-up is not relayed in its place.
 * An eDATA whose length field says more than 5000 bytes is not one message
 * to the framed read: it takes the 3-byte header alone, hands nothing on and
 * reads the payload after it as the start of messages, so a run inside it
 * shaped as a join can reach DealData as a message (and be taken for a
 * relay command's follow-up), and a run that reads as a longer message than
 * is left of it swallows the start of the messages right after it. The
 * control system keeps its eDATA within 5000 bytes.
 * The server link carries no message longer than 262 bytes (its read is
 * unframed): a longer one from a host, a relay command's follow-up included,
 * is never delivered as one message. The link skips it as damage, a byte at
 * a time, and reads the bytes after its first again as the start of
 * messages: a run inside it shaped as a join can reach DealData as a
 * message, and a run that reads as a longer message than is left of it
 * swallows the start of the messages right after it, which are lost. A host
 * that must not see such pieces keeps its messages within 262 bytes. A
 * follow-up so skipped ends the wait for it at its first byte: nothing read
 * after it is relayed in its place. A follow-up of more than 262 bytes goes
 * only from the control system on the client link, and only as an eDATA of
 * up to 5000 bytes: its framed read drops a longer message of any other
 * type, which ends the wait in the same way.
 * Nothing else is relayed: the packet after the follow-up, the next packet
 * of a later connection of the same link, and what the link answers itself
 * without handing it to the host (heartbeats, connect, authentication), which
 * is not taken for the follow-up either. It is exported under its C++ name,
 * so that it never stands in for the host's DealData: find it with
 * dlsym(handle, LINKSDK_RELAY_SYMBOL). */
typedef int (*LinkSdkRelayFn)(ACTIVE_SOCKET_DESC* desc);
#define LINKSDK_RELAY_SYMBOL "_Z8DealDataP18ACTIVE_SOCKET_DESC"

/* ---- what the host program supplies ---------------------------------------------- */
/* Sees every join packet (eDATA) received on a link, in desc's receive
 * buffer (NumBytesInRxBuffer bytes), before the library parses it; a long
 * eDATA, which no receive buffer holds, goes to the kind 1 callback alone.
 * It must not change the buffer or its count; its result is not used. */
int DealData(ACTIVE_SOCKET_DESC* desc);
/* Non-zero when the host's cloud Qeltra interface is on; asked before the
 * library prepares a cloud Qeltra link (0: the library does not). */
int OEM_QeltraInCloud_Enabled(void);
/* A device-cloud end-point packet received on a link: its number, text and
 * text length, and the link. */
void ProcessPYRAEndpointMessage(uint32_t number, const char* text, uint32_t length,
                                ACTIVE_SOCKET_DESC* desc);

#ifdef __cplusplus
}
#endif

#endif
