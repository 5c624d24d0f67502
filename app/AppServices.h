// Application-core functions that the other subsystems call: the serial send
// callback, the settings channel, the display settings protocol, the network
// settings helpers, and the small socket and frame helpers the daemon shares.
//
// Texts handed back go into CMyString out-parameters; every helper that runs a
// shell command builds it with RunShell/ShellQuote/ShellPath (base/Shell.h).
#pragma once
#include <atomic>
#include <string>

#include "base/SockUtil.h"

class CMyString;
class CCommT418;
class CProject;

// ---------------------------------------------------------------------------
// Services the settings channel switches (CProject::m_nServiceMask).
enum ServiceBit {
    SVC_TCPCLIENT = 0x01,         // raw TCP client (outbound client 1)
    SVC_TCPSERVER = 0x02,         // raw TCP bridge listener and its sessions
    SVC_LUMAROCONTROL = 0x04,     // control-system link configured
    SVC_LUMAROQELTRA = 0x08,      // link server for Orvane / on-premise Qeltra
    SVC_AMX = 0x10,               // UDP client for AMX beacons (outbound client 3)
    SVC_PJLINK = 0x40,            // PJLink listener and its sessions
    SVC_LUMAROQELTRASKYQ = 0x80,  // SKYQ registration configured
    SVC_PYRACLOUD = 0x100,        // device cloud enabled
};

// ---------------------------------------------------------------------------
// Link SDK -> display.

// Registered with SetCallBack(1, ...). len >= 0: a frame for the display
// (at most 512 bytes, queued on the serial send queue; the caller keeps its
// buffer). len -1/-2: a host link came up; -3/-4: a link went down.
// Returns 0 in every case; does nothing while g_pProject is not set.
int NetDataToComCallback(const unsigned char* data, int len);

// The link SDK's version text "Lumaro SDK v2.002.0001" (static, read only).
const char* LumaroVersion();

// ---------------------------------------------------------------------------
// Settings channel and debug output.

// The settings channel on 127.0.0.1:3333; runs in the main thread, never returns.
void SettingsServer(int unused);
// Applies one received piece of text as one SettingsMessage (key="value";...).
void ApplySettings(const char* text);
// Debug sink of the link stack: the text itself (never a format; '%' becomes
// '_'), further arguments ignored; to stdout and/or one UDP datagram as the
// "msg" settings say.
void DebugPrint(const char* text, ...);
// Debug callback registered as SetCallBack(2, ...) while debug output is on.
int DebugMsgCallback(const char* text, int unused);

extern std::atomic<int> g_nDebugMsgFlags;  // bit 0: stdout, bit 1: UDP to g_strDebugHost
extern CMyString g_strDebugHost;    // destination of the UDP debug datagrams

// ---------------------------------------------------------------------------
// Display: settings protocol and notices (DisplayFrame codec: base/DisplayFrame.h).

// Offers one frame read from the display to the settings protocol.
// 1 when it was a settings frame (consumed; the caller frees it), else 0.
int ProcessDisplaySettingsFrame(CCommT418* port, unsigned char* frame, int len);
// The router of frames from the display: g_pProject->OnComData(data, len).
// Called by the serial port's dispatch thread; the caller deletes the data.
void ProjectOnComData(const unsigned char* data, int len);
// The link-status notice 'V' with one hexadecimal digit.
void SendStatusToDisplay(CProject* project);
// Sends the host-name notice 'e' when bit 8 of the port's pending-notice
// flags is set; clears the flags in every case.
void SendHostnameToDisplay(CCommT418* port);
// One PJLink notification by UDP to the configured address, port 4352.
void SendPjlinkNotify(const unsigned char* data, int len);

// ---------------------------------------------------------------------------
// Socket and frame helpers shared by subsystems 1, 2 and 4.

// SocketCanRead: base/SockUtil.h.
// Link-protocol message types 0-5 and 10-39.
bool IsSupportCmd(int type);
// A DisplayJoinFrame / LnpMessage: byte 0 accepted by IsSupportCmd and the
// big-endian length in bytes 1-2 equals len - 3. False for len < 3.
bool IsLumanetFrame(const unsigned char* data, int len);
// True when text is not empty and the len bytes of data begin with it.
bool StartsWithText(const unsigned char* data, int len, const char* text);
// Resolves a host name or address to numeric IPv4 text (the last address
// listed). 0 on success; -1 for a null host or a failed look-up, in which
// case ip holds the name itself.
int ResolveHostToIp(const char* host, CMyString& ip);

// ---------------------------------------------------------------------------
// Network settings helpers (uci, ifconfig, ubus and files under the device root).
// Each helper serialises its own calls, so concurrent callers never read one
// another's results.

// "uci get network.lan.<key>": first line, trailing blanks stripped (empty
// when uci does not know the key). 1 when the result could be read.
int UciGetLan(const char* key, CMyString& out);
// "uci set network.lan.<key>=<value>" with the value as one quoted word. Always 1.
int UciSetLan(const char* key, const char* value);
// "uci set <key>=<value>" for a key of our own, the value as one quoted word.
void UciSet(const char* key, const std::string& value);
// Runs a complete shell command (values inside already ShellQuote'd) and
// returns all its output, trailing blanks stripped. 1 when it could be read.
int ShellGetOutput(const std::string& command, CMyString& out);
// The text behind label ("addr:", "Mask:", "Bcast:", "HWaddr ") in the
// "ifconfig br-lan" listing, up to the next blank/CR/LF/TAB. 1 when out is not
// empty afterwards; out keeps its content when nothing was found.
int GetBrLanField(const char* label, CMyString& out);
// First line of a device file with its line end. 1 when the file could be opened.
int ReadFirstLine(const char* path, CMyString& out);
// 192.168.0.10 -> 192168000010 (fields above 999 are refused: text unchanged);
// with fewer than four '.' fields every ':' is removed (MAC -> 12 hex digits).
void IpToPaddedDigits(CMyString& text);
// 192168000010 -> 192.168.0.10; texts shorter than 12 characters unchanged.
void PaddedDigitsToIp(CMyString& text);
// The MAC text (17 characters with ':') of the first interface ifconfig
// lists; out unchanged when none is found. Returns out.
CMyString& GetMacAddress(CMyString& out);
// out = "1" when br-lan is listed RUNNING, else "0". 1 when out is "1".
int IsLanRunning(CMyString& out);
// Address, netmask, gateway, DNS servers and address mode (dhcp 1, static 0),
// with their fallbacks ("255.255.255.0", "0.0.0.0", the port's last address).
void GetNetworkSettings(CCommT418& port, CMyString& address, CMyString& netmask,
                        CMyString& gateway, CMyString& dns1, CMyString& dns2, int& dhcp);

// ---------------------------------------------------------------------------
// Thread entries started by main.
void* TickThread(void* unused);
// Where a test stands between concurrent checks of the carrier watchdog
// (CProject::CheckActivity): told when a check finds the count in use by
// another check (it then waits its turn), and when a check has found the
// count expired, before it restarts it. Null entries: nothing.
struct ActivityCheckHooks {
    void (*waitsItsTurn)();
    void (*expired)();
};
void SetActivityCheckHooks(const ActivityCheckHooks* hooks);
void* Udp5320ResponderThread(void* unused);
void* Udp4352ResponderThread(void* unused);

// The running program's directory with its trailing '/', "" when unknown.
CMyString& GetExeDir();
// "%d" of value in one of the shared string temporaries.
const char* IntToText(int value);
