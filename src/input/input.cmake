# The input controller: key routing, input records, pacing and paste.
add_library(zv_input STATIC
  ${CMAKE_CURRENT_LIST_DIR}/InputController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/InputController.h
  ${CMAKE_CURRENT_LIST_DIR}/InputPacer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/InputPacer.h
  ${CMAKE_CURRENT_LIST_DIR}/InputRecords.cpp
  ${CMAKE_CURRENT_LIST_DIR}/InputRecords.h
  ${CMAKE_CURRENT_LIST_DIR}/InputRecordSink.h
)
target_include_directories(zv_input PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_input PUBLIC Qt6::Gui zv_records zv_diagnostics zv_platform_x11input)
set_target_properties(zv_input PROPERTIES AUTOMOC ON)
