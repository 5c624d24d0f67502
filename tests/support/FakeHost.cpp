#include "tests/support/FakeHost.h"
#include "tests/support/WaitUntil.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

FakeHost::FakeHost() { m_ctx = FakeTlsClientContext(); }

FakeHost::~FakeHost()
{
    m_conn.close();
    if (m_ctx)
        SSL_CTX_free(m_ctx);
}

bool FakeHost::connect(const std::string& addr, int port, bool tls, int ms, int sock)
{
    const int s = sock >= 0 ? sock : socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    if (::connect(s, (struct sockaddr*)&a, sizeof(a)) != 0) {
        ::close(s);
        return false;
    }
    return m_conn.attach(s, tls ? m_ctx : nullptr, false, ms);
}

bool FakeHost::sendConnect(unsigned ipid, unsigned mode, unsigned typeField)
{
    // Control-system address (unused here), IPID, mode, 00 1E, type.
    return send(LnpMessage(0x01, {0, 0, 0, 0, (unsigned char)(ipid >> 8), (unsigned char)ipid, (unsigned char)mode,
                                  0x00, 0x1E, (unsigned char)(typeField >> 8), (unsigned char)typeField}));
}

bool FakeHost::sendAuthenticate(const std::string& text)
{
    // Handle 00 00, then the text (laid out in place: GCC 12 misreads an
    // insert behind a two-byte start as an overrun).
    LnpBytes p(2 + text.size(), 0x00);
    std::copy(text.begin(), text.end(), p.begin() + 2);
    return send(LnpMessage(0x0B, p));
}

bool FakeHost::waitClosed(int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds((long long)ms * WaitScale());
    while (std::chrono::steady_clock::now() < end) {
        m_conn.recvMsg(20);
        if (m_conn.peerClosed())
            return true;
    }
    return false;
}

#include <fstream>
#include <sstream>
#include <thread>

static bool PortListens(int port)
{
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
        std::istringstream ss(line);
        std::string slot, local, remote, state;
        ss >> slot >> local >> remote >> state;
        const size_t colon = local.find(':');
        if (colon != std::string::npos && state == "0A" &&
            std::stoi(local.substr(colon + 1), nullptr, 16) == port)
            return true;
    }
    return false;
}

bool WaitForListening(int port, int ms, bool listening)
{
    for (long long waited = 0; waited <= (long long)ms * WaitScale(); waited += 20) {
        if (PortListens(port) == listening)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}
