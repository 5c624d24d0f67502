// A peer that sends a message a byte at a time, each byte a pause after the
// one before, on a thread of its own: it keeps a reader that waits for each
// piece afresh busy for as long as the message lasts. It stops when the
// message is out, a send fails, or stop() is called (also at its end); once
// stop() has returned, nothing more is sent.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class Trickle {
public:
    using Send = std::function<bool(const std::vector<unsigned char>&)>;
    Trickle(Send send, std::vector<unsigned char> bytes, std::chrono::milliseconds pause)
        : m_send(std::move(send)), m_bytes(std::move(bytes)), m_pause(pause), m_thread([this] { Run(); })
    {
    }
    ~Trickle()
    {
        stop();
        m_thread.join();
    }
    Trickle(const Trickle&) = delete;
    Trickle& operator=(const Trickle&) = delete;

    void stop()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_stop = true;
        m_cv.notify_all();
    }
    // Bytes sent so far.
    size_t sent()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        return m_sent;
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lk(m_mu);
        for (unsigned char b : m_bytes) {
            // Sent under the lock: stop() waits for a send in progress.
            if (m_stop || !m_send({b}))
                return;
            ++m_sent;
            if (m_cv.wait_for(lk, m_pause, [this] { return m_stop; }))
                return;
        }
    }

    Send m_send;
    std::vector<unsigned char> m_bytes;
    std::chrono::milliseconds m_pause;
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_stop = false;
    size_t m_sent = 0;
    std::thread m_thread;
};

// Lets sends through to one connection of a peer while it lasts: once
// close() has returned (called where the peer learns that the connection
// ended, before it takes another), nothing more goes out through it; a send
// in progress finishes first.
class SendGate {
public:
    bool send(const std::function<bool()>& send)
    {
        std::lock_guard<std::mutex> lk(m_mu);
        return !m_closed && send();
    }
    void close()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_closed = true;
    }

private:
    std::mutex m_mu;
    bool m_closed = false;
};
