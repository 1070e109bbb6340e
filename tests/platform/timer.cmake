zv_add_test(platform_timer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ThreadPoolTimerTest.cpp
  LIBS zv_platform_timer
  LABELS tsan)
