// Compiled only for the test programs' shared precompiled header
// (cmake/Bridged.cmake, bridged_test_compile).
