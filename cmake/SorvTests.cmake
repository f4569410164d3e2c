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
  else()
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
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

# Tests that the sanitizer trees compile out (an address space limit or an
# allocation no system can satisfy: SORV_TESTING_SANITIZER_ALLOCATOR in
# testing/child_process.h) run in the RelWithDebInfo tree only. So that
# `./run test` need not build the whole test program there for them,
#
#   sorv_unsanitized_tests(<target> FILES <test-file>... TESTS <Suite.Name>...)
#
# builds <target>_unsanitized from those files and <target>'s sources that are
# not *_test.cpp files, with <target>'s libraries, definitions, options and
# dependencies, and registers only the named tests, labelled "unsanitized"
# (built by the target `unsanitized_tests`). Called at the end of the folder
# that declares <target>, after its last source is added. Not in the
# sanitizer trees, where those tests are skipped.
function(sorv_unsanitized_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "FILES;TESTS")
  if(ARG_UNPARSED_ARGUMENTS OR NOT ARG_FILES OR NOT ARG_TESTS)
    message(FATAL_ERROR "sorv_unsanitized_tests(${target} FILES <file>... TESTS <Suite.Name>...)")
  endif()
  if(SORV_SANITIZE OR SORV_TSAN)
    return()
  endif()
  set(subset ${target}_unsanitized)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  add_executable(${subset} ${ARG_FILES} ${sources})
  # Without the precompiled header: for a file or two it costs more than it
  # saves.
  foreach(property IN ITEMS LINK_LIBRARIES INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
    get_target_property(value ${target} ${property})
    if(value)
      set_property(TARGET ${subset} PROPERTY ${property} "${value}")
    endif()
  endforeach()
  get_target_property(dependencies ${target} MANUALLY_ADDED_DEPENDENCIES)
  if(dependencies)
    add_dependencies(${subset} ${dependencies})
  endif()
  list(JOIN ARG_TESTS ":" filter)
  gtest_discover_tests(${subset} DISCOVERY_MODE PRE_TEST TEST_FILTER "${filter}" TEST_PREFIX "unsanitized/"
                       PROPERTIES LABELS unsanitized)
  set_property(GLOBAL APPEND PROPERTY SORV_UNSANITIZED_TEST_TARGETS ${subset})
endfunction()

# Called once, after every module: the batching rules and the aggregate
# targets. Sources generated into the build folder (type library tables) stay
# out of every target's batches: they are added after the target is made and
# share names across libraries.
function(sorv_test_aggregates)
  _sorv_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(unity ${target} UNITY_BUILD)
    if(NOT unity)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    set(generated "")
    set(own 0)
    foreach(source IN LISTS sources)
      string(FIND "${source}" "${CMAKE_BINARY_DIR}/" at)
      if(at EQUAL 0)
        list(APPEND generated ${source})
      elseif(source MATCHES "\\.(cpp|cc)$")
        math(EXPR own "${own} + 1")
      endif()
    endforeach()
    if(generated)
      set_source_files_properties(${generated} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    # A target of one source gains nothing from a batch, and GCC would
    # take its file for a header (-Wsubobject-linkage).
    if(own LESS 2)
      set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
    endif()
  endforeach()
  get_property(all GLOBAL PROPERTY SORV_TEST_TARGETS)
  get_property(threaded GLOBAL PROPERTY SORV_THREADED_TEST_TARGETS)
  add_custom_target(all_tests DEPENDS ${all})
  add_custom_target(threaded_tests DEPENDS ${threaded})
  get_property(unsanitized GLOBAL PROPERTY SORV_UNSANITIZED_TEST_TARGETS)
  add_custom_target(unsanitized_tests DEPENDS ${unsanitized})
  _sorv_products_target()
endfunction()

# Every target of <folder> and the folders below it, into <out>.
function(_sorv_targets_below folder out)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(folders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(below IN LISTS folders)
    _sorv_targets_below(${below} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The target `products`: what users run (libraries, servers, tools,
# benchmarks) and the parts of ./run demo, without the test programs and the
# modules and programs only they load (those declared in a tests folder),
# nor the fuzz targets. ./run test builds it in the RelWithDebInfo tree,
# where the tests themselves do not run (they run in the sanitizer trees).
function(_sorv_products_target)
  get_property(tests GLOBAL PROPERTY SORV_TEST_TARGETS)
  get_property(unsanitized GLOBAL PROPERTY SORV_UNSANITIZED_TEST_TARGETS)
  get_property(fuzz GLOBAL PROPERTY SORV_FUZZ_TARGETS)
  _sorv_targets_below(${PROJECT_SOURCE_DIR} targets)
  # The demo registers the platform's test server and runs its client.
  set(products platform_testserver platform_testclient)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(folder ${target} SOURCE_DIR)
    if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY|STATIC_LIBRARY|OBJECT_LIBRARY)$"
       OR folder MATCHES "/tests(/|$)" OR target IN_LIST tests OR target IN_LIST unsanitized
       OR target IN_LIST fuzz)
      continue()
    endif()
    list(APPEND products ${target})
  endforeach()
  add_custom_target(products DEPENDS ${products})
endfunction()
