zv_add_test(log_hook_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/LogTest.cpp LIBS zv_log LABELS tsan)
