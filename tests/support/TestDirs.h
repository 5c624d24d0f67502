// Where this build's sources and build tree are, for tests that run a
// script of the sources or a program of the build: BRIDGED_SOURCE_DIR and
// BRIDGED_BINARY_DIR from the environment when set (ctest sets them), else
// the directories the test program was built from, so that it runs by hand
// from any directory as well.
#pragma once
#include <string>

std::string TestSourceDir();
std::string TestBinaryDir();
