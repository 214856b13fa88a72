# mirbex_component(<role> DEPS <targets...> [PRIVATE_DEPS <targets...>]
#                  [TEST_DEPS <targets...>] [PCH <headers...> | PCH_FROM <library>]
#                  [NO_UNITY <files...>] [UNITY_BATCH_SIZE <n>]
#                  [TEST_UNITY_BATCH_SIZE <n>] [TEST_TIMEOUT <seconds>]
#                  [TEST_ENVIRONMENT <NAME=value...>] [REAL_AGENT_TESTS <filter>])
#
# Declares the static library mirbex_<role> from components/mirbex-<role>/src
# (every .cpp below it), its public headers in include/, and, when the folder
# has a tests/ subfolder, one GoogleTest executable mirbex_<role>_tests run by
# CTest. Sources are globbed so that adding a file needs no CMake edit.
#
# Precompiled header: PCH lists what the component's sources include most
# (Asio, nlohmann, spdlog, fmt, ...). The library builds it once; the test
# executable (and any other target handed to mirbex_reuse_pch) reuses it, so
# it holds GoogleTest too when tests are built, and every user compiles with
# the library's flags and definitions. A header costs a few seconds to load
# per translation unit and many to build, so components whose sources include
# the same libraries share one: PCH_FROM mirbex_common uses common's (Asio,
# nlohmann, spdlog, fmt, GoogleTest); PCH_FROM mirbex_http adds Beast.
#
# Unity build (MIRBEX_UNITY_BUILD, on by default): the library's and the
# tests' sources are compiled MIRBEX_UNITY_BATCH_SIZE at a time, concatenated
# into one translation unit per batch. The rule that keeps this working:
#
#   Names at file scope of a .cpp (anonymous namespaces, `static` functions
#   and variables, `using namespace`, macros) are seen by the files batched
#   after it. Give such helpers names that say what they are for (not
#   `helper`, `make`, `kTimeout`, `Fixture`), and #undef a macro at the end of
#   the file that defines it.
#
# The test Tree.UnityBatchesJoinNoFileLocalNames (scripts/unity_names.py)
# fails on any file-local name declared in two sources of one target, before
# the batches happen to put the two together.
#
# UNITY_BATCH_SIZE gives the library and its tests smaller batches than
# MIRBEX_UNITY_BATCH_SIZE where their sources are heavy to compile (many
# record or row tables each, long test files): a batch then stays well under
# a minute in an optimised build, and more batches compile side by side.
# TEST_UNITY_BATCH_SIZE does the same for the tests alone.
#
# The limit a batch keeps to: at most 2 GB of memory (scripts/build_jobs.sh
# counts 2 GB per compile) and about 15 s of the Test build compiled alone on
# an idle CPU. A CI machine's two CPUs may be shared with several other
# builds, which stretch a batch up to fourfold, and no translation unit may
# take a minute there. Batches of the tests that start the whole server
# in-process (the app's) grow by up to 0.9 GB a source: they, the tunnel's,
# the channel's, the agent layer's and the conversations' tests and the app
# library are batched 4 sources at a time, and a test file that alone takes
# half a batch's time is listed under NO_UNITY. Smaller batches cost CPU time
# (8 heavy test sources compile in about 3/4 of the time of their two
# halves), so a component keeps 8 while its batches stay under the limit.
# Measure a batch with `/usr/bin/time -v` on its command from
# `ninja -t commands <object>`, without ccache (CCACHE_DISABLE=1), when a
# heavy source joins one; the build folder's .ninja_log lists each unit's
# time.
#
# A clash shows as "redefinition of ..." or "ambiguous" in a file named
# unity_<n>_cxx.cxx; the batch's file lists the sources it holds. Rename the
# helper in one of the two files. A file that cannot be batched (it defines
# something that must not leak, or is too heavy to be recompiled with its
# neighbours) is listed under NO_UNITY with a comment saying why.
function(mirbex_component role)
  cmake_parse_arguments(ARG "" "PCH_FROM;UNITY_BATCH_SIZE;TEST_UNITY_BATCH_SIZE;TEST_TIMEOUT;REAL_AGENT_TESTS" "DEPS;PRIVATE_DEPS;PCH;TEST_DEPS;NO_UNITY;TEST_ENVIRONMENT" ${ARGN})
  string(REPLACE "-" "_" target_role "${role}")
  set(lib mirbex_${target_role})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${lib} STATIC ${srcs})
  target_include_directories(${lib}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${lib} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  mirbex_unity(${lib} ${ARG_UNITY_BATCH_SIZE})
  foreach(f ${ARG_NO_UNITY})
    set_source_files_properties(${f} TARGET_DIRECTORY ${lib} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()

  # has_test_folder: the component has tests, whether or not this build
  # makes them (MIRBEX_TESTS); the precompiled header is the same either way.
  set(has_test_folder FALSE)
  set(has_tests FALSE)
  set(test_filter "")
  set(pch_lib "")
  if(MIRBEX_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tsrcs)
      set(has_test_folder TRUE)
      mirbex_test_sources(${role} tsrcs test_filter ${tsrcs})
    endif()
    if(tsrcs)
      set(has_tests TRUE)
    endif()
  endif()

  if(ARG_PCH)
    set(pch ${ARG_PCH})
    if(has_test_folder)
      # One header for the library and its tests, so GoogleTest is in it.
      list(APPEND pch <gtest/gtest.h>)
      set_target_properties(${lib} PROPERTIES MIRBEX_PCH_GTEST ON)
      mirbex_gtest_flags(${lib})
    endif()
    target_precompile_headers(${lib} PRIVATE ${pch})
    set(pch_lib ${lib})
  elseif(ARG_PCH_FROM)
    mirbex_reuse_pch(${lib} ${ARG_PCH_FROM})
    set(pch_lib ${ARG_PCH_FROM})
  endif()
  set(MIRBEX_LIB ${lib} PARENT_SCOPE)

  if(has_tests)
    set(t ${lib}_tests)
    add_executable(${t} ${tsrcs})
    target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${t} PRIVATE ${lib} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                                        mirbex_test_settle)
    if(ARG_TEST_UNITY_BATCH_SIZE)
      mirbex_unity(${t} ${ARG_TEST_UNITY_BATCH_SIZE})
    else()
      mirbex_unity(${t} ${ARG_UNITY_BATCH_SIZE})
    endif()
    # Tests need no heavy optimisation: in optimised builds they compile at
    # -O1, which halves their batches' time and still takes the library's
    # precompiled header (made at -O3). Benchmarks keep the build's level.
    target_compile_options(${t} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-O1>)
    if(pch_lib)
      mirbex_reuse_pch(${t} ${pch_lib})
    endif()
    # TEST_TIMEOUT (seconds) replaces ctest's default limit for components
    # whose tests install packages from the npm registry or start real agent
    # programs, which take minutes on a small, busy machine.
    set(timeout_property "")
    if(ARG_TEST_TIMEOUT)
      set(timeout_property TIMEOUT ${ARG_TEST_TIMEOUT})
    endif()
    # TEST_ENVIRONMENT ("NAME=value" entries) is added to every test's
    # environment, and so to the programs the tests start. The discovered
    # tests take list-valued properties from a script of ours that CTest
    # reads after the discovery's own: gtest_discover_tests writes each
    # element of PROPERTIES as an argument of its own, so that a second
    # variable of ENVIRONMENT became a property's name and took the value of
    # whatever property came after it.
    set(test_environment "MIRBEX_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${ARG_TEST_ENVIRONMENT})
    # REAL_AGENT_TESTS (a GoogleTest filter, "Suite.*:Other.*") names the
    # tests that start a real agent CLI: a Node.js program whose start takes
    # some 5 s of CPU, which the server gives 30 s to answer its first
    # request. CTest counts each of them as three of its parallel tests
    # (PROCESSORS), so that on a small machine fewer tests run beside such a
    # start: on two CPUs shared with other work, six tests at once left the
    # CLI too little of them to answer in time. They take minutes there (one
    # that prepares and runs the bundled Claude, 190-300 s), so their limit
    # is 900 s unless TEST_TIMEOUT gives one.
    set(real_agent_timeout 900)
    if(ARG_TEST_TIMEOUT)
      set(real_agent_timeout ${ARG_TEST_TIMEOUT})
    endif()
    set(test_lists ${t}_TESTS)
    set(timeout_argument "")
    if(timeout_property)
      set(timeout_argument PROPERTIES ${timeout_property})
    endif()
    # test_filter (mirbex_test_sources): the tests of the program this
    # build runs, where the program holds tests that another build runs.
    set(filter_argument "")
    if(test_filter)
      set(filter_argument TEST_FILTER "${test_filter}")
    endif()
    # NO_PRETTY_VALUES: a value-parameterized test is named by its own
    # parameter's name (Suite.Test/slack), or by its index where it has
    # none, never with GoogleTest's "  # GetParam() = ..." after it. CTest
    # reads its record of each test's time (the one test.sh hands a fresh
    # build, .ci/test-costs.txt) as fields split at spaces, so that a name
    # with a space never had a time and its test started last, after every
    # measured one: 710 tests, the chat roads' and the real agent CLIs'
    # slowest among them, which made the end of a run a queue of them.
    set(discovery NO_PRETTY_VALUES DISCOVERY_MODE PRE_TEST)
    if(ARG_REAL_AGENT_TESTS)
      set(test_lists ${t}_other_tests ${t}_real_agent_tests)
      gtest_discover_tests(${t} ${discovery} TEST_FILTER "${test_filter}-${ARG_REAL_AGENT_TESTS}"
        TEST_LIST ${t}_other_tests ${timeout_argument})
      gtest_discover_tests(${t} ${discovery} TEST_FILTER "${ARG_REAL_AGENT_TESTS}"
        TEST_LIST ${t}_real_agent_tests PROPERTIES TIMEOUT ${real_agent_timeout} PROCESSORS 3)
    else()
      gtest_discover_tests(${t} ${discovery} ${filter_argument} ${timeout_argument})
    endif()
    set(properties_script ${CMAKE_CURRENT_BINARY_DIR}/${t}_properties.cmake)
    file(CONFIGURE OUTPUT ${properties_script} @ONLY CONTENT [==[
# Written by mirbex_component(): the environment of every discovered test.
set(mirbex_test_environment [=[@test_environment@]=])
foreach(mirbex_test IN LISTS @test_lists@)
  set_tests_properties("${mirbex_test}" PROPERTIES ENVIRONMENT "${mirbex_test_environment}")
endforeach()
]==])
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_script})
  endif()
