#include "cloud/SkyqCmd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "base/Log.h"
#include "cloud/SkyqLink.h"
#include "cloud/SkyqUtil.h"
#include "link/LnpMessage.h"
#include "link/OemHooks.h"

#define CMDLOG(level, ...) skyq_log(level, g_nSkyqLogLevel, "SKYQCmd", __VA_ARGS__)

namespace {
const int kMaxListServers = 10;
const int kBackoffIdleMs = 8000;
const int kBackoffWantedMs = 16000;
const uint32_t kNoAddress = 0xFFFFFFFFu;
const char kRedirectFile[] = "lnpredirect";
const char kRegistrationFile[] = "lnpregistration";
const size_t kRedirectHostMax = 249;  // longest host of a redirect request

ServerRef TakeLast(SkyqCommand* cmd)
{
    ServerRef s = cmd->servers.back();
    cmd->servers.pop_back();
    return s;
}

bool SameServer(const ServerInfo& a, const ServerInfo& b) { return a.host == b.host && a.port == b.port; }
}  // namespace

const char* SecureToText(int secure)
{
    return secure == 2 ? "YES" : secure == 1 ? "NO" : "NA";
}

const SkyqLinkOps& SkyqDefaultLinkOps()
{
    static const SkyqLinkOps kOps = {OEM_SKYQTcpConnect, Lumaro_CheckHostConnected,
                                     OEM_Free_ConnectedHost_DataStruct, skyq_resolve_host};
    return kOps;
}

// ---- ListMgr -------------------------------------------------------------

int ListMgr::FindServerIndex(const std::string& host, int port)
{
    std::lock_guard<std::mutex> lk(m_lock);
    int pos = 1;
    for (const ServerRef& s : m_entries) {
        if (s->host == host && s->port == port)
            return pos;
        ++pos;
    }
    return 0;
}

ServerRef ListMgr::GetServerInfoByIndex(int index, int* position)
{
    std::lock_guard<std::mutex> lk(m_lock);
    int pos = 1;
    for (const ServerRef& s : m_entries) {
        if (pos >= index) {
            *position = pos;
            return s;
        }
        ++pos;
    }
    *position = 0;
    return nullptr;
}

void ListMgr::AddServer(const ServerRef& server)
{
    std::lock_guard<std::mutex> lk(m_lock);
    m_entries.push_front(server);
}

void ListMgr::Clear()
{
    std::lock_guard<std::mutex> lk(m_lock);
    m_entries.clear();
}

ServerRef ListMgr::FindServerInfoByName(const std::string& host, int port)
{
    ServerRef found;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        for (const ServerRef& s : m_entries)
            if (s->host == host && s->port == port) {
                found = s;
                break;
            }
    }
    CMDLOG(3, "ListMgr::FindServerInfoByName host %s, port %d, server %p\n", host.c_str(), port, (void*)found.get());
    return found;
}

int ListMgr::Count()
{
    std::lock_guard<std::mutex> lk(m_lock);
    return (int)m_entries.size();
}

void ListMgr::Print()
{
    std::lock_guard<std::mutex> lk(m_lock);
    CMDLOG(3, "Server list 0x%p(%d):\n\t", (void*)this, (int)m_entries.size());
    int pos = 1;
    for (const ServerRef& s : m_entries)
        CMDLOG(3, "%d: %s, port %d, secure %s\n", pos++, s->host.c_str(), s->port, SecureToText(s->secure));
}

// ---- CmdHandler ----------------------------------------------------------

CmdHandler::CmdHandler(const SkyqLinkOps& ops) : m_ops(ops), m_pListMgr(new ListMgr) {}

CmdHandler::~CmdHandler()
{
    CMDLOG(3, "CmdHandler destructor being called\n");
    std::lock_guard<std::recursive_mutex> lk(m_lock);
    CloseTcpConnection();
    m_pListMgr->Clear();
}

int CmdHandler::ProcessCmd(SkyqCommand* cmd)
{
    std::lock_guard<std::recursive_mutex> lk(m_lock);
    CMDLOG(3, "Got commandType %d\n", cmd ? cmd->type : -1);
    if (ValidateCmd(cmd) != 0)
        return 0;
    ParseCmd(cmd);
    ExecuteSKYQCmd();
    return 1;
}

