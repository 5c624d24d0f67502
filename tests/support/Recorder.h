// Records what one side of a test receives (on its own threads) and lets the
// test wait for it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/EndedMutex.h"
#include "tests/support/WaitUntil.h"

template <typename T>
class Recorder {
public:
    void add(const T& item)
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_items.push_back(item);
        }
        m_changed.notify_all();
    }
    // Waits until pred holds for the items so far (at most limit, times
    // WaitScale()).
    bool waitFor(const std::function<bool(const std::vector<T>&)>& pred,
                 std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, limit * WaitScale(), [&] { return pred(m_items); });
    }
    std::vector<T> items()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_items;
    }
    void clear()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_items.clear();
    }

private:
    EndedMutex m_lock;  // taken in callbacks, under the caller's locks
    std::condition_variable m_changed;
    std::vector<T> m_items;
};

// Whether one of texts holds part.
inline bool AnyHolds(const std::vector<std::string>& texts, const std::string& part)
{
    for (const std::string& t : texts)
        if (t.find(part) != std::string::npos)
            return true;
    return false;
}
