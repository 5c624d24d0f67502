bridged_fuzzer(autodiscovery autodiscovery.cpp DEPS link base)
bridged_fuzzer(display_frame display_frame.cpp DEPS app base)
bridged_fuzzer(settings_message settings_message.cpp DEPS app base)
bridged_fuzzer(display_router display_router.cpp DEPS app base)
bridged_fuzzer(serial_frame serial_frame.cpp DEPS base)
bridged_fuzzer(lnp_split lnp_split.cpp DEPS link base)
bridged_fuzzer(lumanet_parser lumanet_parser.cpp DEPS link base)
bridged_fuzzer(base_text base_text.cpp DEPS base)
bridged_fuzzer(lnp_messages lnp_messages.cpp DEPS link cloud link base)
bridged_fuzzer(joins_display_reports joins_display_reports.cpp
               DEPS "$<LINK_GROUP:RESCAN,joins,link,cloud>" base)
bridged_fuzzer(settings_reader settings_reader.cpp DEPS app base)
bridged_fuzzer(display_settings_frame display_settings_frame.cpp
               DEPS "$<LINK_GROUP:RESCAN,app,joins,link,cloud,base>")
bridged_fuzzer(own_acknowledgement own_acknowledgement.cpp DEPS app base)
bridged_fuzzer(lnp_framed_read lnp_framed_read.cpp DEPS link cloud link base)

