// Worker-thread framework: CMgr runs workers on detached threads, CDataSvrMgr
// drives one work item, CThreadSocket serves one socket with an idle watchdog.
#pragma once
#include <atomic>
#include <pthread.h>

#include "base/MyObject.h"
#include "base/MyString.h"

class CEventItem0 : public CMyObject {
public:
    CMyString m_str1, m_str2, m_str3, m_str4, m_str5, m_str6;
};

class CEventItem : public CEventItem0 {
public:
    unsigned int m_nWord1;  // not set by the constructor
    unsigned int m_nWord2;
    CMyString m_str7;
    int m_nValue = 0;
    CMyString m_str8, m_str9;
};

class CMgr;

class CMgrThreadParam : public CMyObject {
public:
    CMgrThreadParam(CMgr* mgr, int index) : m_pMgr(mgr), m_nIndex(index) {}
    CMgr* m_pMgr;
    int m_nIndex;
};

class CMgr : public CMyObject {
public:
    CMgr() {}
    ~CMgr() override;
    virtual int GetThreadCount(int index, long a, long b) { return 0; }
    virtual void Start(int index = -1, long a = 0, long b = 0);
    virtual void RequestStop(int index = -1, long a = 0, long b = 0);
    virtual void Stop(int index = -1, long a = 0, long b = 0);
    virtual int DoWork(int index) { return 0; }
    int IsRunning(int index) const;

protected:
    // Stops every worker; a derived class calls it from its own destructor,
    // while its overrides still exist.
    void StopAll();

private:
    friend void* MgrWorkerThread(void*);
    CMgr(const CMgr&) = delete;
    CMgr& operator=(const CMgr&) = delete;
    std::atomic<int>* m_pStop = nullptr;
    std::atomic<int>* m_pRunning = nullptr;
    pthread_t* m_pThreads = nullptr;
    int m_nCount = 0;
};

void* MgrWorkerThread(void* param);

// The work item of a CDataSvrMgr.
class CDataSvrItem : public CMyObject {
public:
    virtual int InitItem() { return 1; }
    virtual int DoStep() = 0;
    virtual void OnStart() {}
    virtual void OnRequestStop() {}
    virtual void OnStop() {}
};

class CDataSvrMgr : public CMgr {
public:
    explicit CDataSvrMgr(CDataSvrItem* item) : m_pItem(item) {}
    ~CDataSvrMgr() override;  // stops the worker; does not delete the item
    int GetThreadCount(int index, long a, long b) override { return 1; }
    void Start(int index = -1, long a = 0, long b = 0) override;
    void RequestStop(int index = -1, long a = 0, long b = 0) override;
    void Stop(int index = -1, long a = 0, long b = 0) override;
    int DoWork(int index) override;
    int InitItems();

private:
    CDataSvrItem* m_pItem;
};

// The handler of a CThreadSocket: Serve does one step on the socket and
// returns 0 to stop.
class CSocketHandler : public CMyObject {
public:
    virtual int Serve(int sock) = 0;
};

// Serves one socket on its own worker thread, with a watchdog that ends the
// service after about 1000 s without a completed step. Created with new; it
// deletes itself (closing the socket, deleting the handler) once both of its
// threads have ended; never delete it yourself.
class CThreadSocket : public CMyObject {
public:
    CThreadSocket(int sock, CSocketHandler* handler);
    // Asks both threads to end (the object then deletes itself).
    void RequestStop() { m_bStop = 1; }

protected:
    ~CThreadSocket() override;

private:
    CThreadSocket(const CThreadSocket&) = delete;
    CThreadSocket& operator=(const CThreadSocket&) = delete;
    static void* WorkerThread(void* self);
    static void* WatchdogThread(void* self);
    void ThreadEnded();

    std::atomic<int> m_nIdleSeconds{0};
    int m_nSocket;
    std::atomic<int> m_bWatchdogRunning{0};
    pthread_t m_watchdog{};
    std::atomic<int> m_bWorkerRunning{0};
    pthread_t m_worker{};
    CSocketHandler* m_pHandler;
    std::atomic<int> m_bStop{0};
    std::atomic<int> m_nLiveThreads{0};
};
