// The join dispatch as the link tests see it: every join the Lumanet parser
// hands on, recorded.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct ACTIVE_SOCKET_DESC;

struct RecordedJoin {
    char kind;  // 'd' digital, 'a' analog, 's' serial
    uint32_t join, value;
    ACTIVE_SOCKET_DESC* desc;
    bool operator==(const RecordedJoin& o) const
    {
        return kind == o.kind && join == o.join && value == o.value && desc == o.desc;
    }
};

// Registers the recorder in the link stack's join handlers; done for every
// test of the program before it runs.
void RegisterJoinRecorder();
std::vector<RecordedJoin> RecordedJoins();
void ClearRecordedJoins();
// Waits until at least n joins were recorded, at most ms.
bool WaitForJoins(size_t n, int ms);
// While held, the thread that hands on a join stays in the join handler
// (after the join was recorded) until released, so a test knows where that
// thread is.
void HoldJoinHandlers(bool hold);
