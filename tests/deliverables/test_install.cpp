// `cmake --install` of this build into a temporary DESTDIR: the programs
// under bin/, the three shared libraries under lib/, the two libraries'
// public headers under include/, nothing else; the installed programs and
// libraries find what they link under that lib/ (run path $ORIGIN/../lib),
// not in the build tree; the installed headers compile on their own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/Shell.h"
#include "tests/deliverables/Trees.h"
#include "tests/support/DeviceProgram.h"

namespace fs = std::filesystem;

namespace {
class Install : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/bridged-install-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_dest = m_dir + "/image";
        m_usr = m_dest + "/usr";
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    // The command's exit status; its output (both streams) in *out.
    int Run(const std::string& command, std::string* out = nullptr)
    {
        const std::string log = m_dir + "/out.txt";
        const int rc = RunShell(command + " > " + ShellQuote(log) + " 2>&1");
        if (out)
            *out = ReadFile(log);
        return rc;
    }
    bool Installed()
    {
        std::string out;
        const int rc = Run("env DESTDIR=" + ShellQuote(m_dest) + " cmake --install " + ShellQuote(BinaryDir()) +
                               " --prefix /usr",
                           &out);
        EXPECT_EQ(rc, 0) << out;
        return rc == 0;
    }
    std::string m_dir, m_dest, m_usr;
};
}  // namespace

TEST_F(Install, PutsTheDeliverablesUnderBinLibAndInclude)
{
    ASSERT_TRUE(Installed());
    std::set<std::string> files;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(m_dest))
        if (!e.is_directory())
            files.insert(fs::relative(e.path(), m_dest).string());
    const std::set<std::string> expected = {
        "usr/bin/bridged",
        "usr/bin/pjlinkprov",
        "usr/lib/libPyraSdk.so",
        "usr/lib/liblinksdk.so",
        "usr/lib/libiothub_client.so",
        "usr/include/PyraSdk.h",
        "usr/include/PyraChannel.h",
        "usr/include/LinkSdk.h",
        "usr/include/LinkSdkDesc.h",
    };
    EXPECT_EQ(files, expected);
    for (const char* program : {"usr/bin/bridged", "usr/bin/pjlinkprov"})
        EXPECT_EQ(access((m_dest + "/" + program).c_str(), X_OK), 0) << program;
}

TEST_F(Install, InstalledProgramsAndLibrariesFindTheirLibrariesBesideThem)
{
    ASSERT_TRUE(Installed());
    // Each installed ELF file runs with $ORIGIN/../lib only: nothing of the
    // build tree.
    for (const char* file : {"bin/bridged", "bin/pjlinkprov", "lib/libPyraSdk.so", "lib/liblinksdk.so",
                             "lib/libiothub_client.so"}) {
        std::string dyn;
        ASSERT_EQ(Run("readelf -d " + ShellQuote(m_usr + "/" + file), &dyn), 0) << file;
        EXPECT_NE(dyn.find("[$ORIGIN/../lib]"), std::string::npos) << file << "\n" << dyn;
        EXPECT_EQ(dyn.find(BinaryDir()), std::string::npos) << file << "\n" << dyn;
    }
    // The dynamic loader resolves the daemon's libraries (and libPyraSdk's
    // own) to the installed copies.
    std::string ldd;
    ASSERT_EQ(Run("env -u LD_LIBRARY_PATH " + DeviceLddCommand() + " " + ShellQuote(m_usr + "/bin/bridged"), &ldd), 0) << ldd;
    for (const std::string lib : {"libPyraSdk.so", "libiothub_client.so"}) {
        const size_t at = ldd.find(lib + " => ");
        ASSERT_NE(at, std::string::npos) << lib << "\n" << ldd;
        std::istringstream line(ldd.substr(at + lib.size() + 4));
        std::string path;
        line >> path;
        EXPECT_EQ(fs::weakly_canonical(path), fs::path(m_usr + "/lib/" + lib)) << ldd;
    }
    EXPECT_EQ(ldd.find("not found"), std::string::npos) << ldd;
    // And the installed daemon starts: its libraries load and it reaches its
    // own first check (an argument it refuses), touching nothing.
    std::string out;
    EXPECT_EQ(Run("env -u LD_LIBRARY_PATH " + DeviceProgramCommand(m_usr + "/bin/bridged") + " --version", &out), 2) << out;
    EXPECT_NE(out.find("usage: bridged"), std::string::npos) << out;
}

TEST_F(Install, InstalledHeadersCompileOnTheirOwn)
{
    ASSERT_TRUE(Installed());
    const std::string inc = m_usr + "/include";
    struct Case {
        const char* compiler;
        const char* header;
    } const cases[] = {
        {"cc -std=c11 -x c", "LinkSdk.h"},    {"c++ -std=c++17 -x c++", "LinkSdk.h"},
        {"cc -std=c11 -x c", "PyraSdk.h"},    {"c++ -std=c++17 -x c++", "PyraSdk.h"},
        {"c++ -std=c++17 -x c++", "PyraChannel.h"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(Run(std::string(c.compiler) + " -fsyntax-only -Wall -Werror -I" + ShellQuote(inc) + " " +
                          ShellQuote(inc + "/" + c.header),
                      &out),
                  0)
            << c.compiler << " " << c.header << "\n" << out;
    }
}
