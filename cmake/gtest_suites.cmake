# Run after a GoogleTest binary is linked (cmake -P): lists its suites and writes OUT, a ctest file
# with one test per suite that runs the suite's cases in one process, through LAUNCHER.
#   -D BIN=<binary> -D OUT=<file> -D LAUNCHER=<program> -D WORKDIR=<folder> -D ENV=<a,b,c>
#   -D COSTS=<suite,seconds,...> (the known long suites; every other suite costs 1)
# ENV and COSTS use commas because a semicolon would split the custom command's arguments.
execute_process(COMMAND "${BIN}" --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${BIN} --gtest_list_tests failed (${rc}): ${errors}")
endif()
string(REPLACE "," ";" env "${ENV}")
string(REPLACE "," ";" costs "${COSTS}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "# Written by cmake/gtest_suites.cmake from ${BIN} --gtest_list_tests\n")
set(count 0)
foreach(line IN LISTS lines)
  # A suite line is flush left and ends with a dot (a typed suite's line carries a comment after
  # it); the cases under it are indented. Anything else (gtest_main's banner) is not a suite.
  string(REGEX REPLACE "[ ]*#.*$" "" line "${line}")
  if(NOT line MATCHES "^([^ ].*)\\.$")
    continue()
  endif()
  set(suite "${CMAKE_MATCH_1}")
  set(cost 1)
  list(FIND costs "${suite}" at)
  if(at GREATER -1)
    math(EXPR at "${at} + 1")
    list(GET costs ${at} cost)
  endif()
  string(APPEND script
    "add_test([==[${suite}]==] \"${LAUNCHER}\" \"${BIN}\" [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY \"${WORKDIR}\"\n"
    "  ENVIRONMENT \"${env}\" COST ${cost} TIMEOUT 600)\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${BIN} --gtest_list_tests named no suite")
endif()
file(WRITE "${OUT}" "${script}")
