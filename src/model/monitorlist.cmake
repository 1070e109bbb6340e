# The remote monitor list model.
add_library(zv_monitor_list STATIC
  ${CMAKE_CURRENT_LIST_DIR}/MonitorListModel.cpp ${CMAKE_CURRENT_LIST_DIR}/MonitorListModel.h)
target_include_directories(zv_monitor_list PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_monitor_list PUBLIC Qt6::Core zv_records)
set_target_properties(zv_monitor_list PROPERTIES AUTOMOC ON)
