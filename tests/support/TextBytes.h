// The bytes of a text, for building what a test sends and what it expects a
// port or peer to see.
#pragma once
#include <string>
#include <vector>

inline std::vector<unsigned char> TextBytes(const std::string& s) { return {s.begin(), s.end()}; }
