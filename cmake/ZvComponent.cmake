# zv_component(NAME <lib> [DEPS <libs...>] [LIBS <external libs...>]
#              [TEST_LIBS <libs...>] [TEST_COST <seconds>]
#              [FUZZ_SOURCES <files...> FUZZ_DEPS <libs...>])
#
# Builds the folder it is called from as one static library: every *.cc in the
# folder except *_test.cc and the fuzz/ folder. Every *_test.cc in the folder
# becomes part of one GoogleTest executable <lib>_tests registered with ctest.
# Every fuzz/*_fuzz.cc becomes a libFuzzer target when ZV_FUZZ is on. A
# library that sits above most of the core while its fuzz targets exercise a
# few self-contained files of it names those files in FUZZ_SOURCES (paths
# relative to the folder) and what they call in FUZZ_DEPS: its fuzz targets
# then link only those, and the fuzz build compiles no library they never
# reach. A file missing from the list fails the fuzz build's link.
# The folder's testing/ code (test doubles, fixtures, shared test helpers) is
# the test-support library <lib>_testing, linked by <lib>_tests and by the
# fuzz targets; another component's tests use it by naming it in TEST_LIBS
# (e.g. TEST_LIBS zv_platform_testing). It is a static library when testing/
# holds .cc files and an interface library (headers only) otherwise; either
# way it carries <lib> itself, its own TEST_LIBS and GoogleTest.
# TEST_COST is about what the test executable takes alone on one core. A
# fresh checkout has no timings of earlier runs, and ctest would start its
# tests in the order they are defined: a long suite defined late then runs
# alone at the end while the other cores idle. With a cost, ctest starts the
# longest first.
# In a sanitizer build (ZV_SANITIZE) only the *_concurrent_test.cc files are
# built, collected in the target zv_sanitize_tests.
# Library sources are compiled together in one unit per library
# (ZV_UNITY_BATCH 0), test files a few at a time (ZV_TEST_UNITY_BATCH). Most
# of a library file's compile time is parsing the headers it shares with the
# rest of its library: one unit parses them once. Measured from cold on one
# core, that takes 38% off the clang sanitizer and fuzz builds and 15% off the
# optimised build's libraries, which bound CI on a two-core machine. Test
# files go sixteen to a unit: most of a test unit's time is its own code, but
# sixteen files still take about a fifth less than twice eight. A file whose
# file-local names (constants, helpers in an anonymous namespace) clash with
# another file's of the same library or test executable is named in
# zv_unity_skip(<lib> <files...>) after the call and compiles alone.
# New files are picked up without editing any CMakeLists.txt.

# How many files are compiled together (0 = all of a component, 1 = none).
set(ZV_TEST_UNITY_BATCH 16 CACHE STRING "Test files per unity compile unit")
set(ZV_UNITY_BATCH 0 CACHE STRING "Library sources per unity compile unit")
# Off compiles every file alone: slower from cold, but each object's compile
# line then names only paths below the checkout, so a compiler cache serves
# several checkouts of the same sources.
option(ZV_UNITY "Compile sources in unity batches" ON)

set(ZV_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter)

function(zv_apply_flags target)
  target_compile_options(${target} PRIVATE ${ZV_WARNINGS})
  if(ZV_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${ZV_SANITIZE} -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=${ZV_SANITIZE})
  endif()
  if(ZV_FUZZ)
    # Undefined behaviour ends the run like a memory error: a report the
    # target ran past would leave the fuzz stage passing. Checks that cannot
    # recover also compile in markedly less time.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined
                           -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  endif()
endfunction()

