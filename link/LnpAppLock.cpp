#include "link/LnpAppLock.h"

#include <atomic>
#include <chrono>

namespace {
std::atomic<void (*)()> g_waitHook{nullptr};
}  // namespace

void LnpAppLock::SetWaitHook(void (*hook)()) { g_waitHook = hook; }

int LnpAppLock::Lock(int timeoutMs)
{
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lk(m_mutex);
    if (m_count > 0 && m_owner == me) {
        ++m_count;
        return 0;
    }
    if (timeoutMs < 0)
        timeoutMs = 0;
    if (m_count > 0) {
        if (void (*const hook)() = g_waitHook.load()) {
            lk.unlock();
            hook();
            lk.lock();
        }
    }
    if (!m_cond.wait_for(lk, std::chrono::milliseconds(timeoutMs), [this] { return m_count == 0; }))
        return 1;
    m_owner = me;
    m_count = 1;
    return 0;
}

int LnpAppLock::Unlock()
{
    std::lock_guard<std::mutex> lk(m_mutex);
    if (m_count == 0 || m_owner != std::this_thread::get_id())
        return 0;
    if (--m_count == 0) {
        m_owner = std::thread::id();
        m_cond.notify_one();
    }
    return 0;
}

bool LnpAppLock::HeldByMe()
{
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_count > 0 && m_owner == std::this_thread::get_id();
}
