// Stand-ins for the application-core functions the serial port and the
// transports call. Weak: the application's own definitions win wherever a
// program links them, and a test that records calls defines its own.
#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include "app/AppServices.h"
#include "base/CommT418.h"
#include "base/MyString.h"

__attribute__((weak)) int ProcessDisplaySettingsFrame(CCommT418*, unsigned char*, int)
{
    return 0;
}

__attribute__((weak)) void ProjectOnComData(const unsigned char*, int) {}

__attribute__((weak)) void SerialReceiveStarted(CCommT418*) {}

__attribute__((weak)) void SerialReceivePass(CCommT418*) {}

__attribute__((weak)) int ResolveHostToIp(const char* host, CMyString& ip)
{
    if (host == nullptr)
        return -1;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) {
        ip = host;
        return -1;
    }
    char text[INET_ADDRSTRLEN] = "";
    for (addrinfo* a = res; a != nullptr; a = a->ai_next)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(res);
    ip = text;
    return 0;
}
