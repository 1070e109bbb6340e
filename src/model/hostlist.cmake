# The host list model.
add_library(zv_host_list STATIC
  ${CMAKE_CURRENT_LIST_DIR}/HostListModel.cpp ${CMAKE_CURRENT_LIST_DIR}/HostListModel.h)
target_include_directories(zv_host_list PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_host_list PUBLIC Qt6::Core zv_diagnostics)
set_target_properties(zv_host_list PROPERTIES AUTOMOC ON)
