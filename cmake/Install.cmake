# What `cmake --install` (with DESTDIR for a firmware image) puts in place:
# the two programs under bin/, the three shared libraries under lib/ and the
# public headers of libPyraSdk and liblinksdk under include/. Installed
# programs and libraries find the libraries they link next to them through
# the run path $ORIGIN/../lib. Each rule applies only to a target this build
# has (a cross subset builds none of the deliverables, so it installs none).
set(BRIDGED_INSTALL_RPATH "$ORIGIN/../lib")

foreach(_prog bridged pjlinkprov)
  if(TARGET ${_prog})
    set_target_properties(${_prog} PROPERTIES INSTALL_RPATH "${BRIDGED_INSTALL_RPATH}")
    install(TARGETS ${_prog} RUNTIME DESTINATION bin)
  endif()
endforeach()

foreach(_lib PyraSdk linksdk iothub_client)
  if(TARGET ${_lib})
    set_target_properties(${_lib} PROPERTIES INSTALL_RPATH "${BRIDGED_INSTALL_RPATH}")
    install(TARGETS ${_lib} LIBRARY DESTINATION lib)
  endif()
endforeach()

# Public headers: only the libraries' interfaces, nothing of the sources.
foreach(_pair "PyraSdk|pyrasdk" "linksdk|linksdk")
  string(REPLACE "|" ";" _pair "${_pair}")
  list(GET _pair 0 _lib)
  list(GET _pair 1 _dir)
  if(TARGET ${_lib})
    file(GLOB _headers ${PROJECT_SOURCE_DIR}/${_dir}/include/*.h)
    install(FILES ${_headers} DESTINATION include)
  endif()
endforeach()
