/*
 * Runs background loops on detached POSIX threads, in two ownership styles. A manager keeps a stop
 * flag and a running flag per slot; starting raises the running flag, the thread repeats DoWork
 * until told to stop, and clearing that flag is how a stopping caller learns it has finished. A
 * socket service instead owns itself: its worker and watchdog share atomic flags and a live count,
 * and whichever thread ends last deletes the object. Two global quit words end the loops of both
 * kinds.
 */
#include "base/WorkerThreads.h"

#include <sys/socket.h>
#include <unistd.h>

#include "base/Globals.h"
#include "base/SockUtil.h"

namespace {

const int kStopWaitMs = 60000;
const int kStopSettleMs = 100;
const int kIdleLimitSeconds = 1000;

bool StopWordSet() { return g_bQuit.load() != 0 || g_bCommQuit.load() != 0; }

// A negative index selects every slot: -1 matches 0, 1 and 2, while 1 matches only slot 1.
bool Selected(int index, int i) { return index < 0 || index == i; }

}  // namespace

CMgr::~CMgr()
{
    StopAll();
    delete[] m_pStop;
    delete[] m_pRunning;
    delete[] m_pThreads;
    m_nCount = 0;
}

void CMgr::StopAll()
{
    if (m_nCount > 0)
        CMgr::Stop(-1, 0, 0);
}

int CMgr::IsRunning(int index) const
{
    if (index < 0 || index >= m_nCount)
        return 0;
    return m_pRunning[index].load();
}

void CMgr::Start(int index, long a, long b)
{
    int count = GetThreadCount(index, a, b);
    if (count <= 0)
        return;
    // The arrays never shrink: with 4 slots and a count of 2, all 4 stay and index -1 starts each
    // idle one.
    if (m_pStop == nullptr || count > m_nCount) {
        // Grow only while no worker runs (the arrays are read by the workers).
        for (int i = 0; i < m_nCount; ++i) {
            if (m_pRunning[i].load())
                return;
        }
        delete[] m_pStop;
        delete[] m_pRunning;
        delete[] m_pThreads;
        m_pStop = new std::atomic<int>[count];
        m_pRunning = new std::atomic<int>[count];
        m_pThreads = new pthread_t[count];
        for (int i = 0; i < count; ++i) {
            m_pStop[i] = 0;
            m_pRunning[i] = 0;
        }
        m_nCount = count;
    }
    for (int i = 0; i < m_nCount; ++i) {
        if (!Selected(index, i) || m_pRunning[i].load())
            continue;
        m_pStop[i] = 0;
        // Raised before the thread exists, so a Stop or second Start right after this call already
        // sees the slot as taken; a failed create takes it back.
        m_pRunning[i] = 1;
        CMgrThreadParam* param = new CMgrThreadParam(this, i);
        if (pthread_create(&m_pThreads[i], nullptr, MgrWorkerThread, param) != 0) {
            m_pRunning[i] = 0;
            delete param;
        }
    }
}

void CMgr::RequestStop(int index, long, long)
{
    for (int i = 0; i < m_nCount; ++i) {
        if (Selected(index, i))
            m_pStop[i] = 1;
    }
}

void CMgr::Stop(int index, long a, long b)
{
    // This call is virtual, so for a CDataSvrMgr the item gets OnStop first and OnRequestStop
    // after it. Every selected worker is asked before the first wait, letting them wind down side
    // by side.
    RequestStop(index, a, b);
    for (int i = 0; i < m_nCount; ++i) {
        if (!Selected(index, i))
            continue;
        m_pStop[i] = 1;
        WaitForFlag(&m_pRunning[i], 0, kStopWaitMs, kStopSettleMs);
    }
}

void* MgrWorkerThread(void* arg)
{
    pthread_detach(pthread_self());
    pthread_setname_np(pthread_self(), "mgr-worker");
    CMgrThreadParam* param = static_cast<CMgrThreadParam*>(arg);
    CMgr* mgr = param->m_pMgr;
    int i = param->m_nIndex;
    while (!StopWordSet() && mgr->m_pStop[i].load() == 0) {
        if (mgr->DoWork(i) == 0)
            break;
        SleepMs(100);
    }
    delete param;
    mgr->m_pRunning[i] = 0;  // last touch of the manager
    return nullptr;
}

