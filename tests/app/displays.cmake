zv_add_test(client_displays_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ClientDisplaysTest.cpp
  LIBS zv_client_displays)

# Starts its own X server with two RandR monitors (wider than the test services' display).
zv_add_test(client_displays_screen_test DISPLAY NO_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ClientDisplaysScreenTest.cpp
  LIBS zv_client_displays Qt6::Widgets)
