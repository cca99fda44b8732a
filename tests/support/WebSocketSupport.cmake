# A WebSocket client's side of the web port's parts: frames written and read as a client does
# them, and a session's reads and frames taken whole. The layer's tests and the fuzz targets both
# use it, and either may be built without the other, so each includes this file.
include_guard(GLOBAL)
add_library(vornel_test_websocket STATIC
  ${CMAKE_CURRENT_LIST_DIR}/WebSocketFrames.cpp ${CMAKE_CURRENT_LIST_DIR}/WebSocketFrames.h
  ${CMAKE_CURRENT_LIST_DIR}/WebSocketSessionIo.cpp ${CMAKE_CURRENT_LIST_DIR}/WebSocketSessionIo.h)
# Included by folder, as "support/Name.h".
target_include_directories(vornel_test_websocket PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(vornel_test_websocket PUBLIC vornel_network Qt6::Core)
# The session is the layer's own part.
target_compile_definitions(vornel_test_websocket PRIVATE VORNEL_NETWORK_INTERNALS)
