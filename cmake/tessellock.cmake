# Helpers shared by every package folder.
#
#   tl_library(NAME SOURCES a.cpp b.cpp DEPS other_lib ...)
#     A static library whose include root is the repository root, so headers
#     are included by their path: #include "pkg/base/result.h".
#
#   tl_test(NAME SOURCES a_test.cpp DEPS lib ...)
#     A GoogleTest binary registered with CTest. Tests run with the
#     repository root as TL_SOURCE_DIR and the binary folder as TL_BIN_DIR.

function(tl_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

function(tl_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "TL_SOURCE_DIR=${PROJECT_SOURCE_DIR};TL_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()
