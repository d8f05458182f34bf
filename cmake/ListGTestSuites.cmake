# Writes OUTPUT: one add_test per suite that TEST_EXECUTABLE (with EXTRA_ARG) lists. Run by
# platform_gtest_suites after each build of a test program.
set(args "")
if(EXTRA_ARG)
  set(args "${EXTRA_ARG}")
endif()
execute_process(COMMAND "${TEST_EXECUTABLE}" ${args} --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed: ${status}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
set(count 0)
foreach(line IN LISTS lines)
  # A suite line starts in the first column and ends with its dot (a typed or parameterised
  # suite may add a comment after it); test lines are indented.
  if(line MATCHES "^([^ ]+)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    set(name "${PREFIX}${suite}")
    string(APPEND content
      "add_test([=[${name}]=] [=[${TEST_EXECUTABLE}]=] ${args} [=[--gtest_filter=${suite}.*]=])\n"
      # A test that hangs (a wait that lost its bound) fails instead of holding CI.
      "set_tests_properties([=[${name}]=] PROPERTIES TIMEOUT 300)\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} lists no test suite")
endif()
file(WRITE "${OUTPUT}" "${content}")
