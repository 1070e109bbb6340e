# The controller's client-display mirror against a private X server with two RandR monitors.
zv_add_test(controller_displays_test DISPLAY NO_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ControllerDisplaysTest.cpp
  LIBS zv_app Qt6::Widgets)
