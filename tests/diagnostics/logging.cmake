zv_add_test(logging_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LoggingTest.cpp
  LIBS zv_diagnostics)
