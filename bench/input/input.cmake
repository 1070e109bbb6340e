# Pointer input from X event to the record sink at 1 kHz (Release build, -DZV_BENCH=ON;
# needs an X display: tests/support/own-display build/bench/bench/input_bench).
if(NOT ZV_CORE_ONLY)
  zv_add_bench(input_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/InputBench.cpp LIBS zv_input zv_test_allocations)
endif()