int CmdHandler::ValidateCmd(const SkyqCommand* cmd)
{
    if (!cmd) {
        CMDLOG(1, "ValidateCmd: NULL cmd pointer\n");
        return -1;
    }
    const int n = (int)cmd->servers.size();
    if (cmd->type == SKYQ_CMD_REDIRECT && n != 1) {
        CMDLOG(1, "ValidateCmd: Redirect Cmd wrong size\n");
        return -2;
    }
    if (cmd->type == SKYQ_CMD_NEW_LIST && (n == 0 || n > kMaxListServers)) {
        CMDLOG(1, "ValidateCmd: NewList Cmd wrong size\n");
        return -2;
    }
    if (cmd->type != SKYQ_CMD_REDIRECT && cmd->type != SKYQ_CMD_NEW_LIST)
        return 0;
    for (const ServerRef& s : cmd->servers) {
        if (!skyq_is_valid_hostname(s->host.c_str())) {
            CMDLOG(1, "ValidateCmd: Cmd %d invalid host name: %s\n", cmd->type, s->host.c_str());
            return -2;
        }
        CMDLOG(3, "Got host %s\n", s->host.c_str());
    }
    return 0;
}

void CmdHandler::ParseCmd(SkyqCommand* cmd)
{
    using Handler = void (CmdHandler::*)(SkyqCommand*);
    static const struct {
        int type;
        Handler handler;
    } kTable[] = {
        {SKYQ_CMD_CLOSE, &CmdHandler::OnCmdClose},       {SKYQ_CMD_REDIRECT, &CmdHandler::OnCmdRedirect},
        {3, &CmdHandler::OnCmdRedirect},                  {SKYQ_CMD_CLOSE_ALL, &CmdHandler::OnCmdCloseAll},
        {5, &CmdHandler::OnCmdRedirect},                  {6, &CmdHandler::OnCmdRedirect},
        {SKYQ_CMD_NEW_LIST, &CmdHandler::OnCmdnewList},   {SKYQ_CMD_REBOOT, &CmdHandler::OnCmdReboot},
    };
    for (const auto& row : kTable)
        if (row.type == cmd->type) {
            (this->*row.handler)(cmd);
            return;
        }
    CMDLOG(2, "unknown SKYQ cmd\n");
}

bool CmdHandler::SameAsCurrent(const ServerInfo& s) const
{
    return m_pServerCurrent && SameServer(*m_pServerCurrent, s);
}

void CmdHandler::OnCmdClose(SkyqCommand* cmd)
{
    if (cmd->servers.empty()) {
        CMDLOG(1, "OnCmdClose: Ignored. arg count %d, \n", cmd->count);
        return;
    }
    while (!cmd->servers.empty()) {
        const ServerRef s = TakeLast(cmd);
        CMDLOG(3, "OnCmdClose: new host: %s, port %d, current host %s, port %d, tcp state = %d\n", s->host.c_str(),
               s->port, m_pServerCurrent ? m_pServerCurrent->host.c_str() : "", m_pServerCurrent ? m_pServerCurrent->port : 0,
               m_eConnState);
        // A close names the server by a leading part of its host text.
        if (m_eConnState == eCONN_CONNECTED && m_pServerCurrent &&
            m_pServerCurrent->host.compare(0, s->host.size(), s->host) == 0 && m_pServerCurrent->port == s->port) {
            m_ActionFlags.Disconnect = true;
            CMDLOG(3, "OnCmdClose: same address, currently tcp connected - DISCONNECT!\n");
        } else {
            CMDLOG(3, "OnCmdClose: ignored either diff address or currently tcp offline\n");
        }
    }
}

void CmdHandler::OnCmdRedirect(SkyqCommand* cmd)
{
    if (cmd->servers.empty()) {
        CMDLOG(1, "OnCmdRedirect: ignored. argCount = %d", cmd->count);
        return;
    }
    if (cmd->servers.size() > 1) {
        cmd->servers.clear();
        return;
    }
    ServerRef s = TakeLast(cmd);
    const int pos = m_pListMgr->FindServerIndex(s->host, s->port);
    if (pos) {
        CMDLOG(3, "OnCmdRedirect: new server is #%d entry on existing server list\n", pos);
    } else {
        CMDLOG(3, "OnCmdRedirect: new server is not on existing server list, added!\n");
        m_pListMgr->AddServer(s);
    }
    if (!SameAsCurrent(*s)) {
        if (m_eConnState != eCONN_DISCONNECTED) {
            m_ActionFlags.Disconnect = true;
            CMDLOG(3, "OnCmdRedirect: To different server, current TCP online, set flag close\n");
        }
        m_ActionFlags.NewConnHttp = true;
        CMDLOG(3, "OnCmdRedirect: To different server, set flag new connection on HTTP\n");
    } else {
        CMDLOG(3, "OnCmdRedirect: For the same server, ignored!\n");
    }
    m_pServerRedirectHttp = s;
}

