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
set(TH_PCH_HEADERS
  <nlohmann/json.hpp> <fmt/format.h> <string> <string_view> <vector> <map>
  <memory> <functional> <mutex> <optional> <filesystem> <chrono> <thread>)
add_library(th_pch STATIC ${TH_ROOT}/cmake/pch.cpp)
target_link_libraries(th_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
if(TH_PCH)
  target_precompile_headers(th_pch PRIVATE ${TH_PCH_HEADERS})
endif()

# th_pch_without_timestamp(TARGET): clang stamps a precompiled header with the time it
# was made, so every rebuilt one differs and ccache misses every object that uses it;
# without the stamp a rebuilt header is the same file.
function(th_pch_without_timestamp target)
  if(TH_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endfunction()
th_pch_without_timestamp(th_pch)

# th_reuse_pch(TARGET): compile TARGET with the shared precompiled header, when it is on:
# th_pch, or the one TH_PCH_TARGET names (the test folders have their own, see
# tests/CMakeLists.txt).
function(th_reuse_pch target)
  if(TH_PCH)
    if(NOT TH_PCH_TARGET)
      set(TH_PCH_TARGET th_pch)
    endif()
    target_precompile_headers(${target} REUSE_FROM ${TH_PCH_TARGET})
  endif()
endfunction()

# Unity builds. A folder that opts in (UNITY in th_add_package, th_add_test or th_unity)
# is compiled as a few large translation units of up to TH_UNITY_BATCH of its files each,
# so that the headers they share are read and their templates compiled once per batch
# rather than once per file. A folder opts in once its files compile together: no two of
# them define the same name at file scope (an anonymous namespace is file scope too), and
# none leaves a macro or a using-directive behind for the next. A file that cannot join
# its folder's batches sets the source property SKIP_UNITY_BUILD_INCLUSION. Folders that
# do not opt in are built file by file, as before. TH_UNITY_BUILD=OFF builds every folder
# file by file (for instance to find which file a compile error belongs to).
option(TH_UNITY_BUILD "Compile the folders that opt in as unity builds" ON)
set(TH_UNITY_BATCH 8 CACHE STRING "Files per unity translation unit")

# th_unity(TARGET): compiles TARGET as a unity build when TH_UNITY_BUILD is on.
function(th_unity target)
  if(TH_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TH_UNITY_BATCH})
  endif()
endfunction()

# th_add_package(NAME [UNITY] SOURCES a.cpp ... DEPS th_util ...)
# Makes the static library th_<NAME> with the source folder on the include path; UNITY
# opts it into unity builds.
function(th_add_package name)
  cmake_parse_arguments(ARG "UNITY" "" "SOURCES;DEPS" ${ARGN})
  set(target th_${name})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${TH_ROOT}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} nlohmann_json::nlohmann_json fmt::fmt)
  th_reuse_pch(${target})
  if(ARG_UNITY)
    th_unity(${target})
  endif()
endfunction()

# th_add_test(NAME [UNITY] SOURCES a_test.cpp ... DEPS th_x ...)
# One GoogleTest binary per package, registered with CTest; UNITY as for packages.
function(th_add_test name)
  cmake_parse_arguments(ARG "UNITY" "" "SOURCES;DEPS" ${ARGN})
  set(target ${name}_test)
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${TH_ROOT}/src ${TH_ROOT}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  th_reuse_pch(${target})
  if(ARG_UNITY)
    th_unity(${target})
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "TH_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}" LABELS ${name})
endfunction()
include(${TH_ROOT}/cmake/Embed.cmake)
