add_library(zv_platform_process STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ProcessPriority.h
  ${CMAKE_CURRENT_LIST_DIR}/ProcessPriority.cpp)
target_include_directories(zv_platform_process PUBLIC ${PROJECT_SOURCE_DIR}/src)