void CmdHandler::OnCmdCloseAll(SkyqCommand* cmd)
{
    if (cmd->servers.empty()) {
        CMDLOG(1, "OnCmdClose: Ignored. arg count %d, ", cmd->count);
        return;
    }
    if (m_eConnState == eCONN_CONNECTED)
        m_ActionFlags.Disconnect = true;
    cmd->servers.clear();
}

void CmdHandler::OnCmdnewList(SkyqCommand* cmd)
{
    CMDLOG(3, "NewList Detected\n");
    if (m_eConnState == eCONN_NOT_WANTED)
        m_ActionFlags.RestartTcpServer = true;
    if (m_eConnState == eCONN_CONNECTED)
        m_ActionFlags.Disconnect = true;
    m_pListMgr->Clear();
    while (!cmd->servers.empty())
        m_pListMgr->AddServer(TakeLast(cmd));
    CMDLOG(3, "OnCmdnewList: New server list after update ...\n");
    m_pListMgr->Print();
    m_ActionFlags.NewList = true;
}

void CmdHandler::OnCmdReboot(SkyqCommand* cmd)
{
    if (m_eConnState == eCONN_CONNECTED) {
        m_ActionFlags.Disconnect = true;
        CMDLOG(3, "OnCmdReboot: server connected, set close flag\n");
    }
    cmd->servers.clear();
    m_ActionFlags.Reboot = true;
    CMDLOG(3, "OnCmdReboot: set reboot flag\n");
}

void CmdHandler::PrintActionFlags()
{
    const SkyqActionFlags& f = m_ActionFlags;
    CMDLOG(3, "ActionFlags: Reboot(%d), NewConnHttp(%d) NewList(%d) RestartTcpServer(%d), NewConnLnp(%d), Disconnect(%d)\n",
           f.Reboot, f.NewConnHttp, f.NewList, f.RestartTcpServer, f.NewConnLnp, f.Disconnect);
}

ServerRef CmdHandler::ChooseServer()
{
    if (m_ActionFlags.NewList) {
        m_bNewList = true;
        CMDLOG(3, "Action flag: new list\n");
        ServerRef s = m_pListMgr->GetServerInfoByIndex(1, &m_nServerIndex);
        if (m_eConnState == eCONN_NOT_WANTED)
            m_eConnState = eCONN_DISCONNECTED;
        if (!s)
            RequestReregistration();
        return s;
    }
    if (m_ActionFlags.NewConnLnp) {
        CMDLOG(3, "Action flag: redirect Lnp\n");
        return m_pServerRedirectLnp;
    }
    if (m_ActionFlags.NewConnHttp) {
        CMDLOG(3, "Action flag: conn new http\n");
        return m_pServerRedirectHttp;
    }
    if (m_eConnState != eCONN_NOT_WANTED && !m_bLastFailed && !m_pServerCurrent) {
        CMDLOG(3, "New server from disconnect\n");
        int pos = 0;
        ServerRef s = m_pListMgr->GetServerInfoByIndex(1, &pos);
        if (!s)
            RequestReregistration();
        return s;
    }
    return nullptr;
}

void CmdHandler::ExecuteSKYQCmd()
{
    if (m_ActionFlags.Any()) {
        CMDLOG(3, "+SKYQMgr::ExecuteSKYQCmd\n");
        PrintActionFlags();
    }
    if (m_ActionFlags.Reboot) {
        // Recorded only: nothing more is executed in this run.
        CMDLOG(3, "Action: Reboot \n");
        return;
    }
    if (m_ActionFlags.Disconnect) {
        CMDLOG(3, "Action: Close Connection\n");
        CloseTcpConnection();
    }
    if (m_ActionFlags.RestartTcpServer) {
        CMDLOG(3, "Action flag: restart TcpServer\n");
        RestartTcpServer();
    }
    const ServerRef s = ChooseServer();
    if (s) {
        if (!m_bLastFailed) {
            m_nAttempts = 0;
            SetBackoff(true);
        }
        m_nServerIndex = m_pListMgr->FindServerIndex(s->host, s->port);
        CMDLOG(3, "Execute Cmd: get server index %d\n", m_nServerIndex);
        SetServerCurrent(s);
    }
    m_ActionFlags = SkyqActionFlags();
    CMDLOG(3, "-SKYQMgr::ExecuteSKYQCmd\n");
}

