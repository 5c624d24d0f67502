# What `cmake --install` (with DESTDIR for a firmware image) puts in place:
# the two programs under bin/, the three shared libraries under lib/ and the
# public headers of libPyraSdk and liblinksdk under include/. Installed
# programs and libraries find the libraries they link next to them through
# the run path $ORIGIN/../lib. Each rule applies only to a target this build
# has (a cross subset builds none of the deliverables, so it installs none).
#
# They are linked with that run path in the build tree too and installed as
# they are: the libraries the programs load are built into lib/ of the build
# tree, and the programs sit one folder below its top (app/bridged,
# pjlinkprov/pjlinkprov), so $ORIGIN/../lib finds them there as it does
# under the prefix. A build-tree run path that the install rewrote in place
# would be padded with empty entries to make room for the installed one
# (and end in one), and the loader takes an empty entry for the working
# directory: a library planted where a program is started would be loaded.
set(BRIDGED_INSTALL_RPATH "$ORIGIN/../lib")

foreach(_prog bridged pjlinkprov)
  if(TARGET ${_prog})
    set_target_properties(${_prog} PROPERTIES INSTALL_RPATH "${BRIDGED_INSTALL_RPATH}" BUILD_WITH_INSTALL_RPATH ON)
    install(TARGETS ${_prog} RUNTIME DESTINATION bin)
  endif()
endforeach()

# liblinksdk.so stays in linksdk/ of the build tree (where its hosts link
# it); it loads no library of ours.
foreach(_lib PyraSdk linksdk iothub_client)
  if(TARGET ${_lib})
    set_target_properties(${_lib} PROPERTIES INSTALL_RPATH "${BRIDGED_INSTALL_RPATH}" BUILD_WITH_INSTALL_RPATH ON)
    if(NOT _lib STREQUAL linksdk)
      set_target_properties(${_lib} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
    endif()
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
