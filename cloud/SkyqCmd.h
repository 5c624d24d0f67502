// The SKYQ command handler: the list of link servers, the commands that
// registration and heartbeat replies carry, the choice of server, the
// connection attempts and the open link. One handler per run of the client;
// the registration thread hands it commands, the connection thread lets it
// connect. Each public operation runs under the handler's lock.
#pragma once
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "link/LnpDesc.h"

struct ServerInfo {
    std::string host;
    int port = 0;
    int secure = 0;  // 1 plain, 2 TLS, 0 not given
};
using ServerRef = std::shared_ptr<ServerInfo>;

const char* SecureToText(int secure);  // "YES" (2), "NO" (1), "NA"

enum SkyqCmdType {
    SKYQ_CMD_CLOSE = 1,
    SKYQ_CMD_REDIRECT = 2,
    SKYQ_CMD_CLOSE_ALL = 4,
    SKYQ_CMD_NEW_LIST = 8,
    SKYQ_CMD_REBOOT = 9,
};

struct SkyqCommand {
    std::list<ServerRef> servers;  // in the order received
    int count = 0;
    int type = 0;
};

enum SkyqConnState { eCONN_NOT_WANTED = 0, eCONN_DISCONNECTED = 1, eCONN_CONNECTED = 2 };

struct SkyqActionFlags {
    bool Reboot = false;
    bool Disconnect = false;
    bool NewConnHttp = false;
    bool NewConnLnp = false;
    bool NewList = false;
    bool RestartTcpServer = false;
    bool Any() const { return Reboot || Disconnect || NewConnHttp || NewConnLnp || NewList || RestartTcpServer; }
};

class ListMgr {
public:
    int FindServerIndex(const std::string& host, int port);
    ServerRef GetServerInfoByIndex(int index, int* position);
    void AddServer(const ServerRef& server);
    void Clear();
    ServerRef FindServerInfoByName(const std::string& host, int port);
    int Count();
    void Print();

private:
    std::mutex m_lock;
    std::list<ServerRef> m_entries;
};

// What the handler reaches of the link stack; the defaults are the link
// stack's own calls, tests hand in fakes.
struct SkyqLinkOps {
    ACTIVE_SOCKET_DESC* (*connect)(uint32_t ipv4, int port, int secure);
    int (*hostConnected)(int hostType);
    int (*freeHost)(int hostType, ACTIVE_SOCKET_DESC* desc);
    uint32_t (*resolve)(const char* host);
};
const SkyqLinkOps& SkyqDefaultLinkOps();

class CmdHandler {
public:
    explicit CmdHandler(const SkyqLinkOps& ops = SkyqDefaultLinkOps());
    virtual ~CmdHandler();
    CmdHandler(const CmdHandler&) = delete;
    CmdHandler& operator=(const CmdHandler&) = delete;

    int ProcessCmd(SkyqCommand* cmd);
    int IsTcpConnectionEstablished();
    int MakeTcpConnection();
    void SetBackoff(bool reset);
    void BackoffSleep();

    void SetExhausted(bool v) { std::lock_guard<std::recursive_mutex> lk(m_lock); m_bExhausted = v; }
    bool IsExhausted() { std::lock_guard<std::recursive_mutex> lk(m_lock); return m_bExhausted; }
    bool IsNewList() { std::lock_guard<std::recursive_mutex> lk(m_lock); return m_bNewList; }
    ServerRef GetServerRedirectHttp() { std::lock_guard<std::recursive_mutex> lk(m_lock); return m_pServerRedirectHttp; }
    ServerRef GetServerRedirectLnp() { std::lock_guard<std::recursive_mutex> lk(m_lock); return m_pServerRedirectLnp; }
    SkyqActionFlags GetActionFlags() { std::lock_guard<std::recursive_mutex> lk(m_lock); return m_ActionFlags; }
    SkyqConnState GetConnState() { std::lock_guard<std::recursive_mutex> lk(m_lock); return m_eConnState; }
    ServerRef GetServerCurrent() { std::lock_guard<std::recursive_mutex> lk(m_lock); return m_pServerCurrent; }
    int GetBackoffMs() { std::lock_guard<std::recursive_mutex> lk(m_lock); return m_nBackoffMs; }
    int GetAttempts() { std::lock_guard<std::recursive_mutex> lk(m_lock); return m_nAttempts; }
    uint32_t GetIPRemote() { std::lock_guard<std::recursive_mutex> lk(m_lock); return m_IPRemote; }
    ListMgr& List() { return *m_pListMgr; }
    // Where the "lnpredirect" and "lnpregistration" request files are looked
    // for: the working directory unless set.
    void SetRequestDir(const std::string& dir) { std::lock_guard<std::recursive_mutex> lk(m_lock); m_requestDir = dir; }

private:
    int ValidateCmd(const SkyqCommand* cmd);
    void ParseCmd(SkyqCommand* cmd);
    void OnCmdClose(SkyqCommand* cmd);
    void OnCmdRedirect(SkyqCommand* cmd);
    void OnCmdCloseAll(SkyqCommand* cmd);
    void OnCmdnewList(SkyqCommand* cmd);
    void OnCmdReboot(SkyqCommand* cmd);
    void ExecuteSKYQCmd();
    ServerRef ChooseServer();
    void SetServerCurrent(const ServerRef& server);
    void CloseTcpConnection();
    void OnTcpClosed();
    void HandleLNPRedirect();
    void HandleLNPRegistration();
    void RequestReregistration();
    void RestartTcpServer() {}
    bool SameAsCurrent(const ServerInfo& s) const;
    void PrintActionFlags();
    void PrintServer(const ServerRef& s);
    void PrintWorkingServer();
    std::string RequestPath(const char* name) const;

    std::recursive_mutex m_lock;
    const SkyqLinkOps m_ops;
    SkyqActionFlags m_ActionFlags;
    std::unique_ptr<ListMgr> m_pListMgr;
    ServerRef m_pServerRedirectHttp;
    ServerRef m_pServerRedirectLnp;
    bool m_bExhausted = false;
    SkyqConnState m_eConnState = eCONN_DISCONNECTED;
    int m_nBackoffMs = 8000;
    int m_nServerIndex = 0;
    int m_nAttempts = 0;
    bool m_bLastFailed = true;
    int m_nMaxAttempts = 5;
    bool m_bNewList = false;
    ServerRef m_pServerCurrent;
    uint32_t m_IPRemote = 0;
    ACTIVE_SOCKET_DESC* m_pSocketDesc = nullptr;
    std::string m_requestDir;
};