void CmdHandler::PrintServer(const ServerRef& s)
{
    if (s)
        CMDLOG(3, "Server %s, port %d, secure %s\n", s->host.c_str(), s->port, SecureToText(s->secure));
    else
        CMDLOG(3, "Server not found\n");
}

void CmdHandler::PrintWorkingServer()
{
    if (m_pServerCurrent)
        CMDLOG(3, "Working server:%s,  port %d, secure %s\n", m_pServerCurrent->host.c_str(), m_pServerCurrent->port,
               SecureToText(m_pServerCurrent->secure));
    else
        CMDLOG(3, "No working server\n");
}

void CmdHandler::SetServerCurrent(const ServerRef& server)
{
    m_pServerCurrent = server;
    const uint32_t a = server ? m_ops.resolve(server->host.c_str()) : 0;
    m_IPRemote = a ? a : kNoAddress;
    CMDLOG(3, "CmdHandler::SetServerCurrent: %s\n", server ? server->host.c_str() : "");
    CMDLOG(3, "CmdHandler::SetServerCurrent: m_IPRemote = %d\n", (int)m_IPRemote);
    PrintWorkingServer();
}

int CmdHandler::MakeTcpConnection()
{
    std::lock_guard<std::recursive_mutex> lk(m_lock);
    ++m_nAttempts;
    CMDLOG(3, "Current attempt %d\n", m_nAttempts);
    int r = -1;
    if (m_pServerCurrent) {
        SkyqSetLinkPeerName(m_pServerCurrent->host);
        m_pSocketDesc = m_ops.connect(m_IPRemote, m_pServerCurrent->port, m_pServerCurrent->secure == 2);
        r = m_pSocketDesc ? 0 : -1;
    } else {
        CMDLOG(3, "Empty server, no connection attempt!\n ");
    }
    CMDLOG(3, "Final connection status %d\n", r);
    if (r == 0) {
        m_eConnState = eCONN_CONNECTED;
        m_bLastFailed = false;
        CMDLOG(2, "TCP connected, remote socket = %p, return value %d\n", (void*)m_pSocketDesc, r);
        CMDLOG(3, "SKYQMgr::MakeTcpConnection - Passed, set connection state %d\n", m_eConnState);
    } else {
        m_eConnState = eCONN_DISCONNECTED;
        m_bLastFailed = true;
        CMDLOG(1, "SKYQMgr::MakeTcpConnection - failed, set connection state %d\n", m_eConnState);
    }
    return r;
}

int CmdHandler::IsTcpConnectionEstablished()
{
    std::lock_guard<std::recursive_mutex> lk(m_lock);
    if (!m_ops.hostConnected(eHOST_QELTRA) && m_eConnState != eCONN_NOT_WANTED) {
        CloseTcpConnection();
        OnTcpClosed();
        LnpLog("QELTRA_IN_CLOUD: OnTcpClosed()");
    }
    if (m_eConnState != eCONN_DISCONNECTED) {
        CMDLOG(4, "IsTcpConnectionEstablished: No Tcp connection needed (m_eConnState=%d)!\n", m_eConnState);
        m_nAttempts = 0;
        SetBackoff(true);
        return 1;
    }
    if (m_nAttempts < m_nMaxAttempts) {
        CMDLOG(3, "IsTcpConnectionEstablished: Continue on Current server connection!\n");
        return 0;
    }
    int pos = 0;
    ServerRef s = m_pListMgr->GetServerInfoByIndex(m_nServerIndex + 1, &pos);
    m_nServerIndex = pos;
    CMDLOG(3, "IsTcpConnectionEstablished: Get new index %d, server %p.\n", m_nServerIndex, (void*)s.get());
    if (!s) {
        CMDLOG(2, "Server exhausted\n");
        RequestReregistration();
        return 1;
    }
    CMDLOG(3, "IsTcpConnectionEstablished: give up old server, get new server from local list...\n");
    CMDLOG(3, "new server (index %d): %s\n", m_nServerIndex, s->host.c_str());
    SetServerCurrent(s);
    m_eConnState = eCONN_DISCONNECTED;
    m_nAttempts = 0;
    SetBackoff(true);
    return 0;
}

void CmdHandler::SetBackoff(bool reset)
{
    std::lock_guard<std::recursive_mutex> lk(m_lock);
    if (reset)
        m_nBackoffMs = m_eConnState != eCONN_NOT_WANTED ? kBackoffWantedMs : kBackoffIdleMs;
    CMDLOG(3, "Backoff time %d\n", m_nBackoffMs);
}

