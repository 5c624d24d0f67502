// Weak stand-ins for the join layer's decoders of the display's join reports;
// the join library's own definitions win wherever a program links it.
#include "tests/support/stubs_joins_e2e.h"

__attribute__((weak)) StubJoinReports g_stubJoinReports;

namespace {
void Record(const char* name, const unsigned char* d, int n)
{
    std::lock_guard<std::mutex> g(g_stubJoinReports.lock);
    g_stubJoinReports.frames.emplace_back(name, std::vector<unsigned char>(d, d + (n > 0 ? n : 0)));
}
}  // namespace

__attribute__((weak)) void LumaroDigitalCmdToNet(const unsigned char* d, int n) { Record("digital", d, n); }
__attribute__((weak)) void LumaroAnalogCmdToNet(const unsigned char* d, int n) { Record("analog", d, n); }
__attribute__((weak)) void LumaroSerialCmdToNet(const unsigned char* d, int n) { Record("serial", d, n); }