function(zv_component name)
  cmake_parse_arguments(ARG "" "TEST_COST" "DEPS;LIBS;TEST_LIBS;FUZZ_SOURCES;FUZZ_DEPS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_sources "")
  set(test_sources "")
  set(fuzz_sources "")
  set(testing_sources "")
  foreach(src IN LISTS all_sources)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${src})
    if(rel MATCHES "(^|/)fuzz/")
      list(APPEND fuzz_sources ${src})
    elseif(rel MATCHES "(^|/)testing/test_watchdog\\.cc$")
      # Compiled into each test binary instead (see below).
    elseif(rel MATCHES "(^|/)testing/")
      list(APPEND testing_sources ${src})
    elseif(rel MATCHES "_test\\.cc$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  if(lib_sources)
    add_library(${name} STATIC ${lib_sources})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} ${scope} ${ARG_DEPS} ${ARG_LIBS})
  if(lib_sources)
    zv_apply_flags(${name})
    # Most of a library's compile time goes to the headers its files share;
    # compiling them in batches parses those once per batch.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ${ZV_UNITY}
                          UNITY_BUILD_BATCH_SIZE ${ZV_UNITY_BATCH})
  endif()

  # The test-support library. Its targets are built only when a test, fuzz
  # target or benchmark links them.
  if(testing_sources)
    add_library(${name}_testing STATIC EXCLUDE_FROM_ALL ${testing_sources})
    set(tscope PUBLIC)
    zv_apply_flags(${name}_testing)
  else()
    add_library(${name}_testing INTERFACE)
    set(tscope INTERFACE)
  endif()
  target_link_libraries(${name}_testing ${tscope} ${name} ${ARG_TEST_LIBS})
  if(TARGET GTest::gtest)
    target_link_libraries(${name}_testing ${tscope} GTest::gtest GTest::gmock)
  endif()

  if(ZV_SANITIZE)
    # The sanitizer build runs the concurrency tests only.
    list(FILTER test_sources INCLUDE REGEX "_concurrent_test\\.cc$")
  endif()
  if(ZV_BUILD_TESTS AND test_sources AND NOT ZV_FUZZ)
    # Every test binary carries the watchdog that turns a hung test into a
    # failure showing its threads' stacks.
    add_executable(${name}_tests ${test_sources} ${PROJECT_SOURCE_DIR}/platform/testing/test_watchdog.cc)
    target_link_libraries(${name}_tests PRIVATE ${name} ${name}_testing ${ARG_TEST_LIBS}
                          GTest::gtest GTest::gtest_main GTest::gmock)
    zv_apply_flags(${name}_tests)
    zv_test_options(${name}_tests)
    # Crash tests carry their own child-process scaffolding (environment
    # switches, static initialisers that run the child); they compile alone.
    foreach(src IN LISTS test_sources)
      if(src MATCHES "_crash_test\\.cc$")
        set_source_files_properties(${src} TARGET_DIRECTORY ${name}_tests
                                    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
    add_test(NAME ${name} COMMAND ${name}_tests)
    set_tests_properties(${name} PROPERTIES TIMEOUT 900)
    if(ARG_TEST_COST)
      set_tests_properties(${name} PROPERTIES COST ${ARG_TEST_COST})
    endif()
    set_property(GLOBAL APPEND PROPERTY ZV_SANITIZE_TARGETS ${name}_tests)
  endif()

  if(ZV_FUZZ AND fuzz_sources)
    set(fuzz_links ${name} ${name}_testing)
    if(ARG_FUZZ_SOURCES)
      list(TRANSFORM ARG_FUZZ_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
      add_library(${name}_fuzzed STATIC EXCLUDE_FROM_ALL ${ARG_FUZZ_SOURCES})
      target_include_directories(${name}_fuzzed PUBLIC ${PROJECT_SOURCE_DIR})
      target_link_libraries(${name}_fuzzed PUBLIC ${ARG_FUZZ_DEPS})
      zv_apply_flags(${name}_fuzzed)
      # As the library itself: its files parse the same headers.
      set_target_properties(${name}_fuzzed PROPERTIES UNITY_BUILD ${ZV_UNITY}
                            UNITY_BUILD_BATCH_SIZE ${ZV_UNITY_BATCH})
      set(fuzz_links ${name}_fuzzed)
    endif()
    foreach(src IN LISTS fuzz_sources)
      get_filename_component(fname ${src} NAME_WE)
      add_executable(${fname} ${src})
      target_link_libraries(${fname} PRIVATE ${fuzz_links})
      zv_apply_flags(${fname})
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
      set_property(GLOBAL APPEND PROPERTY ZV_FUZZ_TARGETS ${fname})
    endforeach()
  endif()
endfunction()

# zv_unity_skip(<lib> <files...>): the library's sources (paths relative to the
# calling folder) that compile alone rather than in a unity batch, because a
# file-local name of theirs clashes with one of another file of the library.
function(zv_unity_skip name)
  foreach(rel IN LISTS ARGN)
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${rel} TARGET_DIRECTORY ${name}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# Precompiled headers. Every test file parses GoogleTest, GoogleMock and the
# common standard headers, and every benchmark Google Benchmark and the same
# standard headers: about a third of a benchmark's compile time and a tenth of
# a test batch's. Parsing them once per build into one precompiled header per
# kind, shared by every executable of that kind, takes that off each unit.
# The executables of a kind share their compile flags (warnings, optimisation,
# position-independent code), which a shared header requires; the first one
# defined builds the header and the others reuse it; a unit that could not use
# it fails the build (-Winvalid-pch under -Werror) rather than silently parse
# the headers again. The list names third-party and standard headers only, so
# a change to the project's own headers never rebuilds it.
set(ZV_PCH_STD_HEADERS <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib>
    <cstring> <deque> <functional> <map> <memory> <mutex> <optional> <random>
    <set> <span> <string> <string_view> <thread> <unordered_map> <unordered_set>
    <utility> <variant> <vector>)

# zv_shared_pch(<kind> <target> <headers...>): the first target of a kind
# precompiles the headers; later targets of the kind reuse its header.
function(zv_shared_pch kind target)
  if(NOT ZV_PCH)
    return()
  endif()
  get_property(donor GLOBAL PROPERTY ZV_PCH_DONOR_${kind})
  if(donor)
    target_precompile_headers(${target} REUSE_FROM ${donor})
  else()
    target_precompile_headers(${target} PRIVATE ${ARGN})
    set_property(GLOBAL PROPERTY ZV_PCH_DONOR_${kind} ${target})
  endif()
endfunction()

# zv_test_options(<target>): how a GoogleTest executable compiles.
function(zv_test_options target)
  # The test files of a component share most of their headers and template
  # instantiations: compiling them a few at a time in one unit roughly
  # halves the build's CPU time, which bounds CI on a two-core machine.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${ZV_UNITY}
                        UNITY_BUILD_BATCH_SIZE ${ZV_TEST_UNITY_BATCH})
  # The code under test is the optimised library; the tests' own code (the
  # bulk of it GoogleTest's expanded macros) compiles about a third faster
  # at -O1 without line tables, and it is most of the build's CPU time on a
  # two-core machine. A failing check names its file and line by itself.
  if(NOT ZV_SANITIZE AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(${target} PRIVATE -O1 -g0)
  endif()
  zv_shared_pch(test ${target} <gtest/gtest.h> <gmock/gmock.h> ${ZV_PCH_STD_HEADERS})
endfunction()
