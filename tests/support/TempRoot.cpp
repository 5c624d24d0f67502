#include "tests/support/TempRoot.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {
void MakeDirs(const std::string& path)
{
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
    }
    mkdir(path.c_str(), 0755);
}
}  // namespace

TempRoot::TempRoot(const std::string& tag)
{
    const char* old = std::getenv("BRIDGED_ROOT");
    if (old) {
        m_hadOldRoot = true;
        m_oldRoot = old;
    }
    std::string tmpl = "/tmp/bridged-" + tag + "-XXXXXX";
    char* d = mkdtemp(&tmpl[0]);
    m_path = d ? d : "/tmp/bridged-root-fallback";
    setenv("BRIDGED_ROOT", m_path.c_str(), 1);
    MakeDirs(m_path + "/root");
    MakeDirs(m_path + "/tmp");
    MakeDirs(m_path + "/etc");
}

TempRoot::~TempRoot()
{
    std::string cmd = "rm -rf '" + m_path + "'";
    if (system(cmd.c_str()) != 0) {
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
