# Helpers shared by every package folder.
#
#   tl_library(NAME SOURCES a.cpp b.cpp DEPS other_lib ...)
#     A static library whose include root is the repository root, so headers
#     are included by their path: #include "pkg/base/result.h".
#
#   tl_test(NAME [RACE] SOURCES a_test.cpp DEPS lib ...)
#     A GoogleTest binary registered with CTest. Tests run with the
#     repository root as TL_SOURCE_DIR and the binary folder as TL_BIN_DIR.
#     RACE marks a binary whose tests exercise threads: `make test` also
#     builds and runs it under ThreadSanitizer (target race_tests, label race).

# Sources listed but not yet written are skipped with a warning while several
# people work in one tree; under CI a missing source is an error.
function(tl_existing_sources out)
  set(found)
  foreach(src IN LISTS ARGN)
    get_filename_component(abs ${src} ABSOLUTE)
    if(EXISTS ${abs} OR src MATCHES "^\\$<" OR src MATCHES "${CMAKE_BINARY_DIR}")
      list(APPEND found ${src})
    elseif(DEFINED ENV{CI})
      message(FATAL_ERROR "missing source ${abs}")
    else()
      message(WARNING "skipping missing source ${abs}")
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(tl_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  tl_existing_sources(srcs ${ARG_SOURCES})
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# Test code is compiled without the undefined-behaviour checks: they are for
# the code under test, which keeps them, and they double the time the test
# files take to compile, more than half of a sanitizer build. The other
# sanitizers stay on for test code as for the rest.
function(tl_test name)
  cmake_parse_arguments(ARG "RACE" "" "SOURCES;DEPS" ${ARGN})
  tl_existing_sources(srcs ${ARG_SOURCES})
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(TL_SANITIZE MATCHES "undefined")
    target_compile_options(${name} PRIVATE -fno-sanitize=undefined)
  endif()
  set(labels unit)
  if(ARG_RACE)
    set(labels race)
    add_dependencies(race_tests ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    # One value per property: gtest_discover_tests flattens lists, so a
    # second variable in ENVIRONMENT would swallow the LABELS that follow.
    PROPERTIES ENVIRONMENT "TL_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
               ENVIRONMENT_MODIFICATION "TL_BIN_DIR=set:${CMAKE_BINARY_DIR}/bin"
               LABELS "${labels}")
endfunction()

add_custom_target(race_tests)

#   tl_benchmark(NAME)
#     Marks an executable as a benchmark, run by hand and never by CTest.
#     Sanitizer builds, which are test builds, build it only when asked for
#     by name: nothing measured under a sanitizer means much.
function(tl_benchmark name)
  if(TL_SANITIZE)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

#   tl_embed(TARGET lib NAME symbol FILE path)
#     Compiles the bytes of a file into lib, readable as
#       namespace embedded { std::string_view symbol(); }
#     The file is embedded anew whenever it changes.
function(tl_embed)
  cmake_parse_arguments(ARG "" "TARGET;NAME;FILE" "" ${ARGN})
  get_filename_component(input ${ARG_FILE} ABSOLUTE)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded_${ARG_NAME}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DNAME=${ARG_NAME}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding ${ARG_FILE}")
  target_sources(${ARG_TARGET} PRIVATE ${output})
endfunction()