endfunction()

# Batches the sources of <target> when unity builds are on, [batch_size] (by
# default MIRBEX_UNITY_BATCH_SIZE) at a time.
function(mirbex_unity target)
  set(batch_size ${MIRBEX_UNITY_BATCH_SIZE})
  if(ARGC GREATER 1 AND ARGV1)
    set(batch_size ${ARGV1})
  endif()
  if(MIRBEX_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch_size})
    # Batched, a .cpp is an included file to GCC, which then warns about every
    # class that uses a type of the file's anonymous namespace, as it would in
    # a header. Each source is still its own main file in a plain build.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Compiles <target> with the precompiled header of the component library
# <lib> (or of the library whose header <lib> reuses). The header is only
# valid with the flags it was made with, GoogleTest's included.
function(mirbex_reuse_pch target lib)
  get_target_property(from ${lib} MIRBEX_PCH_FROM)
  if(from)
    set(lib ${from})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${lib})
  set_target_properties(${target} PROPERTIES MIRBEX_PCH_FROM ${lib})
  get_target_property(with_gtest ${lib} MIRBEX_PCH_GTEST)
  if(with_gtest)
    mirbex_gtest_flags(${target})
  endif()
endfunction()

# GoogleTest's compile flags (not its libraries) for <target>.
function(mirbex_gtest_flags target)
  foreach(prop INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS)
    get_target_property(value GTest::gtest ${prop})
    if(value)
      if(prop STREQUAL INTERFACE_COMPILE_DEFINITIONS)
        target_compile_definitions(${target} PRIVATE ${value})
      else()
        target_compile_options(${target} PRIVATE ${value})
      endif()
    endif()
  endforeach()
