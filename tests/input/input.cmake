zv_add_test(zv_input_keytables_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/KeyTablesTest.cpp
            LIBS zv_platform_keys zv_input)
zv_add_test(zv_input_controller_test QT SOURCES ${CMAKE_CURRENT_LIST_DIR}/InputControllerTest.cpp
            LIBS zv_input Qt6::Test)
