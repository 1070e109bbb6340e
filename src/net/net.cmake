# The service API client: HTTPS with JSON over HTTP/2.
add_library(zv_net STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ApiClient.cpp ${CMAKE_CURRENT_LIST_DIR}/ApiClient.h
  ${CMAKE_CURRENT_LIST_DIR}/ApiReplies.cpp ${CMAKE_CURRENT_LIST_DIR}/ApiReplies.h)
target_include_directories(zv_net PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_net PUBLIC Qt6::Core Qt6::Network zv_diagnostics)
set_target_properties(zv_net PROPERTIES AUTOMOC ON)