void CmdHandler::BackoffSleep()
{
    const int ms = GetBackoffMs();
    CMDLOG(2, "TcpConnectionThread sleeping %d msec\n", ms);
    SkyqSleepMs(ms);  // without the handler's lock
}

void CmdHandler::CloseTcpConnection()
{
    if (m_eConnState != eCONN_DISCONNECTED) {
        if (m_pSocketDesc)
            CMDLOG(3, "closing tcp connection  m_pSocketDesc = %d \n", (int)m_pSocketDesc->Socket);
        else
            CMDLOG(3, "closing tcp connection  m_pSocketDesc = NULL \n");
        m_ops.freeHost(eHOST_QELTRA, m_pSocketDesc);
        m_pSocketDesc = nullptr;
    }
    m_eConnState = eCONN_DISCONNECTED;
}

void CmdHandler::OnTcpClosed()
{
    HandleLNPRedirect();
    HandleLNPRegistration();
    if (m_eConnState != eCONN_NOT_WANTED)
        m_eConnState = eCONN_DISCONNECTED;
}

std::string CmdHandler::RequestPath(const char* name) const
{
    return m_requestDir.empty() ? std::string(name) : m_requestDir + "/" + name;
}

void CmdHandler::HandleLNPRedirect()
{
    m_ActionFlags.NewConnLnp = false;
    const std::string path = RequestPath(kRedirectFile);
    FILE* f = fopen(path.c_str(), "re");
    if (!f) {
        if (errno != ENOENT)
            CMDLOG(3, "FILE_LNP_REDIRECT open error %d\n", errno);
        return;
    }
    // One character more than a host may have, so that a longer one is seen
    // and refused rather than cut to a different name.
    char host[kRedirectHostMax + 2] = {0};
    unsigned port = 0, secure = 0;
    const int n = fscanf(f, "%250s %u %u", host, &port, &secure);
    if (n < 3)
        CMDLOG(1, "FILE_LNP_REDIRECT read error %d\n", n);
    fclose(f);
    if (unlink(path.c_str()) != 0)
        CMDLOG(3, "HandleLNPRedirect: remove %s error %s", path.c_str(), strerror(errno));
    CMDLOG(2, "HandleLNPRedirect: read server info host %s, port %hu, secure %hhu\n", host, (unsigned short)port,
           (unsigned char)secure);
    if (strlen(host) > kRedirectHostMax || !skyq_is_valid_hostname(host)) {
        CMDLOG(1, "ValidateCmd: Cmd %d invalid host name: %s\n", 0, host);
        return;
    }
    m_pServerRedirectLnp = m_pListMgr->FindServerInfoByName(host, (int)port);
    if (!m_pServerRedirectLnp) {
        CMDLOG(3, "HandleLNPRedirect: redirect server is not on the list, inserting\n");
        m_pServerRedirectLnp = std::make_shared<ServerInfo>(ServerInfo{host, (int)port, (int)secure});
        m_pListMgr->AddServer(m_pServerRedirectLnp);
    } else {
        CMDLOG(3, "HandleLNPRedirect:redirect server is already on the list, not need to insert\n");
    }
    if (!m_pServerCurrent) {
        CMDLOG(3, "HandleLNPRedirect: Current no connection, set new lnp action flag!\n");
        m_ActionFlags.NewConnLnp = true;
        return;
    }
    if (SameAsCurrent(*m_pServerRedirectLnp)) {
        CMDLOG(3, "HandleLNPRedirect: For the same server, ignored!\n");
        return;
    }
    if (m_eConnState != eCONN_DISCONNECTED) {
        m_ActionFlags.Disconnect = true;
        CMDLOG(3, "HandleLNPRedirect: To different server, current TCP online, set flag close\n");
    }
    m_ActionFlags.NewConnLnp = true;
    CMDLOG(3, "HandleLNPRedirect: To different server, set flag new connection on HTTP\n");
}

void CmdHandler::HandleLNPRegistration()
{
    const std::string path = RequestPath(kRegistrationFile);
    if (access(path.c_str(), F_OK) != 0) {
        if (errno != ENOENT)
            CMDLOG(3, "LNP_REGISTRATION_REQ_FILENAME open error %d\n", errno);
        return;
    }
    if (unlink(path.c_str()) != 0)
        CMDLOG(3, "LNP_REGISTRATION_REQ_FILENAME remove error %d\n", errno);
    CMDLOG(2, "LNP Registration Req\n");
    RequestReregistration();
}

void CmdHandler::RequestReregistration()
{
    m_bExhausted = true;
    m_eConnState = eCONN_NOT_WANTED;
    m_nAttempts = 0;
    SetBackoff(true);
}
