bridged_fuzzer(display_frame display_frame.cpp DEPS app base)
