// A listening socket on an ephemeral loopback port, for the peers of the
// cloud tests (link nodes, silent HTTP servers).
#pragma once

class LoopbackListener {
public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int port() const { return m_port; }
    // The next connection within ms (the caller closes it), or -1.
    int accept(int ms);
    // Whether a connection is waiting now (it is taken and closed).
    bool pending();

private:
    int m_fd = -1;
    int m_port = 0;
};
