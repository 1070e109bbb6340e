# The controller's record work that needs no controller state (ControlRecords.h: the texts
# of the host's session reports, stream-configuration checks, the records it builds) and
# the host's cursor shapes as images (CursorShape.h): Qt Core and Gui only, so the fuzz
# build has them too.
add_library(zv_control_records STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ControlRecords.cpp ${CMAKE_CURRENT_LIST_DIR}/ControlRecords.h
  ${CMAKE_CURRENT_LIST_DIR}/CursorShape.cpp ${CMAKE_CURRENT_LIST_DIR}/CursorShape.h)
target_include_directories(zv_control_records PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_control_records PUBLIC Qt6::Core Qt6::Gui zv_control_routing zv_records zv_rail)
