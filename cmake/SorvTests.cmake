# Test registration shared by every module.
#
#   sorv_gtest(<target> [THREADED <suite>...])
#
# registers the GoogleTest suites of <target> with CTest. The suites named
# after THREADED start threads: their tests carry the label "threads", and the
# ThreadSanitizer stage of ./run test builds the target `threaded_tests` (every
# test program with such suites) and runs `ctest -L threads`. The target
# `all_tests` builds every test program with what it loads, and nothing else.
include_guard(GLOBAL)
include(GoogleTest)

function(sorv_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "THREADED")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "sorv_gtest(${target}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  set_property(GLOBAL APPEND PROPERTY SORV_TEST_TARGETS ${target})
  if(NOT ARG_THREADED)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST)
    return()
  endif()
  list(TRANSFORM ARG_THREADED APPEND ".*" OUTPUT_VARIABLE patterns)
  list(JOIN patterns ":" filter)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_FILTER "-${filter}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_FILTER "${filter}" PROPERTIES LABELS threads)
  set_property(GLOBAL APPEND PROPERTY SORV_THREADED_TEST_TARGETS ${target})
endfunction()

# Called once, after every module: the aggregate targets.
function(sorv_test_aggregates)
  get_property(all GLOBAL PROPERTY SORV_TEST_TARGETS)
  get_property(threaded GLOBAL PROPERTY SORV_THREADED_TEST_TARGETS)
  add_custom_target(all_tests DEPENDS ${all})
  add_custom_target(threaded_tests DEPENDS ${threaded})
endfunction()
