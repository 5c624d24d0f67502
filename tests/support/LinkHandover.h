// For tests of a link whose descriptor passes from one connection to the
// next while the old connection's thread is still on its way out: a gate
// that holds a link thread in its report to the display (or right before its
// read), and the number the next connection's socket gets.
#pragma once
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include "link/LnpDesc.h"
#include "link/LnpRecv.h"
#include "tests/support/WaitUntil.h"

// Holds the first report of one kind (the link-online event, -1) that
// reaches the display callback, on the link thread that makes it, until
// released; every other report passes. The display callback calls Pass.
// (The read gates below pass the host type as the kind.)
class ReportGate {
public:
    static ReportGate& Get()
    {
        static ReportGate* g = new ReportGate;  // link threads may report while the program ends
        return *g;
    }
    void arm(int event)
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_event = event;
        m_armed = true;
        m_held = false;
        m_open = false;
    }
    // Waits (ms times WaitScale()) until a thread is held in the report.
    bool waitHeld(int ms)
    {
        std::unique_lock<std::mutex> lk(m_mu);
        return m_cv.wait_for(lk, std::chrono::milliseconds((long long)ms * WaitScale()), [&] { return m_held; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_open = true;
        m_armed = false;
        m_cv.notify_all();
    }
    void Pass(int length)
    {
        std::unique_lock<std::mutex> lk(m_mu);
        if (!m_armed || m_held || length != m_event)
            return;
        m_held = true;
        m_cv.notify_all();
        m_cv.wait(lk, [&] { return m_open; });
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    int m_event = 0;
    bool m_armed = false, m_held = false, m_open = false;
};

// Two gates right before a link thread's read (HoldBeforeRead, installed
// with LnpSetBeforeReadHook): each, armed with a host type, holds the first
// thread of that host's link to reach it; a thread passes a gate that holds
// another. So the old link's thread can be held in gate 0 while the next
// link's thread is held in gate 1.
inline ReportGate& ReadGate(int i)
{
    static ReportGate* g = new ReportGate[2];  // link threads may read while the program ends
    return g[i];
}

inline void HoldBeforeRead(ACTIVE_SOCKET_DESC* desc)
{
    const int hostType = Lumaro_SocketOwnerType(desc);
    ReadGate(0).Pass(hostType);
    ReadGate(1).Pass(hostType);
}

// The read gates, installed while the object lives; at its end both are
// opened and the hook removed.
struct ReadGatesInstalled {
    ReadGatesInstalled() { LnpSetBeforeReadHook(HoldBeforeRead); }
    ~ReadGatesInstalled()
    {
        ReadGate(0).release();
        ReadGate(1).release();
        LnpSetBeforeReadHook(nullptr);
    }
    ReadGatesInstalled(const ReadGatesInstalled&) = delete;
    ReadGatesInstalled& operator=(const ReadGatesInstalled&) = delete;
};

// Waits (ms times WaitScale()) until the process's descriptor fd has bytes
// to read: what a peer sent has reached the device's socket.
inline bool WaitReadable(int fd, int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms * WaitScale()) == 1 && (p.revents & POLLIN);
}

// The two cases of the next connection's socket number: the old
// connection's, or another.
struct NextNumberCase {
    const char* what;
    bool sameNumber;
};
inline constexpr NextNumberCase kNextNumberCases[] = {{"same number", true}, {"another number", false}};

// Makes the process's next new descriptor (the lowest free number) get
// `target` (sameNumber) or another number: every free number below target,
// and target itself when it must not be taken, is held open on /dev/null
// until the object ends. ok() is false when target was not free (nothing is
// held then). Nothing else of the process may open a descriptor meanwhile.
class NextDescriptorNumber {
public:
    NextDescriptorNumber(int target, bool sameNumber) : m_target(target)
    {
        for (;;) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0 || fd > target) {
                if (fd >= 0)
                    close(fd);
                release();
                return;
            }
            if (fd == target && sameNumber) {
                close(fd);
                break;
            }
            m_held.push_back(fd);
            if (fd == target)
                break;
        }
        m_ok = true;
    }
    ~NextDescriptorNumber() { release(); }
    bool ok() const { return m_ok; }
    // Whether the number target, held here, is still open (nobody closed it).
    bool targetStillOpen() const { return fcntl(m_target, F_GETFD) != -1; }
    void release()
    {
        for (int fd : m_held)
            close(fd);
        m_held.clear();
    }

private:
    int m_target;
    bool m_ok = false;
    std::vector<int> m_held;
};
