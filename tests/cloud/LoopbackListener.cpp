#include "cloud/LoopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

LoopbackListener::LoopbackListener()
{
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(a);
    if (bind(m_fd, (sockaddr*)&a, sizeof(a)) == 0 && listen(m_fd, 4) == 0 &&
        getsockname(m_fd, (sockaddr*)&a, &n) == 0)
        m_port = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() { close(m_fd); }

int LoopbackListener::accept(int ms)
{
    pollfd p = {m_fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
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
