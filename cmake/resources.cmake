# Build-time resources. Scripts under resources/ draw the window icon and write the window
# layer's built-in bitmap font; the TTF font (VY_FONT) and the icon are embedded into vycore
# with .incbin, so the executable carries both.
set(VY_GEN ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${VY_GEN})
set(VY_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with Pillow, for the resource scripts")
set(VY_ICON_PNG ${VY_GEN}/icon.png)

add_custom_command(OUTPUT ${VY_ICON_PNG}
  COMMAND ${VY_PYTHON} ${CMAKE_SOURCE_DIR}/resources/make_icon.py ${VY_ICON_PNG}
  DEPENDS ${CMAKE_SOURCE_DIR}/resources/make_icon.py
  COMMENT "Drawing the window icon" VERBATIM)
add_custom_command(OUTPUT ${VY_GEN}/toolkit_default_font.inc
  COMMAND ${VY_PYTHON} ${CMAKE_SOURCE_DIR}/resources/make_default_font.py ${VY_GEN}/toolkit_default_font.inc
  DEPENDS ${CMAKE_SOURCE_DIR}/resources/make_default_font.py
  COMMENT "Writing the built-in bitmap font" VERBATIM)

configure_file(${CMAKE_SOURCE_DIR}/resources/embedded.S.in ${VY_GEN}/embedded_resources.S @ONLY)
set_source_files_properties(${VY_GEN}/embedded_resources.S PROPERTIES OBJECT_DEPENDS "${VY_ICON_PNG};${VY_FONT}")
target_sources(vycore PRIVATE ${VY_GEN}/embedded_resources.S ${VY_ICON_PNG} ${VY_GEN}/toolkit_default_font.inc)
