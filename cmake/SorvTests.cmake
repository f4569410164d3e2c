# Test registration shared by every module.
#
#   sorv_gtest(<target> [THREADED <suite>...])
#
# registers the GoogleTest suites of <target> with CTest. The suites named
# after THREADED start threads: their tests carry the label "threads", and the
# ThreadSanitizer stage of ./run test builds the target `threaded_tests` (every
# test program with such suites) and runs `ctest -L threads`. The target
# `all_tests` builds every test program with what it loads, and nothing else.
# Test programs are compiled with -O0 whatever the build type, and with line
# tables only in the RelWithDebInfo tree.
#
# In the ThreadSanitizer tree (SORV_TSAN) a test program is built from its
# *_test.cpp files that define a THREADED suite (TEST, TEST_F, TEST_P or
# TYPED_TEST naming it) and all its other sources; the rest would only be
# compiled and never run there. When a THREADED suite is found in none of the
# files, every file stays.
#
# SORV_TEST_UNITY_BATCH (a cache variable, 12 unless set) compiles each test
# program's sources in batches of that many, one translation unit per batch;
# 0 compiles every file on its own, which finds a name that two files of one
# batch both define (docs/style.md, "Tests"). Generated sources and files with
# options of their own are never batched.
include_guard(GLOBAL)

set(SORV_TEST_UNITY_BATCH 12 CACHE STRING "Test sources per unity batch (0: every file on its own)")
include(GoogleTest)

# Keeps in <target>'s sources the *_test.cpp files that define one of the
# suites named in <suites>, and every source that is not a *_test.cpp file.
function(_sorv_keep_threaded_sources target suites)
  get_target_property(sources ${target} SOURCES)
  get_target_property(folder ${target} SOURCE_DIR)
  set(kept "")
  set(found "")
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "_test\\.cpp$")
      list(APPEND kept ${source})
      continue()
    endif()
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${folder}")
    file(READ "${path}" text)
    set(defines FALSE)
    foreach(suite IN LISTS suites)
      if(text MATCHES "(TEST|TEST_F|TEST_P|TYPED_TEST)[ \t\r\n]*\\([ \t\r\n]*${suite}[ \t\r\n]*,")
        set(defines TRUE)
        list(APPEND found ${suite})
      endif()
    endforeach()
    if(defines)
      list(APPEND kept ${source})
    endif()
  endforeach()
  foreach(suite IN LISTS suites)
    if(NOT suite IN_LIST found)
      message(STATUS "${target}: no file defines the threaded suite ${suite}; every test file is built")
      return()
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()

function(sorv_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "THREADED")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "sorv_gtest(${target}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  set_property(GLOBAL APPEND PROPERTY SORV_TEST_TARGETS ${target})
  # Test programs are built without optimization in every tree: the code
  # under test keeps its tree's level, and the test code, where the build
  # spends most of its time, compiles about twice as fast.
  target_compile_options(${target} PRIVATE -O0)
  # Line tables only in the release tree's test programs too (the sanitizer
  # trees have them everywhere): failures and backtraces still name file and
  # line, and their compiles and links are much lighter. A Debug tree keeps
  # full information for stepping through a test.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${target} PRIVATE ${sorv_line_tables})
  endif()
  # GoogleTest and the standard headers the tests use most take about half of
  # a test file's compile time; each test program compiles them once.
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <atomic> <cmath> <cstring> <filesystem>
                                              <functional> <limits> <string> <thread> <vector>)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Without the header files' times in it, a precompiled header that ccache
    # restores in another checkout still fits.
    target_compile_options(${target} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
  if(SORV_TEST_UNITY_BATCH GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${SORV_TEST_UNITY_BATCH})
  endif()
  if(SORV_FUZZ)
    # The fuzzers' coverage is of no use in a test program and doubles its
    # compile time.
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  if(NOT ARG_THREADED)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST)
    return()
  endif()
  if(SORV_TSAN)
    _sorv_keep_threaded_sources(${target} "${ARG_THREADED}")
  endif()
  list(TRANSFORM ARG_THREADED APPEND ".*" OUTPUT_VARIABLE patterns)
  list(JOIN patterns ":" filter)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_FILTER "-${filter}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_FILTER "${filter}" PROPERTIES LABELS threads)
  set_property(GLOBAL APPEND PROPERTY SORV_THREADED_TEST_TARGETS ${target})
endfunction()

# Called once, after every module: the aggregate targets. Sources generated
# into the build folder (type library tables) stay out of the test programs'
# batches: they are added after sorv_gtest and share names across libraries.
function(sorv_test_aggregates)
  get_property(all GLOBAL PROPERTY SORV_TEST_TARGETS)
  if(SORV_TEST_UNITY_BATCH GREATER 0)
    foreach(target IN LISTS all)
      get_target_property(sources ${target} SOURCES)
      set(generated "")
      set(own 0)
      foreach(source IN LISTS sources)
        string(FIND "${source}" "${CMAKE_BINARY_DIR}/" at)
        if(at EQUAL 0)
          list(APPEND generated ${source})
        elseif(source MATCHES "\\.cpp$")
          math(EXPR own "${own} + 1")
        endif()
      endforeach()
      if(generated)
        set_source_files_properties(${generated} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
      # A program of one source gains nothing from a batch, and GCC would
      # take its file for a header (-Wsubobject-linkage).
      if(own LESS 2)
        set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
      endif()
    endforeach()
  endif()
  get_property(threaded GLOBAL PROPERTY SORV_THREADED_TEST_TARGETS)
  add_custom_target(all_tests DEPENDS ${all})
  add_custom_target(threaded_tests DEPENDS ${threaded})
endfunction()
