# Helpers shared by the subsystem folders.

# bridged_library(<name> [DEPS libs...]): a static library from every .cpp in
# the calling folder (not recursive), with the project root on the include path.
# DEPS are what the library calls: only the libraries below it (and outside
# ones); a library reaches a higher one through a hooks table instead.
function(bridged_library name)
  cmake_parse_arguments(BL "" "" "DEPS" ${ARGN})
  set_property(GLOBAL PROPERTY BRIDGED_DEPS_${name} ${BL_DEPS})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    # A folder whose sources are still to come.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE Threads::Threads ${BL_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC Threads::Threads ${BL_DEPS})
endfunction()

# bridged_test_compile(<target>): how a test program's own sources compile.
# Test code compiles at -O1 with line tables only (-g1: a failure's stack
# trace and a debugger still see files and lines): the code under test keeps
# the build's own flags, and -O2 with full debug information cost the test
# files about half their compile time for nothing a test checks. A program's
# test files compile as unity builds, BRIDGED_TEST_UNITY_BATCH of them
# included into one translation unit: the headers, GoogleTest's templates
# and their instantiations are then compiled once per batch, and a batch of
# 4 took 40-60% less time than its 4 files apart. Names local to a file
# (anonymous namespace, static, macros) are therefore unique within the
# whole test program, and a file #undefs its macros at its end. With the
# batches a precompiled GoogleTest header cost more than it saved (the plain
# tree on 8 cores 1:17 with one, 1:10 without; three test programs on 2
# cores 70 s with one, 45 s without): there is none.
# BRIDGED_TEST_UNITY_BATCH: test files per translation unit; 1 compiles each
# file apart, and 0 (as CMake reads it) all of a program's files as one unit.
set(BRIDGED_TEST_UNITY_BATCH 4 CACHE STRING
    "Test files of a program compiled together as one unity translation unit (1: each apart; 0: all in one)")
function(bridged_test_compile target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${BRIDGED_TEST_UNITY_BATCH})
  # GCC warns of a test fixture in an anonymous namespace of any file but
  # the one compiled, which in a batch is every test file: each is still
  # compiled once, in one translation unit.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-O1 -g1>
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-subobject-linkage>)
endfunction()

