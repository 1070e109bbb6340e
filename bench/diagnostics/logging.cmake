if(NOT ZV_CORE_ONLY)
  zv_add_bench(log_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/LogBench.cpp LIBS zv_diagnostics)
endif()
