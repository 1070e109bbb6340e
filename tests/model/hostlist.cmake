zv_add_test(host_list_model_test QT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HostListModelTest.cpp
  LIBS zv_host_list Qt6::Test)
