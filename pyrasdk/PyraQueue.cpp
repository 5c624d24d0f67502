#include "pyrasdk/PyraQueue.h"

#include "base/Clock.h"
#include "base/SockUtil.h"
#include "pyrasdk/PyraCommon.h"

#include <cstring>

PyraEventQueueListBase::PyraEventQueueListBase(int maxCount)
    : m_threshold(maxCount * 3 / 4), m_iMaxCount(maxCount)
{
}

PyraEventQueueListBase::~PyraEventQueueListBase()
{
    drain();
    PYRA_LOG(PYRA_LOG_EXTRA_VERBOSE, "~QuillonEventQueueListBase: exit\n");
}

void PyraEventQueueListBase::drain()
{
    PyraLock hold(m_lock);
    for (_EVNT_QUEUE_STRUCT* e : m_list)
        clearQAndDeleteQ(e);
    m_list.clear();
}

void PyraEventQueueListBase::clearQAndDeleteQ(_EVNT_QUEUE_STRUCT* entry)
{
    if (entry == nullptr)
        return;
    delete[] entry->bufP;
    delete entry;
}

PyraEnqueueResult PyraEventQueueListBase::EnqueueAndSignal(const _EVNT_QUEUE_STRUCT& entry, bool lock)
{
    if (lock)
        m_lock.lock();
    PyraEnqueueResult result = PYRA_ENQ_REFUSED;
    int size = static_cast<int>(m_list.size());
    if (size < m_iMaxCount) {
        m_list.push_back(new _EVNT_QUEUE_STRUCT(entry));
        size = static_cast<int>(m_list.size());
        result = PYRA_ENQ_QUEUED;
        if (size >= m_threshold) {
            PYRA_LOG(PYRA_LOG_WARNING, "QuillonEventQueueListBase: EnqueueAndSignal: Queue reached overflow threshold[%d]!\n",
                     size);
            result = PYRA_ENQ_QUEUED_OVER_THRESHOLD;
        }
        signalWaitingThread(entry.evnt);
    } else {
        PYRA_LOG(PYRA_LOG_ERROR, "QuillonEventQueueListBase::EnqueueAndSignal: Queue overflowed! m_iMaxCount[%d] reached!\n",
                 m_iMaxCount);
    }
    PYRA_LOG(PYRA_LOG_VERBOSE, "QuillonEventQueueListBase[%p]: EnqueueAndSignal:list.size[%d],overflow[%d].\n",
             static_cast<void*>(this), size, result != PYRA_ENQ_QUEUED ? 1 : 0);
    if (lock)
        m_lock.unlock();
    return result;
}

int PyraEventQueueListBase::GetEvntQueueCount()
{
    PyraLock hold(m_lock);
    return static_cast<int>(m_list.size());
}

bool PyraEventQueueListBase::GetFromQueueList(_EVNT_QUEUE_STRUCT** out, bool lock)
{
    if (out == nullptr)
        return false;
    if (lock)
        m_lock.lock();
    if (!m_list.empty()) {
        *out = m_list.front();
        m_list.pop_front();
        consumeToken();
        PYRA_LOG(PYRA_LOG_VERBOSE, "QuillonEventQueueList_sub: GetFromBuffer:list.size[%d].\n",
                 static_cast<int>(m_list.size()));
    }
    if (lock)
        m_lock.unlock();
    return true;
}

PyraEventQueueList_sub::PyraEventQueueList_sub(int maxCount) : PyraEventQueueListBase(maxCount)
{
    if (!PyraMakePipe(m_pipe))
        PYRA_LOG(PYRA_LOG_ERROR, "LumaflowMsgQueueList ERROR: failed to create m_msgQ_pipe_fd\n");
    PYRA_LOG(PYRA_LOG_VERBOSE, "QuillonEventQueueList_sub: created.\n");
}

PyraEventQueueList_sub::~PyraEventQueueList_sub()
{
    closeAllSig();
    PYRA_LOG(PYRA_LOG_EXTRA_VERBOSE, "~QuillonEventQueueList_sub: exit\n");
}

void PyraEventQueueList_sub::closeAllSig() { PyraClosePipe(m_pipe); }

void PyraEventQueueList_sub::signalWaitingThread(int value)
{
    PyraWriteToken(m_pipe[1], value);
    PYRA_LOG(PYRA_LOG_VERBOSE, "QuillonEventQueueList_sub: signalWaitingThread: v[%d]\n", value);
}

void PyraEventQueueList_sub::consumeToken() { PyraReadToken(m_pipe[0], nullptr); }

int PyraEventQueueList_sub::waitMsgQueueSignal()
{
    if (GetEvntQueueCount() > 0)
        return 1;
    if (m_pipe[0] < 0) {
        PYRA_LOG(PYRA_LOG_ERROR, "QuillonEventQueueList:waitMsgQueueSignal ERROR: m_msgQ_pipe_readfd is NULL.\n");
        // Without a pipe nothing wakes the consumer: pause for the wait time
        // instead of spinning.
        RealSleepMs(static_cast<uint32_t>(m_waitMs));
        return 0;
    }
    int r = WaitFdReadable(m_pipe[0], m_waitMs);
    if (r < 0) {
        PYRA_LOG(PYRA_LOG_ERROR, "QuillonEventQueueList:waitMsgQueueSignal ERROR: poll returns: %d.\n", r);
        return 0;
    }
    int token = 0;
    if (r > 0 && PyraReadToken(m_pipe[0], &token))
        return token;
    return 0;
}

void PyraEventQueueList_sub::setMsgWaitTimeout(int ms)
{
    if (ms >= 1)
        m_waitMs = ms;
    PYRA_LOG(PYRA_LOG_VERBOSE, "QuillonEventQueueList_sub: setMsgWaitTimeout: waitMs[%d]\n", m_waitMs);
}

PyraEnqueueResult PyraEnqueueCopy(PyraEventQueueListBase& q, int evnt, const char* data, int size, int param)
{
    _EVNT_QUEUE_STRUCT entry;
    entry.evnt = evnt;
    entry.iParam = param;
    if (data != nullptr && size > 0) {
        entry.bufP = new char[static_cast<size_t>(size) + 1];
        memcpy(entry.bufP, data, static_cast<size_t>(size));
        entry.bufP[size] = '\0';
        entry.dataSize = size;
    }
    PyraEnqueueResult r = q.EnqueueAndSignal(entry, true);
    if (!PyraEnqueueTookEntry(r))
        delete[] entry.bufP;
    return r;
}
