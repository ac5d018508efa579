# One folder, one library: every X.cc of a folder goes into daemon_<folder>,
# X_test.cc into the folder's unit test binary (run natively, under the
# sanitizers and under qemu on the cross targets), X_proc_test.cc into its
# process-level test binary (native only: real processes, ptys, syscfgd),
# X_bench.cc into its benchmark binary, and X_testutil.cc into a test-support
# library that every test binary links. main.cc is a program entry and is
# left to the folder.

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

set(TAV_DAEMON_LIBS daemon_app daemon_board daemon_sim daemon_link daemon_runtime)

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

function(tav_module name)
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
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
  tav_daemon_flags(daemon_${name})

  if(tutil)
    set_property(GLOBAL APPEND PROPERTY TAV_TESTUTIL_SOURCES ${tutil})
  endif()

  if(BUILD_TESTING AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${TAV_DAEMON_LIBS} ${TAV_GTEST})
    set_property(GLOBAL APPEND PROPERTY TAV_TEST_TARGETS ${name}_test)
    tav_port_tests(${name}_test)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
      TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 LABELS unit ${TAV_PORT_LOCK}
        ENVIRONMENT "TAV_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
  endif()
  if(BUILD_TESTING AND ptests AND NOT CMAKE_CROSSCOMPILING)
    add_executable(${name}_proc_test ${ptests})
    target_link_libraries(${name}_proc_test PRIVATE ${TAV_DAEMON_LIBS} ${TAV_GTEST})
    target_compile_definitions(${name}_proc_test PRIVATE TAV_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    set_property(GLOBAL APPEND PROPERTY TAV_TEST_TARGETS ${name}_proc_test)
    tav_port_tests(${name}_proc_test)
    gtest_discover_tests(${name}_proc_test DISCOVERY_MODE PRE_TEST
      TEST_PREFIX "${name}.proc." DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 LABELS proc ${TAV_PORT_LOCK})
  endif()
  if(benches AND benchmark_FOUND)
    add_executable(${name}_bench ${benches})
    target_link_libraries(${name}_bench PRIVATE ${TAV_DAEMON_LIBS} benchmark::benchmark)
    set_property(GLOBAL APPEND PROPERTY TAV_TEST_TARGETS ${name}_bench)
  endif()
endfunction()

# Called once at the end of the top-level file, when every folder's
# test-support sources are known: they make one library that every test and
# benchmark binary links.
function(tav_finish_tests)
  get_property(srcs GLOBAL PROPERTY TAV_TESTUTIL_SOURCES)
  get_property(targets GLOBAL PROPERTY TAV_TEST_TARGETS)
  if(NOT srcs)
    return()
  endif()
  find_package(Threads REQUIRED)
  add_library(tav_testutil STATIC ${srcs})
  target_include_directories(tav_testutil PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(tav_testutil PUBLIC ${TAV_DAEMON_LIBS} ${TAV_GTEST} Threads::Threads)
  foreach(t ${targets})
    target_link_libraries(${t} PRIVATE tav_testutil)
  endforeach()
endfunction()
