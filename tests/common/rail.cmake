zv_add_test(rail_control_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/RailControlTest.cpp LIBS zv_rail)
zv_add_test(rail_window_state_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/WindowStateTest.cpp LIBS zv_rail)
