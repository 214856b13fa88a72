# mirbex_component(<role> DEPS <targets...> [PCH <headers...>])
#
# Declares the static library mirbex_<role> from components/mirbex-<role>/src
# (every .cpp below it), its public headers in include/, and, when the folder
# has a tests/ subfolder, one GoogleTest executable mirbex_<role>_tests run by
# CTest. Sources are globbed so that adding a file needs no CMake edit.
function(mirbex_component role)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;PCH;TEST_DEPS" ${ARGN})
  string(REPLACE "-" "_" target_role "${role}")
  set(lib mirbex_${target_role})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${lib} STATIC ${srcs})
  target_include_directories(${lib}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${lib} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(ARG_PCH)
    target_precompile_headers(${lib} PRIVATE ${ARG_PCH})
  endif()
  set(MIRBEX_LIB ${lib} PARENT_SCOPE)

  if(MIRBEX_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tsrcs)
      set(t ${lib}_tests)
      add_executable(${t} ${tsrcs})
      target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${t} PRIVATE ${lib} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      if(ARG_PCH)
        target_precompile_headers(${t} PRIVATE ${ARG_PCH} <gtest/gtest.h>)
      endif()
      gtest_discover_tests(${t} DISCOVERY_MODE PRE_TEST
        PROPERTIES ENVIRONMENT "MIRBEX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endif()
  endif()
endfunction()
