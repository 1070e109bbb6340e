zv_add_test(applications_controller_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ApplicationsControllerTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/WindowCommandsTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/RailControllerReplayTest.cpp
  LIBS zv_rail_apps zv_wire_media zv_records Qt6::Test ZLIB::ZLIB PkgConfig::TURBOJPEG)
if(TARGET applications_controller_test)
  target_compile_definitions(applications_controller_test PRIVATE
    ZV_RAIL_CONTROLLER_SEEDS="${PROJECT_SOURCE_DIR}/fuzz/rail/corpus/applications-controller")
endif()

# Remote application windows end to end: the controller against the local test service and
# the test host's applications scenario, on a display of its own with a window manager.
if(TARGET zv_session AND TARGET zv_session_media_tracks AND TARGET zv_test_x11
   AND NOT ZV_SANITIZE STREQUAL "thread")
  zv_add_test(remote_windows_test DISPLAY
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/RemoteWindowsTest.cpp
    LIBS zv_app zv_rail_windows zv_test_service zv_test_x11 Qt6::Test
    LABELS network
    TIMEOUT 240
    WRAPPER ${PROJECT_SOURCE_DIR}/tests/service/run-in-namespace ${PROJECT_SOURCE_DIR}/tests/support/own-display --wm)
  if(TARGET remote_windows_test)
    zv_test_uses_host(remote_windows_test)
    target_compile_definitions(remote_windows_test PRIVATE
      ZV_SCREENSHOT_DIR="${CMAKE_CURRENT_BINARY_DIR}")
    # The host's own window changes once more with the client scaled by 2: the host's pixels
    # stay the X server's pixels.
    add_test(NAME remote_windows_scaled_test
             COMMAND ${PROJECT_SOURCE_DIR}/tests/service/run-in-namespace
                     ${PROJECT_SOURCE_DIR}/tests/support/own-display --wm
                     $<TARGET_FILE:remote_windows_test>
                     --gtest_filter=RemoteWindowsSession.TheHostMovesResizesMinimizesMaximizesAndRestoresAWindow)
    foreach(property ENVIRONMENT LABELS TIMEOUT SKIP_REGULAR_EXPRESSION)
      get_test_property(remote_windows_test ${property} value)
      set_property(TEST remote_windows_scaled_test PROPERTY ${property} ${value})
    endforeach()
    set_property(TEST remote_windows_scaled_test APPEND PROPERTY ENVIRONMENT QT_SCALE_FACTOR=2)
  endif()
endif()

# The remote window's rules without a network (offscreen platform).
zv_add_test(remote_window_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RemoteWindowTest.cpp
  LIBS zv_app zv_rail_windows zv_wire_media Qt6::Test ZLIB::ZLIB)
