# Test-only executables of the listen daemon's building blocks (driven by tests/proc).
file(GLOB VY_LISTEN_TOOLS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/tools/hotkey_*.cpp)
foreach(src ${VY_LISTEN_TOOLS})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE vycore)
endforeach()
