// A rig for the end-to-end link tests: a private network, a device root,
// short waits, a recorder on the display side and the link threads started
// and stopped with the test.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "AppIdentityStub.h"
#include "JoinRecorder.h"
#include "LinkTestUtil.h"
#include "link/SdkSettings.h"
#include "link/SdkStart.h"
#include "tests/support/TempRoot.h"
#include "tests/support/WaitUntil.h"

// What reached the display side: frames (length > 0) and events (-1, -3).
class DisplaySide {
public:
    static DisplaySide& Get()
    {
        static DisplaySide d;
        return d;
    }
    static int Callback(const unsigned char* data, int len)
    {
        DisplaySide& d = Get();
        {
            std::lock_guard<std::mutex> lk(d.m_mu);
            if (len > 0 && data)
                d.m_frames.emplace_back(data, data + len);
            else
                d.m_events.push_back(len);
        }
        d.m_cv.notify_all();
        return 0;
    }
    // Forgets what came, for the next test of the program (a link thread
    // reports its link down when it ends with the test before).
    void clear()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_events.clear();
        m_frames.clear();
    }
    std::vector<int> events()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        return m_events;
    }
    std::vector<Bytes> frames()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        return m_frames;
    }
    bool waitEvents(size_t n, int ms)
    {
        std::unique_lock<std::mutex> lk(m_mu);
        return m_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return m_events.size() >= n; });
    }
    // Forgets what reached the display (a new test starts).
    void reset()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_events.clear();
        m_frames.clear();
    }
    bool waitFrames(size_t n, int ms)
    {
        std::unique_lock<std::mutex> lk(m_mu);
        return m_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return m_frames.size() >= n; });
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<int> m_events;
    std::vector<Bytes> m_frames;
};

// Short waits so that silence, heartbeats and retries take a moment.
inline void UseShortLinkTimings()
{
    LnpTimings& t = g_lnpTimings;
    t.readWaitMs = 50;
    t.clientPlainPassMs = 10;
    t.clientTlsPassMs = 50;
    t.clientRetryMs = 50;
    t.clientBadAddressMs = 50;
    t.connectFailWaitMs = 100;
    t.droppedLinkWaitMs = 100;
    t.connectTimeoutMs = 1000;
    t.handshakeTimeoutMs = 2000;
    t.serverPassMs = 10;
    t.serverIdleMs = 30;
    t.serverFarewellWaitMs = 300;
    t.serverAuthTimeoutMs = 10000;  // tests of the limit make it short
    t.acceptWaitMs = 100;
    t.acceptPauseMs = 50;
    t.serverRetryMs = 50;
}

// Runs a link thread body until the test ends.
class LinkThread {
public:
    explicit LinkThread(void (*body)()) : m_thread(body) {}
    ~LinkThread()
    {
        g_bExit = 1;
        m_thread.join();
        g_bExit = 0;  // the next test of this process starts its links again
    }

private:
    std::thread m_thread;
};
