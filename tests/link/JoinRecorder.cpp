// The join dispatch as the link tests play it: a recorder registered in the
// link stack's join handlers for every test of the program.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "JoinRecorder.h"
#include "link/LumanetHandlers.h"

namespace {
std::mutex g_joinsMu;
std::condition_variable g_cv;
std::vector<RecordedJoin> g_joins;
bool g_hold = false;

void Add(const RecordedJoin& j)
{
    std::unique_lock<std::mutex> lk(g_joinsMu);
    g_joins.push_back(j);
    g_cv.notify_all();
    g_cv.wait(lk, [] { return !g_hold; });
}

void RecordDigital(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc) { Add({'d', join, value, desc}); }
void RecordAnalog(uint32_t join, uint32_t value, ACTIVE_SOCKET_DESC* desc) { Add({'a', join, value, desc}); }
int RecordSerial(uint32_t join, const char*, uint32_t length, uint32_t, ACTIVE_SOCKET_DESC* desc)
{
    Add({'s', join, length, desc});
    return 0;
}

const LumanetJoinHandlers kRecorder = {RecordDigital, RecordAnalog, RecordSerial};

class JoinRecorderEnvironment : public ::testing::Environment {
public:
    void SetUp() override { RegisterJoinRecorder(); }
};

const auto* const kJoinRecorderEnvironment = ::testing::AddGlobalTestEnvironment(new JoinRecorderEnvironment);
}  // namespace

void RegisterJoinRecorder() { Lumanet_SetJoinHandlers(&kRecorder); }

std::vector<RecordedJoin> RecordedJoins()
{
    std::lock_guard<std::mutex> lk(g_joinsMu);
    return g_joins;
}

void ClearRecordedJoins()
{
    std::lock_guard<std::mutex> lk(g_joinsMu);
    g_joins.clear();
}

bool WaitForJoins(size_t n, int ms)
{
    std::unique_lock<std::mutex> lk(g_joinsMu);
    return g_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return g_joins.size() >= n; });
}

void HoldJoinHandlers(bool hold)
{
    {
        std::lock_guard<std::mutex> lk(g_joinsMu);
        g_hold = hold;
    }
    g_cv.notify_all();
}
