// A fixture that brings up the device's three links on socket pairs, so the
// real link descriptors, link tests, transmit locks and sends run: the test
// reads what a host would receive from the peer end of each pair, and the
// frames bound for the display from the registered network-to-display
// callback.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/JoinsTestUtil.h"

struct ACTIVE_SOCKET_DESC;

class LinkFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Attaches a link for the host (0 control system, 1 server-side host,
    // 2 cloud host) in state established, with the given handle.
    ACTIVE_SOCKET_DESC* Up(int host, uint16_t handle, bool v2 = false);
    // Tears the link down the way the link stack does.
    void Down(int host);

    // Frames handed to the display since the last call.
    std::vector<Bytes> TakeFrames();
    // Whole link messages that reached the host's peer within quietMs of
    // silence (at most waitMs in all).
    std::vector<Bytes> ReadPeer(int host, int quietMs = 60, int waitMs = 2000);

    static int Record(const unsigned char* data, int length);

    int m_peer[3] = {-1, -1, -1};
    ACTIVE_SOCKET_DESC* m_desc[3] = {nullptr, nullptr, nullptr};
};

// Holds a link's transmit lock (the descriptor's lock hooks) on a thread of
// its own, from construction until Release() or the end of the holder.
class LinkLockHolder {
public:
    explicit LinkLockHolder(ACTIVE_SOCKET_DESC* d);
    ~LinkLockHolder();
    // Waits until the thread has the lock; false when it could not have it.
    bool Held();
    void Release();

private:
    ACTIVE_SOCKET_DESC* m_desc;
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_done = false, m_held = false, m_release = false;
    std::thread m_thread;
};
