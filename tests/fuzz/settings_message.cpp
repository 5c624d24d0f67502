// Settings channel messages: every key the channel looks up, on any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/SettingsChannelMessage.h"

static const char* const kKeys[] = {"enable", "mode", "baud", "listenport", "serverport",
                                    "serverip", "ports", "ports1", "ports2", "ipid", "address",
                                    "url", "usname", "passw", "cloudurl", "status", ""};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Outputs of the look-up go to stdout; keep the run quiet.
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    SettingsMessage msg(reinterpret_cast<const char*>(data), size);
    for (const char* k : kKeys)
        SettingsToInt(msg.Text(k));
    return 0;
}