# bridged_tests(<dir> [DEPS libs...]): one GoogleTest program per test folder,
# built from every .cpp in tests/<dir> with the tests' own main
# (tests/support/TestMain.cpp), each test registered with CTest.
function(bridged_tests dir)
  cmake_parse_arguments(BT "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${dir}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  string(REPLACE "/" "_" _name "test_${dir}")
  add_executable(${_name} ${_srcs})
  target_include_directories(${_name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  bridged_test_compile(${_name})
  target_link_libraries(${_name} PRIVATE ${BT_DEPS} GTest::gtest GTest::gmock test_main Threads::Threads)
  gtest_discover_tests(${_name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${_name}_TESTS)
  bridged_emulation_environment(_emulation)
  bridged_test_environment(${_name}
    "BRIDGED_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "BRIDGED_BINARY_DIR=${PROJECT_BINARY_DIR}" ${_emulation})
endfunction()

# bridged_emulation_environment(<var>): in a cross build, the variables by
# which a test starts the device's programs through the emulator
# (tests/support/DeviceProgram.h: the emulator command as shell words; the
# device's loader listing libraries, in place of ldd) and
# the factor by which the tests' bounds on waits grow (BRIDGED_WAIT_SCALE).
# A sanitized native build gets that factor alone (its programs run several
# times slower, the more so on a loaded machine); a plain one nothing.
function(bridged_emulation_environment var)
  set(_env)
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    bridged_shell_words(_emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
    set(_env "BRIDGED_DEVICE_EMULATOR=${_emulator}" "BRIDGED_WAIT_SCALE=${BRIDGED_WAIT_SCALE}")
    if(BRIDGED_CROSS_LDD)
      bridged_shell_words(_ldd ${BRIDGED_CROSS_LDD})
      list(APPEND _env "BRIDGED_DEVICE_LDD=${_ldd}")
    endif()
  elseif(BRIDGED_SANITIZE OR BRIDGED_TSAN)
    set(_env "BRIDGED_WAIT_SCALE=${BRIDGED_SANITIZER_WAIT_SCALE}")
  endif()
  set(${var} ${_env} PARENT_SCOPE)
endfunction()

# bridged_shell_words(<var> <words>...): the words single-quoted, joined by
# spaces (words without a single quote of their own).
function(bridged_shell_words var)
  set(_words)
  foreach(_w ${ARGN})
    list(APPEND _words "'${_w}'")
  endforeach()
  list(JOIN _words " " _text)
  set(${var} "${_text}" PARENT_SCOPE)
endfunction()

# bridged_native_tests(<program> <native program> <NAME=value>...): in a
# cross build, every GoogleTest test of <native program> (a program of a
# native build of this tree, e.g. its test_e2e) as a test of this build,
# labelled <program>, with the environment given (the device programs of
# this build to start through the emulator). The tests are listed when ctest
# runs, from the native program itself; while it is missing, one failing test
# says so. Each counts as BRIDGED_DAEMON_TEST_PROCESSORS of ctest's jobs.
function(bridged_native_tests program native)
  set(_file "${CMAKE_CURRENT_BINARY_DIR}/${program}_native.cmake")
  bridged_test_cost(_cost ${program})
  file(GENERATE OUTPUT "${_file}" CONTENT
"set(_exe [==[${native}]==])
set(_env [==[${ARGN}]==])
if(NOT EXISTS \"\${_exe}\")
  add_test(${program}_native_missing /bin/sh -c \"echo '\${_exe} is missing: build the native tree first' >&2; exit 1\")
  set_tests_properties(${program}_native_missing PROPERTIES LABELS ${program})
  return()
endif()
execute_process(COMMAND \"\${_exe}\" --gtest_list_tests OUTPUT_VARIABLE _out RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  add_test(${program}_native_list /bin/sh -c \"echo '\${_exe} --gtest_list_tests failed' >&2; exit 1\")
  set_tests_properties(${program}_native_list PROPERTIES LABELS ${program})
  return()
endif()
string(REPLACE \"\\n\" \";\" _lines \"\${_out}\")
set(_suite)
foreach(_line IN LISTS _lines)
  if(_line MATCHES \"^([^ #][^ ]*)\\\\.\")
    set(_suite \"\${CMAKE_MATCH_1}\")
  elseif(_line MATCHES \"^  ([^ #]+)\" AND _suite)
    set(_name \"\${_suite}.\${CMAKE_MATCH_1}\")
    if(NOT _name MATCHES \"(^|\\\\.)DISABLED_\")
      add_test(\"\${_name}\" \"\${_exe}\" \"--gtest_filter=\${_name}\")
      set_tests_properties(\"\${_name}\" PROPERTIES ENVIRONMENT \"\${_env}\" LABELS ${program} COST ${_cost}
                           PROCESSORS ${BRIDGED_DAEMON_TEST_PROCESSORS})
    endif()
  endif()
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_file}")
endfunction()

# How many of ctest's parallel jobs a test that starts an emulated daemon
# counts as (cross builds; ./scripts/test runs twice as many jobs as cores):
# the daemon takes a core of its own for its first seconds (the emulator
# translating its start-up code), and the device's own bounds run on the
# wall clock, not growing as the tests' waits do. Sixteen of them started at
# once on 8 cores (the costliest tests start first) starved a daemon's first
# TLS handshake past its 10 s bound.
set(BRIDGED_DAEMON_TEST_PROCESSORS 2)

# bridged_test_cost(<var> <program>): the COST ctest gives the tests of
# <program>: ctest starts costlier tests first, so that the long end-to-end
# tests (each a daemon, its peers and a line at 9600 baud, most of a minute
# for some) do not start last and run on alone at the end of a run. A run
# leaves measured costs in the build directory, which ctest then prefers.
function(bridged_test_cost var program)
  if(program STREQUAL "test_e2e")
    set(${var} 100 PARENT_SCOPE)
  else()
    set(${var} 0 PARENT_SCOPE)
  endif()
endfunction()

# bridged_test_environment(<program> <NAME=value>...): the environment of every
# test gtest_discover_tests found in <program>, all variables of it; each such
# test also carries the program's name as its label (ctest -L test_link).
# Discovery writes its PROPERTIES into a script that splits every list, so an
# ENVIRONMENT of more than one variable cannot go that way (only the first
# would be set). This script runs after discovery's own (a folder's
# TEST_INCLUDE_FILES are read in order) and sets the list whole.
function(bridged_test_environment program)
  set(_file "${CMAKE_CURRENT_BINARY_DIR}/${program}_environment.cmake")
  bridged_test_cost(_cost ${program})
  file(WRITE "${_file}"
    "if(${program}_TESTS)\n"
    "  set_tests_properties(\${${program}_TESTS} PROPERTIES ENVIRONMENT [==[${ARGN}]==] LABELS ${program} COST ${_cost})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_file}")
endfunction()

# bridged_fuzzer(<name> <source> [DEPS libs...]): a libFuzzer target.
function(bridged_fuzzer name src)
  cmake_parse_arguments(BF "" "" "DEPS" ${ARGN})
  add_executable(${name} ${src})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${BF_DEPS} Threads::Threads)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY BRIDGED_FUZZERS ${name})
endfunction()

# bridged_layer_check(<lib>): the executable layer_check_<lib>, a main that
# does nothing, linked with the whole archive of <lib> (every object of it,
# used or not) and normally with what <lib> declared it depends on, nothing
# else. It links only when no object of <lib> calls a library above it.
# Built by the normal build; a test runs it. SOURCES: what the program that
# uses <lib> must supply besides (a library's imports from its host).
function(bridged_layer_check lib)
  cmake_parse_arguments(LC "" "" "SOURCES" ${ARGN})
  get_property(_deps GLOBAL PROPERTY BRIDGED_DEPS_${lib})
  add_executable(layer_check_${lib} ${PROJECT_SOURCE_DIR}/cmake/layer_check_main.cpp ${LC_SOURCES})
  target_link_libraries(layer_check_${lib} PRIVATE
    -Wl,--whole-archive $<TARGET_FILE:${lib}> -Wl,--no-whole-archive ${_deps} Threads::Threads)
  add_dependencies(layer_check_${lib} ${lib})
  if(BRIDGED_TESTS)
    add_test(NAME layer_check_${lib} COMMAND layer_check_${lib})
  endif()
endfunction()

# bridged_list_linked_files(<file>): writes <file>, when the build is
# generated, with the path of every program and shared library the build
# defines (every folder's), one a line, built or not; tests/deliverables
# reads their run paths.
function(bridged_list_linked_files file)
  set(_dirs ${PROJECT_SOURCE_DIR})
  set(_lines)
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_subs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subs})
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_t ${_targets})
      get_target_property(_type ${_t} TYPE)
      if(_type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
        string(APPEND _lines "$<TARGET_FILE:${_t}>\n")
      endif()
    endforeach()
  endwhile()
  file(GENERATE OUTPUT ${file} CONTENT "${_lines}")
endfunction()
