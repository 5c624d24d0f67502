// Parses a JSON text of a test table, failing the test when it is not JSON.
#pragma once
#include "pyrasdk/PyraCommon.h"

#include <gtest/gtest.h>

#include <string>

inline Json::Value Parse(const std::string& text)
{
    Json::Value v;
    EXPECT_TRUE(PyraParseJson(text.data(), text.size(), v)) << text;
    return v;
}
