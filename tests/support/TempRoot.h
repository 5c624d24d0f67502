// A temporary device root for one test: sets BRIDGED_ROOT to a fresh
// directory and removes both on destruction.
#pragma once
#include <string>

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
    std::string m_path;
    std::string m_oldRoot;
    bool m_hadOldRoot = false;
};
