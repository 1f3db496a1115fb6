# One ctest entry per GoogleTest suite of a test binary, so that `ctest -j`
# runs the suites of one binary side by side instead of one long serial
# entry. A suite runs in one process (--gtest_filter=Suite.*): a process per
# test case would cost more than the cases themselves under the sanitizers.
#
# The suites are read from the binary itself (--gtest_list_tests) when ctest
# starts, not at build time: the ThreadSanitizer build never runs its
# binaries outside scripts/tsan.sh's address layout. The list is kept beside
# the binary and read again only when the binary is newer.
#
#   vardo_add_gtest_suites(TARGET [LABELS label...] [TIMEOUT seconds] [ARGS arg...])
#
# A binary that is not built, or that lists no suite, gives one failing
# entry of its name: a build that lost its tests fails instead of passing
# with nothing run.
function(vardo_add_gtest_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "LABELS;ARGS")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 600)
  endif()
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.txt")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  # Bracket arguments: the values reach the generated script as written.
  set(content "set(binary [==[$<TARGET_FILE:${target}>]==])
set(list_file [==[${list_file}]==])
set(name [==[${target}]==])
set(test_args [==[${arg_ARGS}]==])
set(labels [==[${arg_LABELS}]==])
set(timeout ${arg_TIMEOUT})
")
  string(APPEND content [==[
if(NOT EXISTS "${binary}")
  add_test("${name}_NOT_BUILT" "${name}_NOT_BUILT")
  return()
endif()
if(NOT EXISTS "${list_file}" OR "${binary}" IS_NEWER_THAN "${list_file}")
  execute_process(COMMAND "${binary}" --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  set(suites "")
  if(status EQUAL 0)
    # Suite lines start in the first column and end with a dot, before any
    # "# TypeParam = ..." comment; the cases under them are indented.
    string(REPLACE "\n" ";" lines "${listing}")
    foreach(line IN LISTS lines)
      if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
        list(APPEND suites "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endif()
  # Kept only when read whole: a binary being linked right now lists again
  # next time instead of leaving an empty list behind.
  if(NOT suites)
    add_test("${name}_LISTS_NO_SUITE" "${name}_LISTS_NO_SUITE")
    return()
  endif()
  list(JOIN suites "\n" text)
  file(WRITE "${list_file}" "${text}\n")
endif()
file(STRINGS "${list_file}" suites)
foreach(suite IN LISTS suites)
  add_test("${name}.${suite}" "${binary}" ${test_args} "--gtest_filter=${suite}.*")
  set_tests_properties("${name}.${suite}" PROPERTIES LABELS "${labels}" TIMEOUT ${timeout})
endforeach()
]==])
  file(GENERATE OUTPUT "${include_file}" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
