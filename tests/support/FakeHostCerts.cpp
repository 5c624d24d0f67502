#include "tests/support/FakeHostCerts.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/support/TestDirs.h"
#include "tests/support/WaitUntil.h"

bool RunQuiet(const std::string& cmd)
{
    const std::string full = "(" + cmd + ") >/dev/null 2>&1";
    return system(full.c_str()) == 0;
}

namespace {

// RSA 2048 keys made once per build (tests/CMakeLists.txt: test_keys), so
// that a test does not spend a third of a second of CPU on each key it
// needs. Each key goes to one certificate of the process only; when the
// pool is used up (a whole program run in one process) or missing, keys
// are made on the spot as before.
constexpr int kPooledKeys = 16;
std::atomic<int> g_nextPooledKey{0};

std::string NextPooledKey()
{
    const int n = g_nextPooledKey.fetch_add(1);
    if (n >= kPooledKeys)
        return {};
    char name[32];
    snprintf(name, sizeof name, "/tests/keys/key%02d.pem", n);
    const std::string path = TestBinaryDir() + name;
    return access(path.c_str(), R_OK) == 0 ? path : std::string();
}

// The openssl req arguments that give the request (or self-signed
// certificate) its key: the next pooled key, copied to `keyOut`, or a new
// one written there.
std::string KeyArgs(const std::string& keyOut)
{
    const std::string pooled = NextPooledKey();
    if (!pooled.empty() && RunQuiet("cp '" + pooled + "' '" + keyOut + "'"))
        return "-new -key '" + keyOut + "'";
    return "-newkey rsa:2048 -nodes -keyout '" + keyOut + "'";
}

}  // namespace

TestCa::TestCa(const std::string& name) : m_tmp("ca")
{
    if (m_tmp.path().empty())
        return;
    m_dir = m_tmp.path();
    m_ok = RunQuiet("cd '" + m_dir + "' && openssl req -x509 " + KeyArgs(m_dir + "/ca.key") +
                    " -days 2 -out ca.pem -subj '/CN=" + name + "'");
}

std::string TestCa::issue(const std::string& name, const std::string& san)
{
    const std::string b = m_dir + "/" + name;
    std::ofstream(b + ".ext") << "subjectAltName=" << san << "\n";
    const bool ok =
        RunQuiet("openssl req " + KeyArgs(b + ".key") + " -out '" + b + ".csr' -subj '/CN=" + name + "'") &&
        RunQuiet("openssl x509 -req -in '" + b + ".csr' -CA '" + caCert() + "' -CAkey '" + m_dir +
                 "/ca.key' -CAcreateserial -days 2 -out '" + b + ".pem' -extfile '" + b + ".ext'") &&
        RunQuiet("cat '" + b + ".pem' '" + b + ".key' > '" + b + ".both'");
    return ok ? b : std::string();
}

bool TestCa::installHashed(const std::string& dir) const
{
    return RunQuiet("mkdir -p '" + dir + "' && cp '" + caCert() + "' '" + dir + "/'$(openssl x509 -hash -noout -in '" +
                    caCert() + "').0");
}

ChildPeer::ChildPeer(const std::string& command)
{
    // Standard input stays open (s_server and s_client end at its end).
    // The descriptors are close-on-exec: no later child holds them.
    char tmpl[] = "/tmp/bridged-osslout-XXXXXX";
    const int out = mkostemp(tmpl, O_CLOEXEC);
    if (out < 0)
        return;
    m_outFile = tmpl;
    int in[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(out);
        return;
    }
    // Spawned, not forked: the child of a threaded test process runs none
    // of the test's code (nor a sanitizer's) between its start and exec.
    const std::string line = "exec " + command;
    char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(line.c_str()),
                          nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, out, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv, environ) == 0)
        m_pid = pid;
    posix_spawn_file_actions_destroy(&fa);
    close(out);
    close(in[0]);
    if (m_pid > 0)
        m_stdin = in[1];
    else
        close(in[1]);
}

ChildPeer::~ChildPeer()
{
    if (m_stdin >= 0)
        close(m_stdin);
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (!m_outFile.empty())
        unlink(m_outFile.c_str());
}

void ChildPeer::write(const std::string& text)
{
    if (m_stdin >= 0 && ::write(m_stdin, text.data(), text.size()) < 0) {
    }
}

std::string ChildPeer::output() const
{
    std::ifstream f(m_outFile, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool ChildPeer::waitForOutput(const std::string& text, int ms) const
{
    for (int waited = 0; waited <= ms; waited += 20) {
        if (output().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int ChildPeer::wait(int ms)
{
    for (int waited = 0; m_pid > 0 && waited <= ms; waited += 20) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

bool WaitForListener(const std::string& addr, int port, int ms)
{
    const long long bound = static_cast<long long>(ms) * WaitScale();
    for (long long waited = 0; waited <= bound; waited += 50) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
        const bool ok = connect(s, (struct sockaddr*)&a, sizeof(a)) == 0;
        close(s);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}
