zv_add_test(monitor_list_model_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MonitorListModelTest.cpp
  LIBS zv_monitor_list Qt6::Test)
