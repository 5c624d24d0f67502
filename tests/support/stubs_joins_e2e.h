// What the weak stand-ins for the join layer's report decoders record: every
// frame handed to them, with the decoder's name, in order.
#pragma once
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct StubJoinReports {
    std::mutex lock;
    std::vector<std::pair<std::string, std::vector<unsigned char>>> frames;
};
extern StubJoinReports g_stubJoinReports;
