# Test-only driver of the conversation loop with a stand-in for speaking (driven by tests/proc).
add_executable(conversation_turn ${CMAKE_SOURCE_DIR}/tests/tools/conversation_turn.cpp)
target_link_libraries(conversation_turn PRIVATE vycore)
set_target_properties(conversation_turn PROPERTIES BUILD_RPATH "${VY_ORT_LIBDIR}")
