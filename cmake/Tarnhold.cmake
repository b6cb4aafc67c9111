# Helpers shared by every package and test folder.

# The checkout's root: the source folder, or what a build of a sub-folder (tests/fuzz)
# sets before it includes this file.
if(NOT DEFINED TH_ROOT)
  set(TH_ROOT ${CMAKE_SOURCE_DIR})
endif()

# One precompiled header keeps nlohmann-json and the standard headers from dominating
# build time; every package and test reuses it. A precompiled header names the folder it
# was built in, so ccache cannot share objects between two checkouts that use one: turn
# it off (-DTH_PCH=OFF) in extra checkouts to reuse what another checkout compiled.
option(TH_PCH "Build with the shared precompiled header" ON)
add_library(th_pch STATIC ${TH_ROOT}/cmake/pch.cpp)
target_link_libraries(th_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
if(TH_PCH)
  target_precompile_headers(th_pch PRIVATE
    <nlohmann/json.hpp> <fmt/format.h> <string> <string_view> <vector> <map>
    <memory> <functional> <mutex> <optional> <filesystem> <chrono> <thread>)
endif()

# th_reuse_pch(TARGET): compile TARGET with the shared precompiled header, when it is on.
function(th_reuse_pch target)
  if(TH_PCH)
    target_precompile_headers(${target} REUSE_FROM th_pch)
  endif()
endfunction()

# th_add_package(NAME SOURCES a.cpp ... DEPS th_util ...)
# Makes the static library th_<NAME> with the source folder on the include path.
function(th_add_package name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target th_${name})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${TH_ROOT}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} nlohmann_json::nlohmann_json fmt::fmt)
  th_reuse_pch(${target})
endfunction()

# th_add_test(NAME SOURCES a_test.cpp ... DEPS th_x ...)
# One GoogleTest binary per package, registered with CTest.
function(th_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target ${name}_test)
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${TH_ROOT}/src ${TH_ROOT}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  th_reuse_pch(${target})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "TH_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
include(${TH_ROOT}/cmake/Embed.cmake)
