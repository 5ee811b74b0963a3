# Unit tests (GoogleTest, one binary) and process-level tests (pytest, one ctest test per file).
# Every test runs with a private TMPDIR that is removed when it ends (tests/tools/private_tmpdir.sh;
# for the GoogleTest binaries it is the launcher that gtest_discover_tests puts in front of them).
enable_testing()
set(VY_TEST_LAUNCHER ${CMAKE_SOURCE_DIR}/tests/tools/private_tmpdir.sh)
find_package(GTest REQUIRED)
include(GoogleTest)

file(GLOB VY_UNIT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*.cpp)
if(VY_UNIT_SOURCES)
  add_executable(unit_tests ${VY_UNIT_SOURCES})
  target_link_libraries(unit_tests PRIVATE vycore GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(unit_tests PRIVATE VY_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # Test code is most of the build: it is optimised less and carries line tables only (file and
  # line still in every backtrace and sanitizer report), which halves its compile time; the
  # program's own code keeps the build type's flags.
  target_compile_options(unit_tests PRIVATE -O1 -g1)
  # Most of a test file's compile time went to the same headers (GoogleTest, the JSON library and
  # the standard library): they are compiled once for the binary.
  target_precompile_headers(unit_tests PRIVATE <gtest/gtest.h> <nlohmann/json.hpp> <algorithm> <array>
    <atomic> <chrono> <cmath> <cstdint> <cstring> <expected> <filesystem> <fstream> <functional> <map>
    <memory> <mutex> <optional> <random> <ranges> <set> <span> <sstream> <string> <string_view> <thread>
    <unordered_map> <vector>)
  set_target_properties(unit_tests PROPERTIES BUILD_RPATH "${VY_ORT_LIBDIR}"
    CROSSCOMPILING_EMULATOR "${VY_TEST_LAUNCHER}")
  gtest_discover_tests(unit_tests DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VY_BIN=$<TARGET_FILE:velmoranyorn>;VY_TEST_DATA=${CMAKE_SOURCE_DIR}/tests")
endif()

file(GLOB VY_PY_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/proc/test_*.py)
# Tests that assert how long something took hold only on a quiet machine (and never under the
# sanitizers' slowdown): the test command leaves them out, scripts/timing-tests.sh runs them.
option(VY_TIMING_TESTS "also run the process tests that assert how long something took" OFF)
set(VY_PYTEST_SELECT -m "not timing")
if(VY_TIMING_TESTS AND NOT VY_SANITIZE)
  set(VY_PYTEST_SELECT)
endif()
# The long process-test files: seconds of one plain run pinned to 2 cores (ctest -j2, the whole
# file), and into how many parts the file is dealt (pytest --part, tests/proc/conftest.py) so that
# ctest runs them side by side. test_store_kills counts its sanitizer run, about three times as
# long as its plain one. ctest starts the costliest tests first once it has timed a run of its
# own; these costs give a clean build that order too, so that no long file starts last.
set(VY_PY_LONG
  test_listen 190 3
  test_editor_saves 100 2
  test_listen_bounds 92 2
  test_overlay 84 2
  test_cloud_mode 82 2
  test_xloss_sweep_daemon_2 66 1
  test_conversation 61 2
  test_xloss_sweep_daemon_1 58 1
  test_key_bursts 54 1
  test_transcribe 47 1
  test_capture_faults 44 1
  test_paste 44 1
  test_command 43 2
  test_retranscribe 40 1
  test_paste_bounds 37 1
  test_xloss_sweep_windows 37 2
  test_gui 36 1
  test_local_runtime 33 1
  test_store_kills 120 3
  test_children 32 1
  test_speech_exit 29 1
  test_xloss_sweep_pick_lists 27 1
  test_snippets_overlay 26 1
  test_clipboard 19 1
  test_test_modes 14 1
  test_toolkit 11 1
  test_research_mode 11 1
  test_history_overlay 10 1)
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

# Speech front end: a probe that the process tests drive, and the capture tests that link the
# audio module against a stand-in libasound for the cases a real device cannot produce.
add_executable(vy_speech_probe ${CMAKE_SOURCE_DIR}/tests/tools/speech_probe.cpp)
target_link_libraries(vy_speech_probe PRIVATE vycore)
set_target_properties(vy_speech_probe PROPERTIES BUILD_RPATH "${VY_ORT_LIBDIR}")
file(GLOB VY_FAKE_ALSA_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fake_alsa/*.cpp)
if(VY_FAKE_ALSA_SOURCES)
  add_executable(fake_alsa_tests ${VY_FAKE_ALSA_SOURCES})
  target_link_libraries(fake_alsa_tests PRIVATE vycore GTest::gtest GTest::gtest_main)
  set_target_properties(fake_alsa_tests PROPERTIES CROSSCOMPILING_EMULATOR "${VY_TEST_LAUNCHER}")
  gtest_discover_tests(fake_alsa_tests DISCOVERY_TIMEOUT 60)
endif()