// The item must still be alive here, since its stop hooks run once more.
CDataSvrMgr::~CDataSvrMgr() { CDataSvrMgr::Stop(-1, 0, 0); }

void CDataSvrMgr::Start(int index, long a, long b)
{
    if (m_pItem)
        m_pItem->OnStart();
    CMgr::Start(index, a, b);
}

void CDataSvrMgr::RequestStop(int index, long a, long b)
{
    if (m_pItem)
        m_pItem->OnRequestStop();
    CMgr::RequestStop(index, a, b);
}

void CDataSvrMgr::Stop(int index, long a, long b)
{
    if (m_pItem)
        m_pItem->OnStop();
    CMgr::Stop(index, a, b);
}

int CDataSvrMgr::DoWork(int)
{
    if (m_pItem)
        m_pItem->DoStep();
    // DoStep's result is not used, so an item cannot end its own loop; only a stop flag or a
    // global quit word does.
    return 1;
}

int CDataSvrMgr::InitItems()
{
    if (m_pItem)
        m_pItem->InitItem();
    return 1;
}

CThreadSocket::CThreadSocket(int sock, CSocketHandler* handler) : m_nSocket(sock), m_pHandler(handler)
{
    m_bWatchdogRunning = 1;
    m_bWorkerRunning = 1;
    // Counted before either thread is created, so one that ends at once cannot bring the count to
    // zero while the other is still to start.
    m_nLiveThreads = 2;
    if (pthread_create(&m_watchdog, nullptr, WatchdogThread, this) != 0) {
        m_bWatchdogRunning = 0;
        m_bStop = 1;
        --m_nLiveThreads;
    }
    if (pthread_create(&m_worker, nullptr, WorkerThread, this) != 0) {
        m_bWorkerRunning = 0;
        m_bStop = 1;
        ThreadEnded();
    }
}

CThreadSocket::~CThreadSocket()
{
    if (m_nSocket >= 0) {
        CloseSocket(m_nSocket);
        m_nSocket = -1;
    }
    delete m_pHandler;
}

void CThreadSocket::ThreadEnded()
{
    // The atomic decrement gives zero to exactly one caller; after this call a thread must not
    // touch the object.
    if (--m_nLiveThreads == 0)
        delete this;
}

void* CThreadSocket::WorkerThread(void* arg)
{
    pthread_detach(pthread_self());
    pthread_setname_np(pthread_self(), "sock-worker");
    CThreadSocket* self = static_cast<CThreadSocket*>(arg);
    while (!StopWordSet() && !self->m_bStop.load()) {
        // Reset before each Serve, so the idle count measures the time spent inside a single call.
        self->m_nIdleSeconds = 0;
        if (self->m_pHandler == nullptr || self->m_pHandler->Serve(self->m_nSocket) == 0)
            break;
    }
    self->m_bWorkerRunning = 0;
    self->ThreadEnded();
    return nullptr;
}

void* CThreadSocket::WatchdogThread(void* arg)
{
    pthread_detach(pthread_self());
    pthread_setname_np(pthread_self(), "sock-watchdog");
    CThreadSocket* self = static_cast<CThreadSocket*>(arg);
    for (;;) {
        // One round is about a second, 10 sleeps of 100 ms, cut short when the worker ends or a
        // stop is asked.
        for (int i = 0; i < 10 && self->m_bWorkerRunning.load() && !self->m_bStop.load(); ++i)
            SleepMs(100);
        if (StopWordSet() || self->m_bStop.load() || !self->m_bWorkerRunning.load())
            break;
        // fetch_add returns the old value: 1000 rounds take the count from 0 to 1000, and the next
        // one ends the service.
        if (self->m_nIdleSeconds.fetch_add(1) >= kIdleLimitSeconds)
            break;
    }
    // Wake a worker that waits on the socket; the last thread out closes it.
    self->m_bStop = 1;
    // Shutdown leaves the descriptor open, so its number cannot be reused while the worker may
    // still be using it.
    shutdown(self->m_nSocket, SHUT_RDWR);
    self->m_bWatchdogRunning = 0;
    self->ThreadEnded();
    return nullptr;
}
