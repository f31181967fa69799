# Helpers shared by every layer: warnings, sanitizers, tests, benchmarks and fuzzers.

set(VELMORA_WARNINGS -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports false bounds and overlap warnings inside the standard library at -O3, and a false
  # new/delete mismatch for Asio's coroutine frames (aligned_alloc freed by free) when it inlines
  # them; they stay visible but do not fail an optimised build.
  list(APPEND VELMORA_WARNINGS -Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=restrict
       -Wno-error=mismatched-new-delete)
endif()

# clang checks the locking that the libraries state (runtime/thread_safety.h: which lock guards a
# field, which a function needs) and fails the build where code breaks it. The clang builds of
# scripts/test (sanitizers, fuzz) compile every library, so the check needs no build of its own. Tests
# stay out: they read guarded fields directly.
set(VELMORA_THREAD_SAFETY "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(VELMORA_THREAD_SAFETY -Wthread-safety -Werror=thread-safety)
endif()

function(velmora_apply_sanitizers)
  if(VELMORA_SANITIZE)
    string(REPLACE "," ";" _list "${VELMORA_SANITIZE}")
    set(_flags "")
    foreach(s IN LISTS _list)
      list(APPEND _flags "-fsanitize=${s}")
    endforeach()
    list(APPEND _flags -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    if("thread" IN_LIST _list)
      # Asio's reference counts on std::atomic pair a release decrement with a separate acquire fence,
      # which ThreadSanitizer does not model: an executor copy released on a native thread and the last
      # one released on the runtime's would be reported as a race. Its fallback counts (acquire-release
      # read-modify-writes) say the same to the sanitizer.
      add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
    endif()
    add_compile_options(${_flags})
    add_link_options(${_flags})
    if("address" IN_LIST _list AND NOT VELMORA_FUZZ)
      # The sanitized executables are several hundred megabytes; as position-independent executables
      # the dynamic loader spent 1.5-3 s relocating each at every start (the program's own start
      # bounds failed on two loaded cores). Linked at a fixed address they start in about a second.
      string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
      set(CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS}" PARENT_SCOPE)
    endif()
  endif()
  if(VELMORA_FUZZ)
    # Every library of the fuzz build reports its edges to libFuzzer (the targets link its driver).
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
endfunction()

# Links with lld when the compiler can (the package lld, scripts/install-deps): every test executable
# links its own copy of the layers beneath it, and lld links the largest of them three (sanitizer build)
# to five (normal build) times as fast as GNU ld.
# VELMORA_LINKER names another linker for -fuse-ld=, or none with an empty value.
function(velmora_use_fast_linker)
  set(VELMORA_LINKER "lld" CACHE STRING "Linker passed as -fuse-ld=; empty for the compiler's default")
  if(NOT VELMORA_LINKER)
    return()
  endif()
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${VELMORA_LINKER}" VELMORA_HAS_LINKER_${VELMORA_LINKER})
  if(VELMORA_HAS_LINKER_${VELMORA_LINKER})
    add_link_options("-fuse-ld=${VELMORA_LINKER}")
  else()
    message(STATUS "-fuse-ld=${VELMORA_LINKER} does not link here: the compiler's default linker is used")
  endif()
endfunction()

# Precompiled headers for the clang builds (the sanitizer builds of scripts/test): the standard
# library and Asio headers that nearly every translation unit parses (cmake/pch/velmora_pch.h), and
# GoogleTest on top of them for the tests (velmora_test_pch.h), each compiled once per build and
# reused by every library and test executable. The fuzz build compiles without them: at -O2 its time
# is code generation, not parsing, and its targets' -fsanitize=fuzzer would not take them.
option(VELMORA_PCH "Reuse one precompiled header in every library and test (clang)" ON)
function(velmora_define_pch name header)
  if(NOT VELMORA_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR VELMORA_FUZZ)
    return()
  endif()
  # -pthread reaches some targets through GLib's flags, and clang takes a precompiled header only into
  # a translation unit of the same thread setting: every target compiles with it.
  add_compile_options(-pthread)
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/pch_stub.cpp)
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  target_precompile_headers(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/${header})
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(${name} PRIVATE ${ARGN})
endfunction()

# Gives `target` the precompiled header `pch` (a target of velmora_define_pch), when there is one.
function(velmora_use_pch target pch)
  if(TARGET ${pch})
    target_precompile_headers(${target} REUSE_FROM ${pch})
  endif()
endfunction()

# velmora_library(<name> SOURCES ... [DEPS ...] [SYSTEM_DEPS ...])
# One library target per layer; DEPS are our own layers below it, SYSTEM_DEPS outside libraries.
function(velmora_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;SYSTEM_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS} ${VELMORA_THREAD_SAFETY})
  target_link_libraries(${name} PUBLIC ${A_DEPS} ${A_SYSTEM_DEPS})
  velmora_use_pch(${name} velmora_pch)
endfunction()

# Tests that need cores or real time (they start Chromium, shape loopback traffic, or hold to a time
# or a rate measured on the wall clock) share one resource: they hold this lock, so that only one of
# them runs at a time, and each takes VELMORA_REALTIME_PROCESSORS of ctest's -j slots, so that other
# tests leave it the cores it needs: Chromium's browser and renderer processes and our own process
# each keep a core busy while video flows. ctest lowers a test's slots to -j when -j is smaller, so
# on a two-core machine (-j 2) such a test runs alone.
# (The lock keeps the name it had when only the Chromium media tests held it, so that a test that
# names it by hand is in the group too.)
set(VELMORA_REALTIME_LOCK chromium_media)
set(VELMORA_REALTIME_PROCESSORS 3)

# velmora_realtime_tests(<test names...>): puts tests registered with add_test into that group.
function(velmora_realtime_tests)
  set_tests_properties(${ARGN} PROPERTIES RESOURCE_LOCK ${VELMORA_REALTIME_LOCK}
                       PROCESSORS ${VELMORA_REALTIME_PROCESSORS})
endfunction()

# velmora_test(<name> LABELS ... SOURCES ... DEPS ... [TIMEOUT s] [REALTIME] [WAITING <cases...>] [COST n])
# A GoogleTest executable; its cases are discovered when ctest runs, so every case is its own test.
# REALTIME puts every case into the group above. Configuring fails when a source starts the browser
# harness or the room service (which starts Chromium) or shapes traffic, and the test is not in it.
# WAITING names cases ("Suite.Name") that spend nearly all of their time waiting on protocol timers
# (an ICE failure after a vanished peer, a consent window, a connect limit) and use little of a core
# meanwhile: they leave the group's lock and get the label "<labels>-wait", and scripts/test runs
# them all at once in a second ctest beside the rest, so that their waits overlap the group's tests
# instead of adding up one after another. Each name must be a case of the test's sources.
# COST orders the cases within their ctest run: ctest starts those of a higher cost first (0 when not
# given), so a negative cost starts them after the rest of the group, when the waiting cases, which
# all start with the step, have ended.
# velmora_source_matching(<out> <regex> <sources...>): sets <out> to the first of the sources (relative
# to the current folder) with a line that matches, or to nothing.
function(velmora_source_matching out regex)
  foreach(_source IN LISTS ARGN)
    get_filename_component(_path "${_source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(EXISTS "${_path}")
      file(STRINGS "${_path}" _lines REGEX "${regex}")
      if(_lines)
        set(${out} "${_source}" PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

function(velmora_test name)
  # RESOURCE_LOCK is the older spelling of REALTIME: whichever lock it names, the cases join the
  # one group.
  cmake_parse_arguments(A "REALTIME" "TIMEOUT;RESOURCE_LOCK;COST" "SOURCES;DEPS;LABELS;WAITING" ${ARGN})
  if(A_RESOURCE_LOCK)
    set(A_REALTIME TRUE)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(NOT A_REALTIME)
    velmora_source_matching(_source "BrowserHarness::start|RoomService::start|tc qdisc|UdpCut" ${A_SOURCES})
    if(_source)
      message(FATAL_ERROR "${name}: ${_source} starts Chromium or shapes traffic; "
                          "give velmora_test REALTIME so that it gets the cores it needs")
    endif()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  velmora_use_pch(${name} velmora_test_pch)
  list(JOIN A_LABELS "-" _labels)
  if(VELMORA_TEST_LABELS AND NOT _labels MATCHES "${VELMORA_TEST_LABELS}")
    # Not among the tests this build runs: neither built by default nor registered.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  # `velmora_unit_tests` builds the unit tests alone (the sanitizer build runs nothing else).
  if("unit" IN_LIST A_LABELS)
    if(NOT TARGET velmora_unit_tests)
      add_custom_target(velmora_unit_tests)
    endif()
    add_dependencies(velmora_unit_tests ${name})
    if(NOT VELMORA_UNIT_TESTS)
      # Left out of this build and its tests (scripts/test runs them in its sanitizer builds).
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
      return()
    endif()
  endif()
  # Discovered tests take one label (a list does not survive discovery): the labels joined by "-".
  # `ctest -L` matches a regular expression, so "-L unit" and "-L runtime" both find "unit-runtime".
  set(_properties LABELS "${_labels}" TIMEOUT ${A_TIMEOUT})
  if(DEFINED A_COST)
    list(APPEND _properties COST ${A_COST})
  endif()
  if(A_REALTIME)
    list(APPEND _properties RESOURCE_LOCK ${VELMORA_REALTIME_LOCK} PROCESSORS ${VELMORA_REALTIME_PROCESSORS})
  endif()
  if(NOT A_WAITING)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES ${_properties})
    return()
  endif()
  # The waiting cases are discovered apart from the others, each group with its own properties.
  foreach(_case IN LISTS A_WAITING)
    string(REPLACE "." ";" _parts "${_case}")
    list(GET _parts 0 _suite)
    list(GET _parts 1 _test)
    velmora_source_matching(_found "TEST(_F)?\\(${_suite}, *${_test}\\)" ${A_SOURCES})
    if(NOT _found)
      message(FATAL_ERROR "${name}: WAITING names ${_case}, which is no case of its sources")
    endif()
  endforeach()
  list(JOIN A_WAITING ":" _filter)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_FILTER "-${_filter}"
    PROPERTIES ${_properties})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_FILTER "${_filter}"
    PROPERTIES LABELS "${_labels}-wait" TIMEOUT ${A_TIMEOUT})
