#include "tests/support/LoopbackListener.h"
#include "tests/support/WaitUntil.h"

#include "tests/support/NetNs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

LoopbackListener::LoopbackListener(int backlog) : m_fd(ListenLoopback(0, backlog))
{
    sockaddr_in a = {};
    socklen_t n = sizeof(a);
    if (m_fd >= 0 && getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        m_port = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener()
{
    if (m_fd >= 0)
        close(m_fd);
}

std::string LoopbackListener::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

int LoopbackListener::accept(int ms)
{
    pollfd p = {m_fd, POLLIN, 0};
    if (poll(&p, 1, ms * WaitScale()) != 1)
        return -1;
    return accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

bool LoopbackListener::pending()
{
    const int fd = accept(0);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}
