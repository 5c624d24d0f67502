// Host name to numeric IPv4 text, for the TCP client and transport.
#include <netdb.h>
#include <sys/socket.h>

#include "app/AppServices.h"
#include "base/Log.h"
#include "base/MyString.h"

int ResolveHostToIp(const char* host, CMyString& ip)
{
    if (!host) {
        LnpLog("invalid params");
        return -1;
    }
    ip = host;
    struct addrinfo hints = {};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_INET;  // callers convert the text with inet_addr
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &list);
    if (rc != 0) {
        LnpLog("getaddrinfo: %s\n", gai_strerror(rc));
        return -1;
    }
    for (struct addrinfo* a = list; a; a = a->ai_next) {
        char text[1024];
        rc = getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
        if (rc == 0) {
            ip = text;
            LnpLog("ip: %s\n", text);
        } else {
            LnpLog("getnameinfo: %s\n", gai_strerror(rc));
        }
    }
    freeaddrinfo(list);
    return rc;
}