endfunction()

# velmora_fuzzer(<name> SOURCES ... DEPS ... MAX_LEN n [SECONDS n] [RSS_LIMIT_MB n] [CORPUS dirs...])
# A libFuzzer target, run by ctest for a bounded time in the fuzz build. The libraries it links are
# built with -fsanitize=fuzzer-no-link in that build (velmora_apply_sanitizers), so their edges guide
# it. MAX_LEN is the largest input it is given: near the bound its input has where it arrives.
# Seeds: the CORPUS folders (read only), and whatever the target writes when run as
# `<name> -write_seeds=DIR` (its `seeds()`, tests/fuzz/seeds.h), which the build does into <name>-seeds.
# New inputs it finds go to <name>-corpus in the build folder.
function(velmora_fuzzer name)
  cmake_parse_arguments(A "" "SECONDS;MAX_LEN;RSS_LIMIT_MB" "SOURCES;DEPS;CORPUS" ${ARGN})
  if(NOT VELMORA_FUZZ)
    return()
  endif()
  if(NOT A_MAX_LEN)
    message(FATAL_ERROR "${name}: give MAX_LEN, the bound of the input where it arrives")
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 60)
  endif()
  if(NOT A_RSS_LIMIT_MB)
    set(A_RSS_LIMIT_MB 2048)
  endif()
  add_executable(${name} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/seeds.cpp)
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS} -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set(_corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  set(_seeds ${CMAKE_CURRENT_BINARY_DIR}/${name}-seeds)
  file(MAKE_DIRECTORY ${_corpus} ${_seeds})
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:${name}> -write_seeds=${_seeds}
    COMMENT "seeds of ${name}")
  # -rss_limit_mb also bounds any one allocation (libFuzzer's -malloc_limit_mb defaults to it). An
  # input taking 30 s is a hang even with every target sharing two cores.
  add_test(NAME ${name}
    COMMAND ${name} -max_total_time=${A_SECONDS} -timeout=30 -max_len=${A_MAX_LEN} -rss_limit_mb=${A_RSS_LIMIT_MB}
            -print_final_stats=1 ${_corpus} ${_seeds} ${A_CORPUS})
  math(EXPR _limit "${A_SECONDS} + 120")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${_limit})
endfunction()

# velmora_bench(<name> SOURCES ... DEPS ...)
function(velmora_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()

# Adds every listed subdirectory that exists, so layers can arrive one at a time. With VELMORA_LAYERS
# set, libraries are still all added (a layer needs the ones below it), but tests, fuzzers and
# benchmarks only for the named layers.
macro(velmora_add_existing)
  foreach(_dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_dir}/CMakeLists.txt)
      if(NOT VELMORA_LAYERS OR _dir IN_LIST VELMORA_LAYERS)
        add_subdirectory(${_dir})
      elseif(CMAKE_CURRENT_SOURCE_DIR STREQUAL "${PROJECT_SOURCE_DIR}/src")
        # Built only as far as the selected tests need them.
        add_subdirectory(${_dir} EXCLUDE_FROM_ALL)
      endif()
    endif()
  endforeach()
endmacro()
