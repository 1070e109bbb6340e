# The local windows of remote application windows: the registry, the window (frame, move,
# resize, shape) and its frame-rate badge; X11 through xcb and its Shape extension.
pkg_check_modules(ZV_XCB_SHAPE REQUIRED IMPORTED_TARGET xcb xcb-shape)
add_library(zv_rail_windows STATIC
  ${CMAKE_CURRENT_LIST_DIR}/NativeWindows.cpp ${CMAKE_CURRENT_LIST_DIR}/NativeWindows.h
  ${CMAKE_CURRENT_LIST_DIR}/RemoteWindow.cpp ${CMAKE_CURRENT_LIST_DIR}/RemoteWindow.h
  ${CMAKE_CURRENT_LIST_DIR}/RemoteWindowHost.h
  ${CMAKE_CURRENT_LIST_DIR}/FrameRateLabel.cpp ${CMAKE_CURRENT_LIST_DIR}/FrameRateLabel.h
  ${CMAKE_CURRENT_LIST_DIR}/X11Windows.cpp ${CMAKE_CURRENT_LIST_DIR}/X11Windows.h)
target_include_directories(zv_rail_windows PUBLIC ${PROJECT_SOURCE_DIR}/src)
set_target_properties(zv_rail_windows PROPERTIES AUTOMOC ON)  # RemoteWindowHost's signals
# The windows reach the session through RemoteWindowHost, which the application controller
# provides.
target_link_libraries(zv_rail_windows PUBLIC Qt6::Gui Qt6::Quick zv_rail_apps zv_rail_window_rules zv_video zv_input
                      zv_diagnostics PkgConfig::ZV_XCB_SHAPE)
