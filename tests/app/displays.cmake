zv_add_test(client_displays_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ClientDisplaysTest.cpp
  LIBS zv_client_displays)
