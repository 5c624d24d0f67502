// Installs the library logger at a level and records every piece the host's
// log callback receives.
#pragma once
#include "pyrasdk/PyraCommon.h"
#include "pyrasdk/PyraHost.h"
#include "tests/support/EndedMutex.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class LogCapture {
public:
    explicit LogCapture(int level = PYRA_LOG_EXTRA_VERBOSE)
    {
        Instance() = this;
        m_logger.set_PyraLogLevel(level);
        PyraHostCallbacks cb;
        cb.log = &LogCapture::Sink;
        PyraSetHostCallbacks(cb);
        PyraSetLogger(&m_logger);
    }
    ~LogCapture()
    {
        PyraSetLogger(nullptr);
        PyraSetHostCallbacks(PyraHostCallbacks());
        Instance() = nullptr;
    }
    std::vector<std::string> Pieces()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_pieces;
    }
    bool Contains(const std::string& text)
    {
        for (const std::string& p : Pieces())
            if (p.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Waits (at most 30 s) until a piece contains every one of texts.
    bool WaitFor(const std::vector<std::string>& texts)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::seconds(30), [&] {
            for (const std::string& p : m_pieces) {
                bool all = true;
                for (const std::string& t : texts)
                    all = all && p.find(t) != std::string::npos;
                if (all)
                    return true;
            }
            return false;
        });
    }
    void Clear()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_pieces.clear();
    }
    PyraSdk_sub& Logger() { return m_logger; }

private:
    static LogCapture*& Instance()
    {
        static LogCapture* current = nullptr;
        return current;
    }
    static int Sink(int level, const char* text, int len)
    {
        LogCapture* self = Instance();
        {
            std::lock_guard<std::mutex> hold(self->m_lock);
            self->m_pieces.emplace_back(text, static_cast<size_t>(len));
        }
        self->m_changed.notify_all();
        return 0;
    }
    EndedMutex m_lock;  // taken in the log callback, under the logger's lock
    std::condition_variable m_changed;
    std::vector<std::string> m_pieces;
    PyraSdk_sub m_logger;
};
