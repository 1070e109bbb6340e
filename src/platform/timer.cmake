# Timer service: one-shot and periodic timers run on a dispatcher thread.
add_library(zv_platform_timer STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ThreadPoolTimer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ThreadPoolTimer.h
)
target_include_directories(zv_platform_timer PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zv_platform_timer PUBLIC zv_log Threads::Threads)
