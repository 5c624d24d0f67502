bridged_fuzzer(display_frame display_frame.cpp DEPS app base)
bridged_fuzzer(lumanet_parser lumanet_parser.cpp DEPS link base)
