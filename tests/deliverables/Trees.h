// The trees the deliverables' tests look at: where the build and the sources
// are (set by CTest), and a whole file's text.
#pragma once
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

inline std::string BinaryDir()
{
    const char* b = getenv("BRIDGED_BINARY_DIR");
    return b ? b : ".";
}

inline std::string SourceDir()
{
    const char* s = getenv("BRIDGED_SOURCE_DIR");
    return s ? s : ".";
}

// Empty when the file cannot be read.
inline std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
