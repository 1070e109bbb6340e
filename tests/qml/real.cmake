# The QML client with the real controller against the local test service and test host:
# a private display with a window manager and two RandR monitors (3200 x 1080), inside
# the service's namespace. Writes its screenshots to <build>/qml-screenshots.
# (The same condition as the test host's, which is defined after this file.)
if(TARGET zv_session AND TARGET zv_session_media_tracks AND NOT ZV_SANITIZE STREQUAL "thread")
  zv_add_test(qml_real_session_test DISPLAY NO_MAIN
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/RealSessionTest.cpp
    LIBS zv_app zv_test_service Qt6::Test Qt6::QuickControls2
    LABELS network
    TIMEOUT 300
    WRAPPER ${PROJECT_SOURCE_DIR}/tests/service/run-in-namespace
            ${PROJECT_SOURCE_DIR}/tests/support/own-display --wm --screen 3200x1080)
  if(TARGET qml_real_session_test)
    zv_test_uses_host(qml_real_session_test)
    target_compile_definitions(qml_real_session_test PRIVATE
      ZV_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/qml-screenshots")
    set_tests_properties(qml_real_session_test PROPERTIES RUN_SERIAL TRUE)
  endif()
endif()
