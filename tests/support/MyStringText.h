// The text of a CMyString as a std::string, "" for a string without text: what
// the tests compare a CMyString's value with.
#pragma once
#include <string>

#include "base/MyString.h"

inline std::string MyStringText(const CMyString& s) { return s.GetString() ? s.GetString() : ""; }
