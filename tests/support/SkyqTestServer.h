// A local HTTP server for the SKYQ client's POSTs: it records every request
// (target, headers, body) and answers each from a script of replies (status,
// content type, body, extra header lines); past the script it answers 500.
#pragma once
#include "support/LoopbackListener.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct SkyqTestReply {
    int status = 200;
    std::string contentType = "application/bson";
    std::vector<uint8_t> body;
    std::string extraHeaders;  // whole lines, each ending "\r\n"
};

struct SkyqTestRequest {
    std::string target;
    std::string headers;
    std::vector<uint8_t> body;
};

class SkyqTestServer {
public:
    SkyqTestServer();
    ~SkyqTestServer();
    int Port() const { return m_listener.port(); }
    std::string Url() const { return m_listener.url("/skyq"); }
    void Script(const SkyqTestReply& r);
    // Waits (real time, up to 60 s) until n requests were recorded: a
    // device's first registration comes 8 s after its start, and a loaded
    // machine stretches both that and its start-up.
    bool WaitForRequests(size_t n);
    std::vector<SkyqTestRequest> Requests();
    // Connections accepted, HTTP or not.
    int Accepted();

private:
    void Serve();
    void Handle(int fd);
    LoopbackListener m_listener{16};
    int m_wake[2] = {-1, -1};
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<SkyqTestReply> m_script;
    std::vector<SkyqTestRequest> m_requests;
    int m_accepted = 0;
    std::thread m_thread;
};
