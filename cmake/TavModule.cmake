# One folder, one library: every X.cc of a folder goes into daemon_<folder>,
# X_test.cc into the folder's unit test binary (run natively, under the
# sanitizers and under qemu on the cross targets), X_proc_test.cc into its
# process-level test binary (native only: real processes, ptys, syscfgd),
# X_bench.cc into its benchmark binary, and X_testutil.cc into the folder's
# test-support library. main.cc is a program entry and is left to the
# folder.

find_package(GTest QUIET)
if(NOT GTest_FOUND OR CMAKE_CROSSCOMPILING)
  # Cross targets build GoogleTest from Debian's source package.
  if(NOT TARGET gtest_main)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  endif()
  set(TAV_GTEST gtest gmock gtest_main)
else()
  set(TAV_GTEST GTest::gtest GTest::gmock GTest::gtest_main)
endif()
include(GoogleTest)

if(NOT CMAKE_CROSSCOMPILING)
  find_package(benchmark QUIET)
endif()

set(TAV_DAEMON_LIBS daemon_app daemon_panel daemon_sim daemon_link daemon_gpio daemon_runtime)

# The daemon binds fixed local ports (30000 + channel index), and so do its
# tests. Natively each such test runs in a network namespace of its own
# (cmake/netns-run), so they run side by side and never meet another run on
# the machine. Where no namespace can be made (cross targets under qemu, a
# kernel without user namespaces) they hold the tav_ports lock instead and
# run one at a time. Use tav_port_tests(target) and ${TAV_PORT_LOCK}.
set(TAV_NETNS "")
set(TAV_PORT_LOCK RESOURCE_LOCK tav_ports)
if(NOT CMAKE_CROSSCOMPILING)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/netns-run true
    RESULT_VARIABLE netns_rc OUTPUT_QUIET ERROR_QUIET)
  if(netns_rc EQUAL 0)
    set(TAV_NETNS ${CMAKE_CURRENT_LIST_DIR}/netns-run)
    set(TAV_PORT_LOCK "")
  else()
    message(STATUS "No network namespace for tests: port-binding tests run one at a time")
  endif()
endif()

function(tav_port_tests target)
  if(TAV_NETNS)
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${TAV_NETNS})
  endif()
endfunction()

function(tav_daemon_flags target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
endfunction()

# The daemon's folders are layers, each a library that may use only the
# folders it names, all defined before it (bottom up):
#   tav_module(link DEPENDS runtime gpio)
# The direction is checked by the build, so a back edge fails it:
# - DEPENDS may name only folders already defined;
# - a folder's files, its tests included, include headers of no other
#   daemon folder than those below it, nor of tools (layer_includes_<folder>);
# - layer_check_<folder> links all of the folder's library with nothing but
#   the libraries below it, so a call into a folder above fails to link.
# Its test binaries link its own library and the layers below, and its
# test support (X_testutil.cc) goes into test_<folder>, which builds on the
# test support of the folders below.
set(TAV_DAEMON_FOLDERS runtime gpio link sim panel app)

function(tav_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEPENDS")
  # What the folder may use: its dependencies and theirs.
  set(below "")
  foreach(dep ${arg_DEPENDS})
    if(NOT TARGET daemon_${dep})
      message(FATAL_ERROR "${name} depends on ${dep}, which is not a layer below it")
    endif()
    get_property(dep_below GLOBAL PROPERTY TAV_BELOW_${dep})
    list(APPEND below ${dep} ${dep_below})
  endforeach()
  list(REMOVE_DUPLICATES below)
  set_property(GLOBAL PROPERTY TAV_BELOW_${name} ${below})

  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/layer_includes.stamp)
  string(REPLACE ";" "," allowed "${below}")
  string(REPLACE ";" "," folders "${TAV_DAEMON_FOLDERS}")
  string(REPLACE ";" "," files "${all};${headers}")
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DALLOWED=${allowed} -DFOLDERS=${folders}
      -DFILES=${files} -DROOT=${PROJECT_SOURCE_DIR} -DSTAMP=${stamp}
      -P ${PROJECT_SOURCE_DIR}/cmake/check-layer-includes.cmake
    DEPENDS ${all} ${headers} ${PROJECT_SOURCE_DIR}/cmake/check-layer-includes.cmake
    COMMENT "Checking that ${name} includes only the layers below it" VERBATIM)
  add_custom_target(layer_includes_${name} ALL DEPENDS ${stamp})

  set(lib "")
  set(tests "")
  set(ptests "")
  set(benches "")
  set(tutil "")
  foreach(f ${all})
    if(f MATCHES "_proc_test\\.cc$")
      list(APPEND ptests ${f})
    elseif(f MATCHES "_test\\.cc$")
      list(APPEND tests ${f})
    elseif(f MATCHES "_bench\\.cc$")
      list(APPEND benches ${f})
    elseif(f MATCHES "_testutil\\.cc$")
      list(APPEND tutil ${f})
    elseif(f MATCHES "/main\\.cc$")
    else()
      list(APPEND lib ${f})
    endif()
  endforeach()
  if(NOT lib)
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/empty_${name}.cc)
    file(WRITE ${empty} "")
    set(lib ${empty})
  endif()
  add_library(daemon_${name} STATIC ${lib})
  target_include_directories(daemon_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_definitions(daemon_${name} PUBLIC TAV_DEFAULT_KEY="${TAV_DEFAULT_KEY}")
  foreach(dep ${arg_DEPENDS})
    target_link_libraries(daemon_${name} PUBLIC daemon_${dep})
  endforeach()
  tav_daemon_flags(daemon_${name})

  add_executable(layer_check_${name} ${PROJECT_SOURCE_DIR}/cmake/layer_check.cc)
  target_link_libraries(layer_check_${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,daemon_${name}>")
  set_target_properties(layer_check_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/layer_check)

  if(NOT BUILD_TESTING)
    return()
  endif()
  if(tutil)
    add_library(test_${name} STATIC ${tutil})
    set(scope PUBLIC)
  else()
    add_library(test_${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  find_package(Threads REQUIRED)
  target_link_libraries(test_${name} ${scope} daemon_${name} ${TAV_GTEST} Threads::Threads)
  foreach(dep ${arg_DEPENDS})
    target_link_libraries(test_${name} ${scope} test_${dep})
  endforeach()

  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE test_${name} ${TAV_GTEST})
    tav_port_tests(${name}_test)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
      TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 LABELS unit ${TAV_PORT_LOCK}
        ENVIRONMENT "TAV_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
  endif()
  if(ptests AND NOT CMAKE_CROSSCOMPILING)
    add_executable(${name}_proc_test ${ptests})
    target_link_libraries(${name}_proc_test PRIVATE test_${name} ${TAV_GTEST})
    target_compile_definitions(${name}_proc_test PRIVATE TAV_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    tav_port_tests(${name}_proc_test)
    gtest_discover_tests(${name}_proc_test DISCOVERY_MODE PRE_TEST
      TEST_PREFIX "${name}.proc." DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 LABELS proc ${TAV_PORT_LOCK})
  endif()
  if(benches AND benchmark_FOUND)
    add_executable(${name}_bench ${benches})
    target_link_libraries(${name}_bench PRIVATE test_${name} benchmark::benchmark)
  endif()
endfunction()
