// Every program and shared library of the build finds the libraries it links
// only where its run path names, never in the directory it is started from:
// the dynamic loader takes an empty RUNPATH or RPATH entry for the working
// directory and resolves a relative one from there, so a library planted
// where a user starts a program (./scripts/run runs as root) would be loaded.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/Shell.h"
#include "tests/deliverables/Trees.h"
#include "tests/support/DeviceProgram.h"
#include "tests/support/FakeHostCerts.h"

namespace fs = std::filesystem;

namespace {
// Every program and shared library the build defines that is built: the
// list the build writes (cmake/Bridged.cmake, bridged_list_linked_files),
// whose files a build that leaves a target out of its default targets
// lacks.
std::vector<std::string> BuiltLinkedFiles()
{
    std::vector<std::string> out;
    std::istringstream lines(ReadFile(BinaryDir() + "/linked_files.txt"));
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && access(line.c_str(), F_OK) == 0)
            out.push_back(line);
    return out;
}

// The texts of the file's RUNPATH and RPATH entries as readelf shows them
// ("Library runpath: [a:b]"), or false when readelf fails.
bool RunPaths(const std::string& file, const std::string& tmpDir, std::vector<std::string>* paths)
{
    const std::string out = tmpDir + "/readelf.txt";
    if (RunShell("readelf -d " + ShellQuote(file) + " > " + ShellQuote(out) + " 2>&1") != 0)
        return false;
    std::istringstream lines(ReadFile(out));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("(RUNPATH)") == std::string::npos && line.find("(RPATH)") == std::string::npos)
            continue;
        const size_t open = line.find('['), close = line.rfind(']');
        if (open != std::string::npos && close != std::string::npos && close > open)
            paths->push_back(line.substr(open + 1, close - open - 1));
    }
    return true;
}

// An entry the loader resolves without the working directory: absolute, or
// from the object's own directory.
bool AnchoredEntry(const std::string& entry)
{
    for (const std::string origin : {"$ORIGIN", "${ORIGIN}"})
        if (entry.compare(0, origin.size(), origin) == 0 &&
            (entry.size() == origin.size() || entry[origin.size()] == '/'))
            return true;
    return !entry.empty() && entry[0] == '/';
}

class RunPathDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/bridged-runpaths-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    std::string m_dir;
};
}  // namespace

TEST(RunPathEntries, AreAbsoluteOrFromTheObjectsOwnDirectory)
{
    const struct {
        const char* entry;
        bool anchored;
    } cases[] = {
        {"/usr/lib", true},       {"$ORIGIN", true},   {"$ORIGIN/../lib", true}, {"${ORIGIN}/lib", true},
        {"", false},              {".", false},        {"lib", false},           {"./lib", false},
        {"$ORIGINS/lib", false},  {"$LIB", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AnchoredEntry(c.entry), c.anchored) << "\"" << c.entry << "\"";
}

TEST_F(RunPathDir, NoProgramOrLibraryOfTheBuildSearchesTheWorkingDirectory)
{
    const std::vector<std::string> files = BuiltLinkedFiles();
    // The deliverables are among them.
    std::set<std::string> names;
    for (const std::string& f : files)
        names.insert(fs::path(f).filename().string());
    for (const char* name : {"bridged", "pjlinkprov", "libPyraSdk.so", "liblinksdk.so", "libiothub_client.so"})
        EXPECT_EQ(names.count(name), 1u) << name << " not in " << BinaryDir() << "/linked_files.txt or not built";
    for (const std::string& f : files) {
        std::vector<std::string> paths;
        ASSERT_TRUE(RunPaths(f, m_dir, &paths)) << f << "\n" << ReadFile(m_dir + "/readelf.txt");
        for (const std::string& p : paths) {
            // Split at every ':', keeping empty entries (a trailing one too).
            std::vector<std::string> entries(1);
            for (char c : p) {
                if (c == ':')
                    entries.emplace_back();
                else
                    entries.back() += c;
            }
            std::string bad;
            for (const std::string& e : entries)
                if (!AnchoredEntry(e))
                    bad += " \"" + e + "\"";
            EXPECT_EQ(bad, "") << f << ": run path [" << p << "] has empty or relative entries";
        }
    }
}

TEST_F(RunPathDir, ProgramsStartInADirectoryHoldingEmptyLibraries)
{
    // Empty files named as the libraries the programs load: one taken from
    // the working directory fails the start ("file too short").
    for (const char* lib : {"libstdc++.so.6", "libc.so.6", "libm.so.6", "libgcc_s.so.1", "libPyraSdk.so",
                            "libiothub_client.so", "libssl.so.3", "libcrypto.so.3"})
        std::ofstream(m_dir + "/" + lib);
    for (const char* program : {"app/bridged", "pjlinkprov/pjlinkprov"}) {
        const std::string command =
            "env -C " + ShellQuote(m_dir) + " " + DeviceProgramCommand(BinaryDir() + "/" + program) + " --help";
        ChildPeer child(command);
        ASSERT_TRUE(child.started()) << command;
        EXPECT_EQ(child.wait(20000), 2) << command << "\n" << child.output();
        EXPECT_NE(child.output().find("usage: "), std::string::npos) << command << "\n" << child.output();
    }
}
