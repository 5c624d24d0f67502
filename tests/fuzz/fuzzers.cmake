bridged_fuzzer(autodiscovery autodiscovery.cpp DEPS link base)
bridged_fuzzer(display_frame display_frame.cpp DEPS app base)
bridged_fuzzer(settings_message settings_message.cpp DEPS app base)
bridged_fuzzer(display_router display_router.cpp DEPS app base)
