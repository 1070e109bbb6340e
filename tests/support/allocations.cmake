# Counting and failing global operator new for the tests and benchmarks that link it
# (Allocations.h).
if(ZV_TESTS OR ZV_BENCH)
  add_library(zv_test_allocations STATIC ${CMAKE_CURRENT_LIST_DIR}/Allocations.cpp
                                         ${CMAKE_CURRENT_LIST_DIR}/Allocations.h)
  target_include_directories(zv_test_allocations PUBLIC ${PROJECT_SOURCE_DIR}/tests)
endif()
