# The routing of host control records (Qt-free).
zv_add_test(control_routing_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ControlRoutingTest.cpp
  LIBS zv_control_routing)
