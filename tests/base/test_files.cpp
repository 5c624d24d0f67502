#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/Portable.h"
#include "base/Shell.h"
#include "tests/support/TempRoot.h"

namespace {
// Records the shell commands while alive; runs them for real when asked.
struct ShellRecorder {
    std::vector<std::string> commands;
    explicit ShellRecorder(bool run = true)
    {
        SetShellHook([this, run](const std::string& c) {
            commands.push_back(c);
            return run ? std::system(c.c_str()) : 0;
        });
    }
    ~ShellRecorder() { SetShellHook(nullptr); }
};

bool IsDir(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

TEST(CMyFile, ReadsLinesWithTheirEnds)
{
    TempRoot root;
    root.write("/tmp/r.txt", "one\ntwo");
    CMyFile f;
    CMyString line("keep");
    EXPECT_EQ(f.ReadString(line), 0);  // nothing open
    ASSERT_EQ(f.Open("/tmp/r.txt", "r"), 1);
    EXPECT_EQ(f.Open("/tmp/none", "r"), 1);  // keeps the open stream
    ASSERT_EQ(f.ReadString(line), 1);
    EXPECT_STREQ(line.GetString(), "one\n");
    ASSERT_EQ(f.ReadString(line), 1);
    EXPECT_STREQ(line.GetString(), "two");
    EXPECT_EQ(f.ReadString(line), 0);
    EXPECT_STREQ(line.GetString(), "two");
    f.Close();
    CMyFile w;
    ASSERT_EQ(w.Open("/tmp/w.txt", "w"), 1);
    EXPECT_EQ(w.WriteString(CMyString("abc")), 3);
    w.Close();
    EXPECT_EQ(root.read("/tmp/w.txt"), "abc");
}

TEST(CMyFileFindLinux, DirectoryExactAndPatternSearches)
{
    TempRoot root;
    root.write("/d/only.txt", "x");
    CMyFileFindLinux f;
    ASSERT_EQ(f.FindFile("/d/"), 1);
    int found = 0;
    while (f.FindNextFile()) {
        if (!f.IsDots()) {
            EXPECT_STREQ(f.GetFileName().GetString(), "only.txt");
            EXPECT_STREQ(f.GetFilePath().GetString(), "/d//only.txt");
            EXPECT_EQ(f.IsDirectory(), 0);
            ++found;
        }
    }
    EXPECT_EQ(found, 1);

    ASSERT_EQ(f.FindFile("/d/only.txt"), 1);
    EXPECT_EQ(f.FindNextFile(), 1);
    EXPECT_EQ(f.FindFile("/d/absent"), 0);

    root.write("/e/a.b.c", "");
    root.write("/e/zz", "");
    ASSERT_EQ(f.FindFile("/e/a?b*"), 1);
    EXPECT_STREQ(f.GetFileName().GetString(), "a.b.c");
    EXPECT_STREQ(f.GetFileTitle().GetString(), "a");
}

TEST(PortableFiles, MakeAndRemoveUnderTheDeviceRoot)
{
    TempRoot root;
    EXPECT_EQ(MakeDirs("/tmp/x/y"), 1);
    EXPECT_TRUE(IsDir(root.path() + "/tmp/x/y"));
    EXPECT_EQ(MakeDirs("/tmp/x/y"), 1);  // exists

    EXPECT_EQ(RemovePath(CMyString("..")), -1);
    EXPECT_EQ(RemovePath(CMyString("/")), -1);
    EXPECT_EQ(RemovePath(CMyString("")), -1);
    EXPECT_EQ(RemoveDirRecursive(CMyString("/")), -1);
    EXPECT_TRUE(IsDir(root.path() + "/tmp"));

    root.write("/tmp/l/file", "x");
    ASSERT_EQ(symlink("/nowhere", (root.path() + "/tmp/l/link").c_str()), 0);
    EXPECT_EQ(RemoveDirRecursive(CMyString("/tmp/l")), -1);
    EXPECT_FALSE(root.exists("/tmp/l/file"));
    EXPECT_TRUE(IsDir(root.path() + "/tmp/l"));

    root.write("/tmp/t/a/b", "x");
    EXPECT_EQ(RemovePath(CMyString("/tmp/t")), 0);
    EXPECT_FALSE(root.exists("/tmp/t"));
    root.write("/tmp/f", "x");
    EXPECT_EQ(RemovePath(CMyString("/tmp/f")), 0);
    EXPECT_FALSE(root.exists("/tmp/f"));
    EXPECT_EQ(RemovePath(CMyString("/tmp/f")), -1);
}

// Shell helpers: every path quoted, "--" before it, a leading '-' can never
// become an option, and "" or "/" is never removed.
TEST(PortableShell, HostilePathsStayPaths)
{
    TempRoot root;
    const char* hostile = "/tmp/-rf $(touch pwned) `id`; x'y";
    root.write(hostile, "data");
    {
        ShellRecorder rec;
        EXPECT_EQ(CopyFileShell(hostile, "/tmp/copy", 0), 1);
        EXPECT_EQ(RemoveFileShell(hostile), 1);
    }
    EXPECT_EQ(root.read("/tmp/copy"), "data");
    EXPECT_FALSE(root.exists(hostile));
    EXPECT_FALSE(root.exists("/tmp/pwned"));
    EXPECT_NE(access("pwned", F_OK), 0);

    // Relative values that start with '-'.
    ShellRecorder rec(false);
    RemoveFileShell("-rf");
    RemoveTree("--no-preserve-root");
    MakeDir("-p");
    ASSERT_EQ(rec.commands.size(), 3u);
    EXPECT_EQ(rec.commands[0], "rm -f -- './-rf'");
    EXPECT_EQ(rec.commands[1], "rm -rf -- './--no-preserve-root'");
    EXPECT_EQ(rec.commands[2], "mkdir -- './-p'");
    rec.commands.clear();
    EXPECT_EQ(RemoveTree(""), 0);
    EXPECT_EQ(RemoveTree("/"), 0);
    EXPECT_EQ(RemoveTree("//"), 0);
    EXPECT_EQ(RemoveFileShell(""), 0);
    EXPECT_EQ(RemoveFileShell("/"), 0);
    EXPECT_TRUE(rec.commands.empty());
    RemoveTree("/etc/x");
    ASSERT_EQ(rec.commands.size(), 1u);
    EXPECT_EQ(rec.commands[0], "rm -rf -- '" + root.path() + "/etc/x'");
}

TEST(PortableShell, RemoveTreeTouchesOnlyTheRoot)
{
    TempRoot root;
    root.write("/etc/x/inner", "1");
    root.write("/etc/y", "2");
    EXPECT_EQ(RemoveTree("/etc/x"), 1);
    EXPECT_FALSE(root.exists("/etc/x"));
    EXPECT_TRUE(root.exists("/etc/y"));
}

TEST(CMyMemFile, GrowDetachAndAttach)
{
    CMyMemFile m;
    EXPECT_EQ(m.GetLength(), 0);
    std::string chunk(700, 'a');
    EXPECT_EQ(m.Write(chunk.data(), 700), 1);
    EXPECT_EQ(m.Write("bc", 2), 1);
    EXPECT_EQ(m.GetLength(), 702);
    EXPECT_EQ(m.SetLength(702), 0);
    EXPECT_EQ(m.SetLength(701), 1);
    CMyString s;
    s.Attach(m);
    EXPECT_EQ(s.GetLength(), 701);
    EXPECT_EQ(s.GetString()[700], 'b');
    EXPECT_EQ(m.GetLength(), 0);
}

TEST(PortableMisc, IniSectionAtomicsAndCodePages)
{
    TempRoot root;
    root.write("/etc/s.ini", "[other]\na=0\n[Net] trailing\n  ip = 1.2.3.4  \nmask=255\nip=5\n=x\n[next]\nb=1\n");
    CMyMapStringToString values;
    CMyStrList keys;
    ReadIniSection("net", CMyString("/etc/s.ini"), &values, &keys);
    CMyString v;
    EXPECT_EQ(values.Lookup("ip", v), 1);
    EXPECT_STREQ(v.GetString(), "5");
    EXPECT_EQ(values.Lookup("mask", v), 1);
    EXPECT_STREQ(v.GetString(), "255");
    EXPECT_EQ(values.Lookup("a", v), 0);
    EXPECT_EQ(values.Lookup("b", v), 0);
    EXPECT_EQ(keys.GetCount(), 3);

    int n = 5;
    EXPECT_EQ(*AtomicIncrement(&n), 6);
    EXPECT_EQ(*AtomicDecrement(&n), 5);

    CMyString out;
    ConvertCodePage("abc", 3, 65001, 936, out);
    EXPECT_STREQ(out.GetString(), "");
    EXPECT_EQ(out.GetCapacity(), 4);
}
