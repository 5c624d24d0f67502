#include "tests/support/TempRoot.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The directories of the TempDirs alive.
std::mutex g_tempDirsLock;
std::set<std::string>& TempDirsAlive()
{
    static std::set<std::string>* const alive = new std::set<std::string>;
    return *alive;
}

void MakeDirs(const std::string& path)
{
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
    }
    mkdir(path.c_str(), 0755);
}
}  // namespace

TempDir::TempDir(const std::string& tag)
{
    std::string tmpl = "/tmp/bridged-" + tag + "-XXXXXX";
    if (!mkdtemp(&tmpl[0]))
        return;
    m_path = tmpl;
    std::lock_guard<std::mutex> g(g_tempDirsLock);
    TempDirsAlive().insert(m_path);
}

TempDir::~TempDir()
{
    if (m_path.empty())
        return;
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
    std::lock_guard<std::mutex> g(g_tempDirsLock);
    TempDirsAlive().erase(m_path);
}

void RemoveTempDirsLeft()
{
    std::lock_guard<std::mutex> g(g_tempDirsLock);
    for (const std::string& path : TempDirsAlive()) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDirsAlive().clear();
}

TempRoot::TempRoot(const std::string& tag) : m_dir(tag)
{
    const char* old = std::getenv("BRIDGED_ROOT");
    if (old) {
        m_hadOldRoot = true;
        m_oldRoot = old;
    }
    m_path = m_dir.path().empty() ? "/tmp/bridged-root-fallback" : m_dir.path();
    setenv("BRIDGED_ROOT", m_path.c_str(), 1);
    MakeDirs(m_path + "/root");
    MakeDirs(m_path + "/tmp");
    MakeDirs(m_path + "/etc");
}

TempRoot::~TempRoot()
{
    if (m_dir.path().empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    if (m_hadOldRoot)
        setenv("BRIDGED_ROOT", m_oldRoot.c_str(), 1);
    else
        unsetenv("BRIDGED_ROOT");
}

void TempRoot::write(const std::string& absPath, const std::string& content)
{
    std::string full = m_path + absPath;
    MakeDirs(full.substr(0, full.rfind('/')));
    std::ofstream f(full, std::ios::binary | std::ios::trunc);
    f << content;
}

std::string TempRoot::read(const std::string& absPath) const
{
    std::ifstream f(m_path + absPath, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool TempRoot::exists(const std::string& absPath) const
{
    struct stat st;
    return stat((m_path + absPath).c_str(), &st) == 0;
}
