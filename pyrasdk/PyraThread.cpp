#include "pyrasdk/PyraThread.h"

#include "base/SockUtil.h"
#include "pyrasdk/PyraCommon.h"
#include "pyrasdk/PyraHost.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
thread_local int t_locksHeld = 0;
}  // namespace

int PyraLocksHeld() { return t_locksHeld; }

PyraMutex::PyraMutex() { pthread_mutex_init(&m_mutex, nullptr); }

PyraMutex::~PyraMutex()
{
    if (m_locked.load())
        unlock();
    pthread_mutex_destroy(&m_mutex);
}

void PyraNoteLockTaken() { ++t_locksHeld; }

void PyraNoteLockReleased()
{
    if (t_locksHeld > 0 && --t_locksHeld == 0)
        PyraFlushHeldHostLog();
}

void PyraBeforeJoin(const char* what)
{
#ifdef PYRASDK_CHECK_HOST_CALLS
    if (t_locksHeld > 0) {
        fprintf(stderr, "libPyraSdk: %s joined with %d lock(s) of the library held\n", what, t_locksHeld);
        fflush(stderr);
        abort();
    }
#else
    (void)what;
#endif
}

void PyraMutex::lock()
{
    pthread_mutex_lock(&m_mutex);
    m_locked.store(true);
    PyraNoteLockTaken();
}

void PyraMutex::unlock()
{
    m_locked.store(false);
    pthread_mutex_unlock(&m_mutex);
    PyraNoteLockReleased();
}

bool PyraMakePipe(int fds[2])
{
    fds[0] = fds[1] = -1;
    int made[2];
    if (pipe2(made, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    fds[0] = made[0];
    fds[1] = made[1];
    return true;
}

void PyraClosePipe(int fds[2])
{
    for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0)
            close(fds[i]);
        fds[i] = -1;
    }
}

bool PyraWriteToken(int fd, int value)
{
    if (fd < 0)
        return false;
    unsigned char b[4];
    memcpy(b, &value, sizeof b);  // host order on both ends of one pipe
    ssize_t n;
    do {
        n = write(fd, b, sizeof b);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof b);
}

bool PyraReadToken(int fd, int* value)
{
    if (fd < 0)
        return false;
    unsigned char b[4];
    ssize_t n;
    do {
        n = read(fd, b, sizeof b);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof b))
        return false;
    if (value != nullptr)
        memcpy(value, b, sizeof b);
    return true;
}

void* PyraThreadBaseClass::ThreadEntryFunc(void* object)
{
    static_cast<PyraThreadBaseClass*>(object)->ThreadEntry();
    return nullptr;
}

PyraThreadBaseClass_sub::PyraThreadBaseClass_sub()
{
    for (int i = 0; i < kMaxWaitObjects; ++i)
        m_readFd[i] = m_writeFd[i] = -1;
}

PyraThreadBaseClass_sub::~PyraThreadBaseClass_sub()
{
    for (int i = 0; i < kMaxWaitObjects; ++i)
        DestroyWaitObject(i);
}

int PyraThreadBaseClass_sub::CreateNewThread(const char* name, pthread_attr_t* attr)
{
    m_ThreadIsRunning.store(1);
    int rc = pthread_create(&m_threadHandle, attr, ThreadEntryFunc, this);
    if (rc != 0) {
        // No thread runs: the object must not look as if one did.
        m_ThreadIsRunning.store(0);
        PYRA_LOG(PYRA_LOG_ERROR, "CreateNewThread: %s failed: %d", name != nullptr ? name : "", rc);
        return rc;
    }
    m_threadCreated = true;
    return 0;
}

int PyraThreadBaseClass_sub::WaitForThreadToExit()
{
    if (!m_threadCreated)
        return 0;
    m_threadCreated = false;
    PyraBeforeJoin("a library thread");
    return pthread_join(m_threadHandle, nullptr);
}

int PyraThreadBaseClass_sub::CreateThreadWithUserFunction(const char* name, pthread_attr_t* attr,
                                                          void* (*fn)(void*))
{
    int id = m_userThreadCount;
    if (id >= kMaxUserThreads) {
        PYRA_LOG(PYRA_LOG_WARNING, "CreateThread: Can't create thread with ID %d, range is [0 - %d]\n", id,
                 kMaxUserThreads - 1);
        return -1;
    }
    int rc = pthread_create(&m_userThreads[id], attr, fn, this);
    if (rc != 0)
        return rc;
    m_userThreadCreated[id] = true;
    ++m_userThreadCount;
    return id;
}

void PyraThreadBaseClass_sub::ExitUserThread(int id)
{
    if (id < 0 || id >= kMaxUserThreads) {
        PYRA_LOG(PYRA_LOG_WARNING, "ExitThread: Can't exit thread with ID %d, range is [0 - %d]\n", id,
                 kMaxUserThreads - 1);
        return;
    }
    if (m_userThreadCreated[id]) {
        pthread_join(m_userThreads[id], nullptr);
        m_userThreadCreated[id] = false;
    }
}

int PyraThreadBaseClass_sub::CreateWaitObject()
{
    int id = m_waitObjCount;
    if (id >= kMaxWaitObjects) {
        PYRA_LOG(PYRA_LOG_WARNING, "CreateWaitObject: Can't create object with ID %d, range is [0 - %d]\n", id,
                 kMaxWaitObjects - 1);
        return -1;
    }
    int fds[2];
    if (!PyraMakePipe(fds)) {
        PYRA_LOG(PYRA_LOG_ERROR, "CreateWaitObject ERROR: failed to create msgQ_pipe_fd: index %d\n", id);
        return -1;
    }
    m_readFd[id] = fds[0];
    m_writeFd[id] = fds[1];
    ++m_waitObjCount;
    return id;
}

int PyraThreadBaseClass_sub::WaitOnObject(int id, int timeoutMs)
{
    if (id < 0 || id >= kMaxWaitObjects || m_readFd[id] < 0) {
        PYRA_LOG(PYRA_LOG_ERROR, "QuillonThread_sub::WaitOnObject ERROR: m_msgQ_pipe_readfd[%d] is not valid\n", id);
        return PYRA_WAIT_ERROR;
    }
    int r = WaitFdReadable(m_readFd[id], timeoutMs);
    PYRA_LOG(PYRA_LOG_VERBOSE, "QuillonThread_sub::WaitOnObject: poll returns %d", r);
    if (r < 0) {
        PYRA_LOG(PYRA_LOG_ERROR, "QuillonThread_sub::WaitOnObject ERROR: poll returns: %d.\n", r);
        return PYRA_WAIT_ERROR;
    }
    if (r == 0)
        return PYRA_WAIT_TIMEOUT;
    PyraReadToken(m_readFd[id], nullptr);
    return PYRA_WAIT_SIGNALLED;
}

int PyraThreadBaseClass_sub::SignalObject(int id)
{
    if (id < 0 || id >= kMaxWaitObjects)
        return -1;
    return PyraWriteToken(m_writeFd[id], 0) ? 0 : -1;
}

void PyraThreadBaseClass_sub::DestroyWaitObject(int id)
{
    if (id < 0 || id >= kMaxWaitObjects)
        return;
    int fds[2] = {m_readFd[id], m_writeFd[id]};
    PyraClosePipe(fds);
    m_readFd[id] = m_writeFd[id] = -1;
}
