# The applications controller: catalog, launch, sign-out, session options, the remote window
# list, window pixel frames and window commands.
add_library(zv_rail_apps STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ApplicationsController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ApplicationsController.h
  ${CMAKE_CURRENT_LIST_DIR}/PixelFrameAssembler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PixelFrameAssembler.h
  ${CMAKE_CURRENT_LIST_DIR}/WindowCommandText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WindowCommandText.h)
target_include_directories(zv_rail_apps PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_rail_apps PUBLIC Qt6::Core Qt6::Gui zv_rail zv_rail_window_rules PRIVATE zv_wire_media zv_diagnostics)
set_target_properties(zv_rail_apps PROPERTIES AUTOMOC ON)
