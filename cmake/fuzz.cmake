# Fuzz targets: one executable per reader of outside bytes (tests/fuzz/fuzz_<name>.cpp), each
# with the shared driver. Every build replays each target's corpus (tests/fuzz/corpus/<name>/)
# as a test. In the sanitizer build they are also linked with the AFL++ runtime (its fork
# server, persistent loop and shared-memory input) for afl-fuzz (scripts/fuzz.sh).
find_file(VY_AFL_RUNTIME afl-compiler-rt.o PATHS /usr/lib/afl /usr/local/lib/afl NO_DEFAULT_PATH
  DOC "the AFL++ runtime object (Debian package afl++)")
file(GLOB VY_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_*.cpp)
list(REMOVE_ITEM VY_FUZZ_SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_driver.cpp)
add_custom_target(fuzz_targets)
foreach(src ${VY_FUZZ_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src} ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_driver.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz)
  target_link_libraries(${name} PRIVATE vycore)
  if(VY_SANITIZE AND VY_AFL_RUNTIME)
    target_compile_definitions(${name} PRIVATE VY_AFL)
    target_link_libraries(${name} PRIVATE ${VY_AFL_RUNTIME})
  endif()
  set_target_properties(${name} PROPERTIES BUILD_RPATH "${VY_ORT_LIBDIR}" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzz_targets ${name})
  string(REGEX REPLACE "^fuzz_" "" corpus ${name})
  add_test(NAME ${name}_corpus COMMAND ${VY_TEST_LAUNCHER} $<TARGET_FILE:${name}> ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${corpus})
  set_tests_properties(${name}_corpus PROPERTIES TIMEOUT 600)
endforeach()
