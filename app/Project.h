// The application object: one CProject, created by main and reached from
// every thread through g_pProject. It owns the serial port to the display,
// the network sessions, the bridge to the link SDK and every setting, and
// what the daemon knows of the display's identity. Never destroyed while the
// daemon runs.
#pragma once
#include <atomic>
#include <mutex>

#include "app/DllLnp.h"
#include "app/Sessions.h"
#include "app/SerialReceive.h"
#include "base/CommT418.h"
#include "base/MyString.h"
#include "base/MyTime.h"

// Root of the application's data objects.
class CDataNodeBase {
public:
    virtual ~CDataNodeBase() = default;
};

class CProject : public CDataNodeBase {
public:
    CProject();
    ~CProject() override;
    CProject(const CProject&) = delete;
    CProject& operator=(const CProject&) = delete;

    // Texts that change after start-up (host name, display identity, server
    // and control addresses, DNS servers) are read and replaced only through
    // these, under one lock: a reader never sees a text being replaced.
    CMyString GetText(CMyString CProject::*member) const;
    void SetText(CMyString CProject::*member, const char* value);

    // One step of the activity and carrier watchdog; data is true when the
    // caller has just received data from the network for the display.
    void CheckActivity(bool data);

    // Display notices and queries (kind 'B' / 'A' DisplayFrames, written at
    // once on m_comm). SendDisplayCmd returns what the port's write returns.
    int SendDisplayCmd(const unsigned char* data, int length, bool withStatus);
    int SendShutdownCmd();
    // Sends a query for letters[0..count) and waits for the display's answer
    // (up to 40 reads about 100 ms apart); other frames read meanwhile are
    // handed on as if the receive loop had read them. 1 with out set to the
    // answer's payload, else 0 (out untouched); gives up at once when g_bQuit
    // is set. Serial receive thread only.
    int QueryDisplay(const char* letters, int count, CMyString& out);

    // The router of frames from the display (serial dispatch thread).
    void OnComData(const unsigned char* data, int len);

    // Hands an accepted socket (-1: a failed accept, nothing happens) to the
    // first free session slot, or to slot 0 (whose session is ended first)
    // when all 24 are busy, and starts the session. Both listeners call it;
    // choosing the slot and storing the socket are one step.
    void AttachIncomeSocket(int socket, int pjlinkMode);

    int m_bNeedCheckAuthorIn;
    CMyString m_strUserIn;          // credentials an inbound link session would check
    CMyString m_strPwdIn;
    std::atomic<int> m_nMyIP_ID;    // also replaced by the UDP responders
    CMyString m_strMyHostName;      // changes: GetText/SetText
    CMyString m_strMyFirmwareName;  // stays empty
    CMyString m_strDispVersion;     // changes
    CMyString m_strSignalSource;    // changes
    CMyString m_strDispSerialNo;    // changes
    CMyString m_strDispModel;       // changes
    // The application's part of m_comm's receive thread, handed to it by
    // StartThreads (declared first: it outlives the port).
    CSerialReceive m_serialReceive;
    CCommT418 m_comm;
    CIncomeClient m_aIncomeClient[24];
    COutLintClient m_aOutClient[3];
    std::atomic<int> m_nTcpServerPort;  // written by the settings channel, read by the services
    std::atomic<int> m_nPjlinkPort;
    std::atomic<int> m_nServerPort;
    CMyString m_strServerIp;        // changes
    std::atomic<int> m_nControlPort;  // set by the settings channel and the display
    CMyString m_strControlAddress;  // changes
    std::atomic<int> m_nServiceMask;  // ServiceBit set (app/AppServices.h); read by the services
    int m_nBaud;
    CMyTime m_tmCarrier;            // watchdog: start of the carrier-down count
    CMyString m_strDns1;            // changes
    CMyString m_strDns2;            // changes
    CMyString m_strMac;             // MAC text with colons
    CMyString m_strMacHex;          // m_strMac without colons
    CMyString m_strModelName;       // system.@system[0].modelname
    CMyString m_strAmxBeacon;       // AMX device-discovery beacon text
    int m_bAmxBeacon;
    std::atomic<int> m_bDisplayStandby;  // set by the serial side, read by the link side
    std::atomic<int> m_bNetControl;   // set by the display, read by the sessions
    CDllLnp m_dllLnp;

private:
    mutable std::mutex m_lockText;
    std::mutex m_lockCarrier;
    std::mutex m_lockAttach;  // slot choice and attach
};

// The one application object; set by main before any service thread starts.
extern CProject* g_pProject;
