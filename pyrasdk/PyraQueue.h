// Bounded first-in first-out event queues: any thread appends, the owning
// thread takes; a non-blocking pipe carries one token per append to wake it.
#pragma once
#include "pyrasdk/PyraThread.h"

#include <deque>

struct _EVNT_QUEUE_STRUCT {
    int iId = 0;
    int evnt = 0;
    int dataSize = 0;
    char* bufP = nullptr;  // new char[], owned by the entry
    void* pReserved = nullptr;
    int iParam = 0;
};

// What became of an append. Only a refused entry stays with its caller.
enum PyraEnqueueResult {
    PYRA_ENQ_QUEUED,
    PYRA_ENQ_QUEUED_OVER_THRESHOLD,
    PYRA_ENQ_REFUSED,
};

inline bool PyraEnqueueTookEntry(PyraEnqueueResult r) { return r != PYRA_ENQ_REFUSED; }

class PyraEventQueueListBase {
public:
    explicit PyraEventQueueListBase(int maxCount);
    virtual ~PyraEventQueueListBase();
    PyraEventQueueListBase(const PyraEventQueueListBase&) = delete;
    PyraEventQueueListBase& operator=(const PyraEventQueueListBase&) = delete;

    virtual void closeAllSig() {}
    virtual bool GetFromQueueList(_EVNT_QUEUE_STRUCT** out, bool lock);
    virtual void signalWaitingThread(int value) {}
    virtual int waitMsgQueueSignal() { return 0; }
    virtual void setMsgWaitTimeout(int ms) {}

    // Copies entry (its bufP passes with it) unless the queue is full; a
    // refused entry, data included, stays with the caller.
    PyraEnqueueResult EnqueueAndSignal(const _EVNT_QUEUE_STRUCT& entry, bool lock);
    int GetEvntQueueCount();
    static void clearQAndDeleteQ(_EVNT_QUEUE_STRUCT* entry);
    int threshold() const { return m_threshold; }
    int maxCount() const { return m_iMaxCount; }

protected:
    // Takes one wake-up token after an entry was taken (nothing in the base).
    virtual void consumeToken() {}
    void drain();
    bool emptyLocked() const { return m_list.empty(); }
    PyraMutex& queueLock() { return m_lock; }

private:
    std::deque<_EVNT_QUEUE_STRUCT*> m_list;
    PyraMutex m_lock;
    int m_threshold;
    int m_iMaxCount;
};

class PyraEventQueueList_sub : public PyraEventQueueListBase {
public:
    explicit PyraEventQueueList_sub(int maxCount);
    ~PyraEventQueueList_sub() override;
    void closeAllSig() override;
    void signalWaitingThread(int value) override;
    // 1 at once while entries are queued; else the token read, or 0 after
    // waitMs without one.
    int waitMsgQueueSignal() override;
    void setMsgWaitTimeout(int ms) override;
    int waitMs() const { return m_waitMs; }

protected:
    void consumeToken() override;

private:
    int m_pipe[2];
    int m_waitMs = 1000;
};

// Producers: queues a fresh copy of data (size bytes and a NUL; none for
// null data or size <= 0) and frees it again when the queue refuses.
PyraEnqueueResult PyraEnqueueCopy(PyraEventQueueListBase& q, int evnt, const char* data, int size, int param);
