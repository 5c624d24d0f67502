#include "tests/support/SkyqTestServer.h"
#include "tests/support/WaitUntil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

SkyqTestServer::SkyqTestServer()
{
    if (pipe(m_wake) != 0)
        m_wake[0] = m_wake[1] = -1;
    m_thread = std::thread([this] { Serve(); });
}

SkyqTestServer::~SkyqTestServer()
{
    if (write(m_wake[1], "x", 1) < 0) {
    }
    m_thread.join();
    close(m_wake[0]);
    close(m_wake[1]);
}

void SkyqTestServer::Script(const SkyqTestReply& r)
{
    std::lock_guard<std::mutex> lk(m_lock);
    m_script.push_back(r);
}

bool SkyqTestServer::WaitForRequests(size_t n)
{
    std::unique_lock<std::mutex> lk(m_lock);
    return m_cv.wait_for(lk, std::chrono::seconds(60) * WaitScale(), [&] { return m_requests.size() >= n; });
}

std::vector<SkyqTestRequest> SkyqTestServer::Requests()
{
    std::lock_guard<std::mutex> lk(m_lock);
    return m_requests;
}

int SkyqTestServer::Accepted()
{
    std::lock_guard<std::mutex> lk(m_lock);
    return m_accepted;
}

void SkyqTestServer::Serve()
{
    for (;;) {
        pollfd p[2] = {{m_listener.fd(), POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 || p[1].revents)
            return;
        const int fd = accept(m_listener.fd(), nullptr, nullptr);
        if (fd >= 0) {
            {
                std::lock_guard<std::mutex> lk(m_lock);
                ++m_accepted;
            }
            Handle(fd);
            close(fd);
        }
    }
}

namespace {
// Reads until the headers and Content-Length bytes of body are in.
bool ReadRequest(int fd, SkyqTestRequest* req)
{
    std::string data;
    char buf[4096];
    size_t need = std::string::npos, headEnd = std::string::npos;
    while (need == std::string::npos || data.size() < need) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0)
            return false;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        data.append(buf, (size_t)n);
        if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
            const size_t cl = data.find("Content-Length: ");
            need = headEnd + 4 + (cl < headEnd ? std::stoul(data.substr(cl + 16)) : 0);
        }
    }
    const size_t sp = data.find(' ');
    req->target = data.substr(sp + 1, data.find(' ', sp + 1) - sp - 1);
    req->headers = data.substr(0, headEnd);
    req->body.assign(data.begin() + (long)headEnd + 4, data.end());
    return true;
}
}  // namespace

void SkyqTestServer::Handle(int fd)
{
    SkyqTestRequest req;
    if (!ReadRequest(fd, &req))
        return;
    SkyqTestReply r;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        if (m_script.empty())
            r.status = 500;
        else {
            r = m_script.front();
            m_script.pop_front();
        }
    }
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: " + r.contentType +
                       "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n" +
                       r.extraHeaders + "\r\n";
    std::string out = head + std::string(r.body.begin(), r.body.end());
    size_t off = 0;
    while (off < out.size()) {
        const ssize_t n = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        off += (size_t)n;
    }
    {
        std::lock_guard<std::mutex> lk(m_lock);
        m_requests.push_back(req);
    }
    m_cv.notify_all();
}
