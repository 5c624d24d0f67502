bridged_fuzzer(autodiscovery autodiscovery.cpp DEPS link base)
