#include "tests/support/LinkFixture.h"

#include "tests/support/JoinsFakeApp.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "link/LnpDesc.h"
#include "link/LnpPort.h"
#include "link/OemHooks.h"
#include "link/SdkSettings.h"

namespace {

std::mutex g_framesLock;
std::vector<Bytes> g_frames;

}  // namespace

int LinkFixture::Record(const unsigned char* data, int length)
{
    if (data && length > 0) {
        std::lock_guard<std::mutex> g(g_framesLock);
        g_frames.emplace_back(data, data + length);
    }
    return 0;
}

void LinkFixture::SetUp()
{
    SetCallBack(LNP_CALLBACK_NET_TO_COM, reinterpret_cast<void*>(&LinkFixture::Record));
    TakeFrames();
    TheFakeApp() = FakeApp();
}

void LinkFixture::TearDown()
{
    for (int h = 0; h < 3; ++h)
        Down(h);
    TakeFrames();
}

ACTIVE_SOCKET_DESC* LinkFixture::Up(int host, uint16_t handle, bool v2)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return nullptr;
    ACTIVE_SOCKET_DESC* d = example_Create_HostDataStruct(host, sv[0]);
    if (!d) {
        close(sv[0]);
        close(sv[1]);
        return nullptr;
    }
    static const int kDevType[] = {LNP_DEVTYPE_CONTROLSYS, LNP_DEVTYPE_SERVER_PEER,
                                   LNP_DEVTYPE_CLOUD};
    d->Socket = sv[0];
    d->InUse = 1;
    d->State = eSOCKET_LNP_CONNECTION_ESTABLISHED;
    d->DevType = kDevType[host];
    d->Handle = handle;
    d->ClientRole = host == 0 ? 1 : 0;
    d->UseV2Symbol = v2 ? 1 : 0;
    d->LocalIPID = host == 0 ? OEM_Current_IPID() : static_cast<uint16_t>(OEM_Orvane_IPID());
    if (host == 1) {
        d->pfLock = oem_mutex_lock_orvane_app;
        d->pfUnlock = oem_mutex_unlock_orvane_app;
    } else if (host == 2) {
        d->pfLock = FakeQeltraLock;
        d->pfUnlock = FakeQeltraUnlock;
    } else {
        d->pfLock = oem_mutex_lock_controlsys_app;
        d->pfUnlock = oem_mutex_unlock_controlsys_app;
    }
    m_peer[host] = sv[1];
    m_desc[host] = d;
    return d;
}

void LinkFixture::Down(int host)
{
    if (m_desc[host])
        OEM_Free_ConnectedHost_DataStruct(host, m_desc[host]);
    if (m_peer[host] >= 0)
        close(m_peer[host]);
    m_desc[host] = nullptr;
    m_peer[host] = -1;
}

std::vector<Bytes> LinkFixture::TakeFrames()
{
    std::lock_guard<std::mutex> g(g_framesLock);
    std::vector<Bytes> out;
    out.swap(g_frames);
    return out;
}

std::vector<Bytes> LinkFixture::ReadPeer(int host, int quietMs, int waitMs)
{
    Bytes stream;
    const int fd = m_peer[host];
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (fd >= 0 && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, quietMs);
        if (r <= 0)
            break;
        uint8_t buf[1024];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        stream.insert(stream.end(), buf, buf + n);
    }
    std::vector<Bytes> msgs;
    size_t pos = 0;
    while (pos + 3 <= stream.size()) {
        const size_t size = 3 + (static_cast<size_t>(stream[pos + 1]) << 8 | stream[pos + 2]);
        if (pos + size > stream.size())
            break;
        msgs.emplace_back(stream.begin() + pos, stream.begin() + pos + size);
        pos += size;
    }
    if (pos != stream.size())
        msgs.push_back(Bytes(stream.begin() + pos, stream.end()));  // a torn tail shows up
    return msgs;
}

LinkLockHolder::LinkLockHolder(ACTIVE_SOCKET_DESC* d) : m_desc(d)
{
    m_thread = std::thread([this] {
        const bool locked = m_desc->pfLock && m_desc->pfLock(1000) == 0;
        std::unique_lock<std::mutex> lk(m_mu);
        m_held = locked;
        m_done = true;
        m_cv.notify_all();
        m_cv.wait(lk, [this] { return m_release; });
        if (locked)
            m_desc->pfUnlock();
    });
}

LinkLockHolder::~LinkLockHolder()
{
    Release();
}

bool LinkLockHolder::Held()
{
    std::unique_lock<std::mutex> lk(m_mu);
    m_cv.wait(lk, [this] { return m_done; });
    return m_held;
}

void LinkLockHolder::Release()
{
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_release = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}
