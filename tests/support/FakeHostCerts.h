// Certificates for TLS tests, made with the openssl command-line tool in a
// temporary directory, and the openssl command-line peers (s_server,
// s_client) run as child processes.
#pragma once
#include <string>
#include <sys/types.h>

#include "tests/support/TempRoot.h"

class TestCa {
public:
    // A fresh CA (RSA 2048, self-signed) in its own temporary directory.
    explicit TestCa(const std::string& name = "Test CA");
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    bool ok() const { return m_ok; }
    const std::string& dir() const { return m_dir; }
    std::string caCert() const { return m_dir + "/ca.pem"; }
    // Issues a certificate for the subject alternative name `san`
    // ("IP:127.1.0.1", "DNS:host"); returns the base path: <base>.pem holds
    // the certificate, <base>.key its key, <base>.both both (cert first).
    std::string issue(const std::string& name, const std::string& san);
    // Copies the CA certificate into dir as a hashed entry (<hash>.0), the
    // layout of a CA directory.
    bool installHashed(const std::string& dir) const;

private:
    TempDir m_tmp;  // removed with the CA
    std::string m_dir;
    bool m_ok = false;
};

// Runs a shell command quietly; true when it exited with 0.
bool RunQuiet(const std::string& cmd);

// A child process running a shell command (exec'd); killed on destruction.
class ChildPeer {
public:
    // Its output goes to a file (output()). Its standard input is a pipe
    // that stays open until destruction.
    explicit ChildPeer(const std::string& command);
    ~ChildPeer();
    ChildPeer(const ChildPeer&) = delete;
    ChildPeer& operator=(const ChildPeer&) = delete;

    bool started() const { return m_pid > 0; }
    // Writes to the child's standard input.
    void write(const std::string& text);
    // Everything the child wrote so far (stdout and stderr).
    std::string output() const;
    // Waits until output() contains text, at most ms.
    bool waitForOutput(const std::string& text, int ms) const;
    // Waits for the child to end on its own, at most ms; its exit status or -1.
    int wait(int ms);

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    std::string m_outFile;
};

// A child process running the openssl command line; killed on destruction.
class OpenSslPeer : public ChildPeer {
public:
    // `args` follow "openssl".
    explicit OpenSslPeer(const std::string& args) : ChildPeer("openssl " + args) {}
};

// Waits until something accepts TCP connections on addr:port, at most ms.
bool WaitForListener(const std::string& addr, int port, int ms);
