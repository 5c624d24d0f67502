// Temporary directories of the tests, under /tmp, each removed with all it
// holds when its owner ends (its test's end, failed or not).
#pragma once
#include <string>

// A fresh directory /tmp/bridged-<tag>-XXXXXX (path() empty when it could
// not be made), removed with its tree on destruction. A process that ends
// without running destructors (a test in a process of its own, which ends
// with _exit: FreshProcess.h) removes the ones still alive with
// RemoveTempDirsLeft().
class TempDir {
public:
    explicit TempDir(const std::string& tag);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

void RemoveTempDirsLeft();

// A temporary device root for one test: sets BRIDGED_ROOT to a fresh
// directory and removes both on destruction.
class TempRoot {
public:
    explicit TempRoot(const std::string& tag = "root");
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& path() const { return m_path; }
    // Creates the file (and its directories) under the root, with the content.
    void write(const std::string& absPath, const std::string& content);
    void touch(const std::string& absPath) { write(absPath, ""); }
    std::string read(const std::string& absPath) const;
    bool exists(const std::string& absPath) const;

private:
    TempDir m_dir;
    std::string m_path;
    std::string m_oldRoot;
    bool m_hadOldRoot = false;
};
