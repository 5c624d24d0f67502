// A listening socket on an ephemeral loopback port, for test peers that
// stand in for a server (link nodes, silent HTTP servers, a plain HTTP
// target that must see no connection).
#pragma once
#include <string>

class LoopbackListener {
public:
    explicit LoopbackListener(int backlog = 5);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // The port, or 0 when the socket could not be made.
    int port() const { return m_port; }
    int fd() const { return m_fd; }
    // "http://127.0.0.1:<port>" followed by path.
    std::string url(const std::string& path) const;
    // The next connection within ms (the caller closes it), or -1.
    int accept(int ms);
    // Whether a connection is waiting now (it is taken and closed).
    bool pending();

private:
    int m_fd = -1;
    int m_port = 0;
};
