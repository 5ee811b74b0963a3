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
foreach(py ${VY_PY_TESTS})
  get_filename_component(name ${py} NAME_WE)
  add_test(NAME py_${name}
    COMMAND ${VY_TEST_LAUNCHER} /usr/bin/python3 -m pytest -q -p no:cacheprovider ${VY_PYTEST_SELECT} ${py}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/proc)
  set_tests_properties(py_${name} PROPERTIES
    ENVIRONMENT "VY_BIN=$<TARGET_FILE:velmoranyorn>;VY_BUILD_DIR=${CMAKE_BINARY_DIR};VY_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    TIMEOUT 900)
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