endfunction()

# mirbex_left_out_defined(<held_var> <holders_var> <sources...>)
#
# The tests of scripts/sanitizer_left_out.txt that <sources> define
# (Suite.Name, each as TEST or TEST_F(Suite, Name) on one line), and the
# sources that define them.
function(mirbex_left_out_defined held_var holders_var)
  get_property(left_out GLOBAL PROPERTY MIRBEX_SANITIZER_LEFT_OUT)
  set(holders "")
  set(held "")
  if(left_out)
    string(REPLACE "." ", *" definitions "${left_out}")
    list(JOIN definitions "|" definitions)
    foreach(f ${ARGN})
      file(STRINGS ${f} lines REGEX "TEST(_F)?\\((${definitions})\\)")
      foreach(line ${lines})
        string(REGEX MATCH "\\(([A-Za-z0-9_]+), *([A-Za-z0-9_]+)\\)" found "${line}")
        list(APPEND held "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}")
        list(APPEND holders ${f})
      endforeach()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES holders)
  set(${held_var} ${held} PARENT_SCOPE)
  set(${holders_var} ${holders} PARENT_SCOPE)
endfunction()

# mirbex_test_sources(<role> <sources_var> <filter_var> <sources...>)
#
# Which of component <role>'s test sources this build makes (MIRBEX_TESTS),
# one rule for every component. A process test starts the server binary: its
# source names MIRBEX_CORE_BINARY, or includes a header of the component's
# tests/ that does, at any depth. Every other test runs in-process.
#
#   all         every source (the default)
#   in-process  the in-process tests alone (the sanitizer lane's builds)
#   process     for a component the sanitizer lane runs (MIRBEX_LANE_COMPONENTS:
#               "all", or the components named), the process tests and the
#               sources of the tests the lane leaves out by name
#               (scripts/sanitizer_left_out.txt): the plain build beside a
#               lane that runs all the rest; every source of any other
#               component
#
# A source that defines no test (a fixture's functions, a stand-in) goes
# with the tests beside it, in every kind.
#
# <sources_var> is set to the sources to build (empty: no test program).
# <filter_var> is set to a GoogleTest filter where the program holds tests
# that this build leaves to another (a source kept for one left-out test
# holds others the lane runs): the process sources' suites and the left-out
# tests, so that no test runs twice; empty where every test of it runs here.
function(mirbex_test_sources role sources_var filter_var)
  set(sources ${ARGN})
  set(filter "")
  set(kind ${MIRBEX_TESTS})
  if(kind STREQUAL "process" AND NOT MIRBEX_LANE_COMPONENTS STREQUAL "all" AND NOT role IN_LIST MIRBEX_LANE_COMPONENTS)
    set(kind all)
    # Its left-out tests, if any, are made here as every other test of it.
    mirbex_left_out_defined(held holders ${sources})
    if(held)
      set_property(GLOBAL APPEND PROPERTY MIRBEX_SANITIZER_LEFT_OUT_FOUND ${held})
    endif()
  endif()
  if(kind STREQUAL "all")
    set(${sources_var} ${sources} PARENT_SCOPE)
    set(${filter_var} "" PARENT_SCOPE)
    return()
  endif()
  file(GLOB_RECURSE headers ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.hpp)
  set(files ${headers} ${sources})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${files})
  # The process files, grown until no further file includes one of them.
  set(process_headers "")
  set(process_files "")
  set(grew TRUE)
  while(grew)
    set(grew FALSE)
    set(process_mark "MIRBEX_CORE_BINARY")
    if(process_headers)
      list(JOIN process_headers "|" alternatives)
      string(REPLACE "." "\\." alternatives "${alternatives}")
      set(process_mark "MIRBEX_CORE_BINARY|#include \"([^\"]*/)?(${alternatives})\"")
    endif()
    foreach(f ${files})
      if(f IN_LIST process_files)
        continue()
      endif()
      file(STRINGS ${f} marks REGEX "${process_mark}" LIMIT_COUNT 1)
      if(marks)
        list(APPEND process_files ${f})
        get_filename_component(name ${f} NAME)
        if(name MATCHES "\\.hpp$")
          list(APPEND process_headers ${name})
          set(grew TRUE)
        endif()
      endif()
    endforeach()
  endwhile()
  set(process_sources "")
  set(in_process_sources "")
  foreach(f ${sources})
    if(f IN_LIST process_files)
      list(APPEND process_sources ${f})
    else()
      list(APPEND in_process_sources ${f})
    endif()
  endforeach()
  if(MIRBEX_TESTS STREQUAL "in-process")
    set(${sources_var} ${in_process_sources} PARENT_SCOPE)
    set(${filter_var} "" PARENT_SCOPE)
    return()
  endif()
  # process: the in-process sources that hold a left-out test join them.
  mirbex_left_out_defined(held holders ${in_process_sources})
  if(held)
    set_property(GLOBAL APPEND PROPERTY MIRBEX_SANITIZER_LEFT_OUT_FOUND ${held})
    list(REMOVE_DUPLICATES holders)
    set(patterns ${held})
    foreach(f ${process_sources})
      file(STRINGS ${f} lines REGEX "^(TEST|TEST_F|TEST_P)\\([A-Za-z0-9_]+,")
      foreach(line ${lines})
        string(REGEX MATCH "\\(([A-Za-z0-9_]+)," found "${line}")
        list(APPEND patterns "${CMAKE_MATCH_1}.*" "*/${CMAKE_MATCH_1}.*")
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES patterns)
    list(JOIN patterns ":" filter)
  endif()
  # A source that defines no test is support (a fixture's functions, a
  # stand-in) of the tests beside it: it joins them.
  set(support "")
  if(process_sources OR holders)
    foreach(f ${in_process_sources})
      file(STRINGS ${f} tests REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(" LIMIT_COUNT 1)
      if(NOT tests)
        list(APPEND support ${f})
      endif()
    endforeach()
  endif()
  set(${sources_var} ${process_sources} ${holders} ${support} PARENT_SCOPE)
  set(${filter_var} "${filter}" PARENT_SCOPE)
endfunction()

# mirbex_keep_sources(<target> <regex>): the target keeps only its sources
# whose path matches <regex>. A sanitizer build that runs a few of a
# component's tests compiles only what those tests run on this way.
function(mirbex_keep_sources target regex)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "${regex}")
  set_target_properties(${target} PROPERTIES SOURCES "${sources}")
endfunction()
