# Sources are found by folder so that a new file needs no build edit; a target
# whose folder holds no source yet is simply not made.
function(corvane_sources out)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${ARGN})
  list(SORT found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# A static library from the given globs; nothing is made when they match nothing.
function(corvane_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS;EXCLUDE" ${ARGN})
  corvane_sources(srcs ${L_SOURCES})
  foreach(ex ${L_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_LIBS})
endfunction()

# Links only those of the given libraries that exist.
function(corvane_link target)
  foreach(lib ${ARGN})
    if(TARGET ${lib} OR NOT lib MATCHES "^corvane_")
      target_link_libraries(${target} PRIVATE ${lib})
    endif()
  endforeach()
endfunction()

# The headers that nearly every test file parses: GoogleTest, json, the parts
# of Asio the run loop is made of and the heavier standard ones. A test
# program parses them once instead of once per file, which saves a few
# seconds a file. -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without, which
# also shows a file that forgot an include.
set(CORVANE_TEST_HEADERS
  <algorithm> <chrono> <functional> <map> <memory> <mutex> <optional> <string> <thread> <vector>
  <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
  <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp> <asio/io_context.hpp>
  <asio/post.hpp> <asio/strand.hpp> <asio/thread_pool.hpp>)

function(corvane_precompile_test_headers target)
  cmake_parse_arguments(P "" "REUSE_FROM" "" ${ARGN})
  if(P_REUSE_FROM)
    target_precompile_headers(${target} REUSE_FROM ${P_REUSE_FROM})
  else()
    target_precompile_headers(${target} PRIVATE ${CORVANE_TEST_HEADERS})
  endif()
  # Some test programs get -pthread (and so _REENTRANT) from the pkg-config
  # flags of cairo or PulseAudio; one header image serves all of them only if
  # they all agree on it.
  target_compile_options(${target} PRIVATE -pthread)
  # In an optimised tree the tests' own code is built at -O1: what they test
  # is the libraries and programs, built as they ship, and the test files
  # (most of a tree's compile time, GoogleTest's macros being heavy at -O2)
  # build a third faster. The header image and its users must agree on it.
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -O1)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
    # Code g++ 12 inlines from libstdc++ read out of a precompiled header is
    # no longer treated as a system header's, so its optimiser's false
    # positives inside std::string (the ones the Release tree turns off at
    # the top) surface in optimised test files.
    target_compile_options(${target} PRIVATE
      -Wno-restrict -Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow)
  endif()
endfunction()
