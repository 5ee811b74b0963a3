# Unit tests (GoogleTest, one ctest test per suite) and process-level tests (pytest, one ctest
# test per file or part of a file). Every test runs through tests/tools/test_launcher.cpp: with a
# private TMPDIR that is removed when it ends, and nothing it started outliving it. Each has a time
# limit, so that a test that hangs fails by name instead of holding the run.
enable_testing()
add_executable(vy_test_launcher ${CMAKE_SOURCE_DIR}/tests/tools/test_launcher.cpp)
# The launcher is the tests' frame, not code under test: it is built plainly in the sanitizer tree
# too (without the instrumentation, whose coverage hooks live in the program's library).
set_target_properties(vy_test_launcher PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
set(VY_TEST_LAUNCHER $<TARGET_FILE:vy_test_launcher>)
find_package(GTest REQUIRED)

# One ctest test per GoogleTest suite, its cases run in one process (`ctest -R Suite` picks a
# suite). Starting the instrumented test binary and its leak check at exit cost about as much
# processor time as all the cases run in it: one start per case was a quarter of the sanitizer
# pass. The suites are listed after each link (cmake/gtest_suites.cmake). COSTS names the long
# suites with their seconds in the sanitizer pass, so that ctest starts them among the first.
function(vy_add_gtest_suites target env costs)
  set(listed "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D BIN=$<TARGET_FILE:${target}> -D OUT=${listed}
      -D LAUNCHER=${VY_TEST_LAUNCHER} -D WORKDIR=${CMAKE_CURRENT_BINARY_DIR} -D ENV=${env}
      -D COSTS=${costs} -P ${CMAKE_SOURCE_DIR}/cmake/gtest_suites.cmake
    BYPRODUCTS ${listed} VERBATIM)
  file(WRITE "${include}" "if(EXISTS \"${listed}\")\n  include(\"${listed}\")\nelse()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include}")
endfunction()

if(VY_UNIT_SOURCES)
  target_sources(unit_tests PRIVATE ${VY_UNIT_SOURCES})
  target_link_libraries(unit_tests PRIVATE vycore GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(unit_tests PRIVATE VY_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # Test code is most of the build: it is optimised less and carries line tables only (file and
  # line still in every backtrace and sanitizer report), which halves its compile time; the
  # program's own code keeps the build type's flags. Under the sanitizers the optimiser took
  # 30% of the instrumented test files' compile time: there the test code is instrumented in full
  # but not optimised.
  if(VY_SANITIZE)
    target_compile_options(unit_tests PRIVATE -O0 -g1)
  else()
    target_compile_options(unit_tests PRIVATE -O1 -g1)
  endif()
  # The test files are compiled eight to a translation unit: each file alone spent most of its
  # compile on the same template code (GoogleTest's assertions, the JSON library, the standard
  # library), instantiated again in every file. Eight files of the first batch took 65
  # processor-seconds one by one and 38 together. Helpers local to a file therefore need names of
  # their own within their batch (the files in alphabetical order, eight at a time); the helpers
  # that several files use live in the shared headers here.
  # (g++ takes a file's anonymous-namespace fixture, as the base of a test declared in the batch's
  # included files, for a type that could leak out of its file: -Wsubobject-linkage.)
  set_target_properties(unit_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_compile_options(unit_tests PRIVATE -Wno-subobject-linkage)
  # Most of a test file's compile time went to the same headers (GoogleTest, the JSON library and
  # the standard library): they are compiled once for the binary.
  target_precompile_headers(unit_tests PRIVATE <gtest/gtest.h> <nlohmann/json.hpp> <algorithm> <array>
    <atomic> <chrono> <cmath> <cstdint> <cstring> <expected> <filesystem> <fstream> <functional> <map>
    <memory> <mutex> <optional> <random> <ranges> <set> <span> <sstream> <string> <string_view> <thread>
    <unordered_map> <vector>)
  set_target_properties(unit_tests PROPERTIES BUILD_RPATH "${VY_ORT_LIBDIR}")
  # The program's path is written out, not taken from $<TARGET_FILE:velmoranyorn>: in the suites'
  # listing step that expression would make every compile of the test binary wait for the program
  # to be linked, and the test files' batches, the longest compiles, would start last.
  vy_add_gtest_suites(unit_tests "VY_BIN=${CMAKE_BINARY_DIR}/velmoranyorn,VY_TEST_DATA=${CMAKE_SOURCE_DIR}/tests"
    "HttpCurl,56,OverlayRealServer,40")
endif()

file(GLOB VY_PY_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/proc/test_*.py)
# Tests that assert how long something took hold only on a quiet machine (and never under the
# sanitizers' slowdown): the test command leaves them out, scripts/timing-tests.sh runs them.
option(VY_TIMING_TESTS "also run the process tests that assert how long something took" OFF)
set(VY_PYTEST_SELECT -m "not timing")
if(VY_TIMING_TESTS AND NOT VY_SANITIZE)
  set(VY_PYTEST_SELECT)
endif()
# The long process-test files: seconds of one sanitizer pass on 8 cores (ctest -j16, the whole
# file, all its parts), and into how many parts the file is dealt (pytest --part,
# tests/proc/conftest.py) so that ctest runs them side by side. ctest starts the costliest tests
# first once it has timed a run of its own; these costs give a clean build that order too, so that
# no long file starts last. A file not listed costs 10.
set(VY_PY_LONG
  test_listen 689 3
  test_window_starts 200 1
  test_store_kills 378 3
  test_stop_waits 380 2
  test_xloss_sweep_windows 367 2
  test_overlay 367 2
  test_conversation 281 2
  test_editor_saves 240 2
  test_listen_bounds 231 2
  test_listen_restarts 450 3
  test_xloss_sweep_pick_lists 219 1
  test_cloud_mode 202 2
  test_xloss_sweep_daemon_2 194 1
  test_capture_faults 178 1
  test_paste_bounds 165 1
  test_speech_exit 165 1
  test_xloss_sweep_daemon_1 162 1
  test_command 160 2
  test_gui 131 1
  test_history_delete 130 1
  test_frozen_window_manager 123 1
  test_transcribe 129 1
  test_children 112 1
  test_snippets_overlay 110 1
  test_clipboard 97 1
  test_test_modes 95 1
  test_key_bursts 95 1
  test_paste 87 1
  test_paste_managers 300 3
  test_paste_handover 200 2
  test_paste_real_managers 240 3
  test_toolkit 84 1
  test_recognizer 84 1
  test_research_mode 81 1
  test_build_config 72 1
  test_history_overlay 66 1
  test_hotkey 63 1
  test_retranscribe 58 1
  test_local_runtime 58 1)
foreach(py ${VY_PY_TESTS})
  get_filename_component(name ${py} NAME_WE)
  set(cost 10)
  set(parts 1)
  list(FIND VY_PY_LONG ${name} at)
  if(at GREATER -1)
    math(EXPR at "${at} + 1")
    list(GET VY_PY_LONG ${at} cost)
    math(EXPR at "${at} + 1")
    list(GET VY_PY_LONG ${at} parts)
  endif()
  foreach(part RANGE 1 ${parts})
    if(parts EQUAL 1)
      set(test py_${name})
      set(select)
    else()
      set(test py_${name}_${part}of${parts})
      set(select --part ${part}/${parts})
    endif()
    math(EXPR part_cost "${cost} / ${parts}")
    add_test(NAME ${test}
      COMMAND ${VY_TEST_LAUNCHER} /usr/bin/python3 -m pytest -q -p no:cacheprovider ${VY_PYTEST_SELECT} ${select} ${py}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/proc)
    set_tests_properties(${test} PROPERTIES
      ENVIRONMENT "VY_BIN=$<TARGET_FILE:velmoranyorn>;VY_BUILD_DIR=${CMAKE_BINARY_DIR};VY_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
      TIMEOUT 900 COST ${part_cost})
  endforeach()
endforeach()
# The window starts run three programs and their X servers side by side, all busy at once: ctest
# counts them as three of its jobs, so that on a small machine they do not starve the tests beside
# them. The sanitizer pass leaves those starts out (the file's other tests are short).
if(NOT VY_SANITIZE)
  set_tests_properties(py_test_window_starts PROPERTIES PROCESSORS 3)
endif()

# Speech front end: a probe that the process tests drive, and the capture tests that link the
# audio module against a stand-in libasound for the cases a real device cannot produce.
add_executable(vy_speech_probe ${CMAKE_SOURCE_DIR}/tests/tools/speech_probe.cpp)
target_link_libraries(vy_speech_probe PRIVATE vycore)
set_target_properties(vy_speech_probe PROPERTIES BUILD_RPATH "${VY_ORT_LIBDIR}")
file(GLOB VY_FAKE_ALSA_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fake_alsa/*.cpp)
if(VY_FAKE_ALSA_SOURCES)
  add_executable(fake_alsa_tests ${VY_FAKE_ALSA_SOURCES})
  target_link_libraries(fake_alsa_tests PRIVATE vycore GTest::gtest GTest::gtest_main)
  vy_add_gtest_suites(fake_alsa_tests "" "")
endif()
