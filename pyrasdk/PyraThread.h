// Thread objects, wait objects and the library's lock type.
#pragma once
#include <pthread.h>

#include <atomic>

// One non-recursive POSIX mutex with a locked flag. While a thread holds one
// or more of them, the host's log callback is not called on that thread: its
// lines wait until the thread lets go of the last one (PyraHost.h), so a
// callback that calls the library never waits for a lock its caller holds.
class PyraMutex {
public:
    PyraMutex();
    ~PyraMutex();
    PyraMutex(const PyraMutex&) = delete;
    PyraMutex& operator=(const PyraMutex&) = delete;
    void lock();
    void unlock();
    bool isLocked() const { return m_locked.load(); }

private:
    pthread_mutex_t m_mutex;
    std::atomic<bool> m_locked{false};
};

// How many locks of the library this thread holds: every PyraMutex, and
// the few plain mutexes noted with PyraNoteLockTaken (those a condition
// variable waits on, as the one that lets Init and DeInit take turns).
int PyraLocksHeld();
// Counts a plain mutex this thread took or let go of as PyraMutex::lock and
// unlock count theirs (letting go of the last one hands over what the
// thread kept for the host meanwhile).
void PyraNoteLockTaken();
void PyraNoteLockReleased();
// Called before a join of a thread (a library thread, a hub channel's): the
// joined thread's host callbacks may call the library, so the joiner holds
// no lock of it. Built with PYRASDK_CHECK_HOST_CALLS (the test builds), a
// join under one ends the process with a line naming it.
void PyraBeforeJoin(const char* what);

// Holds a PyraMutex for one scope.
class PyraLock {
public:
    explicit PyraLock(PyraMutex& m) : m_mutex(m) { m_mutex.lock(); }
    ~PyraLock() { m_mutex.unlock(); }
    PyraLock(const PyraLock&) = delete;
    PyraLock& operator=(const PyraLock&) = delete;

private:
    PyraMutex& m_mutex;
};

// Results of WaitOnObject: signalled and timed out are told apart from errors.
enum PyraWaitResult {
    PYRA_WAIT_ERROR = -1,
    PYRA_WAIT_TIMEOUT = 0,
    PYRA_WAIT_SIGNALLED = 1,
};

class PyraThreadBaseClass {
public:
    static constexpr int kMaxUserThreads = 16;
    static constexpr int kMaxWaitObjects = 10;

    virtual ~PyraThreadBaseClass() = default;
    virtual int CreateNewThread(const char* name, pthread_attr_t* attr) = 0;
    virtual int WaitForThreadToExit() = 0;
    virtual int CreateThreadWithUserFunction(const char* name, pthread_attr_t* attr, void* (*fn)(void*)) = 0;
    virtual void ExitUserThread(int id) = 0;
    virtual int CreateWaitObject() = 0;
    virtual int WaitOnObject(int id, int timeoutMs) = 0;
    virtual int SignalObject(int id) = 0;
    virtual void DestroyWaitObject(int id) = 0;
    virtual void exitThread() { m_threadExit.store(true); }
    virtual void DumpClassPara(int level) = 0;
    virtual void ThreadEntry() = 0;

    void setDebugLevel(int level) { m_debugLevel.store(level); }
    int getDebugLevel() const { return m_debugLevel.load(); }
    bool isThreadRunning() const { return m_ThreadIsRunning.load() != 0; }
    int loopCount() const { return m_threadObjLoopCnt.load(); }
    static void* ThreadEntryFunc(void* object);

protected:
    // Called by ThreadEntry as it returns.
    void markThreadEnded() { m_ThreadIsRunning.store(0); }
    bool exitRequested() const { return m_threadExit.load(); }
    void countLoop() { m_threadObjLoopCnt.fetch_add(1); }

    std::atomic<bool> m_threadExit{false};
    std::atomic<int> m_ThreadIsRunning{0};
    std::atomic<int> m_threadObjLoopCnt{0};
    int m_userThreadCount = 0;
    pthread_t m_userThreads[kMaxUserThreads] = {};
    bool m_userThreadCreated[kMaxUserThreads] = {};
    int m_waitObjCount = 0;
    std::atomic<int> m_debugLevel{5};
    pthread_t m_threadHandle{};
    bool m_threadCreated = false;
};

class PyraThreadBaseClass_sub : public PyraThreadBaseClass {
public:
    PyraThreadBaseClass_sub();
    ~PyraThreadBaseClass_sub() override;
    // The pthread_create result; on failure the object is not running.
    int CreateNewThread(const char* name, pthread_attr_t* attr) override;
    // Joins the main thread; 0 also when none was started.
    int WaitForThreadToExit() override;
    int CreateThreadWithUserFunction(const char* name, pthread_attr_t* attr, void* (*fn)(void*)) override;
    void ExitUserThread(int id) override;
    int CreateWaitObject() override;
    // PYRA_WAIT_SIGNALLED, PYRA_WAIT_TIMEOUT or PYRA_WAIT_ERROR.
    int WaitOnObject(int id, int timeoutMs) override;
    int SignalObject(int id) override;
    void DestroyWaitObject(int id) override;

private:
    int m_readFd[kMaxWaitObjects];
    int m_writeFd[kMaxWaitObjects];
};

// A non-blocking pipe: fds[0] read end, fds[1] write end; false when it
// could not be made (both stay -1).
bool PyraMakePipe(int fds[2]);
void PyraClosePipe(int fds[2]);
// Writes / reads one 4-byte token; false when none moved.
bool PyraWriteToken(int fd, int value);
bool PyraReadToken(int fd, int* value);
