// The trees the deliverables' tests look at: where the build and the sources
// are (set by CTest), and a whole file's text.
#pragma once
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/TestDirs.h"

inline std::string BinaryDir() { return TestBinaryDir(); }

inline std::string SourceDir() { return TestSourceDir(); }

// Empty when the file cannot be read.
inline std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
