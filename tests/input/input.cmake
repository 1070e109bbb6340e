# The input controller and its X11 services need Qt and xcb: not in the Qt-free builds.
if(ZV_CORE_ONLY)
  return()
endif()
zv_add_test(zv_input_keytables_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/KeyTablesTest.cpp
            LIBS zv_platform_keys zv_input)
zv_add_test(zv_input_controller_test QT SOURCES ${CMAKE_CURRENT_LIST_DIR}/InputControllerTest.cpp
            LIBS zv_input Qt6::Test)
# Types into its own window and moves the pointer: a private display of its own.
zv_add_test(zv_input_x11_test DISPLAY SOURCES ${CMAKE_CURRENT_LIST_DIR}/InputX11Test.cpp
            LIBS zv_input zv_test_x11 Qt6::Test WRAPPER ${PROJECT_SOURCE_DIR}/tests/support/own-display)
